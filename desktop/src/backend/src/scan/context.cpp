#include <cstdlib>
#include <system_error>

#include "backend/scan_context.hpp"
#include "base/text.hpp"

namespace vorlo::health_scan {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Whether the path is absolute, then its named parts.
std::pair<bool, std::vector<std::string_view>> components(const std::string& text) {
    std::vector<std::string_view> out;
    for (auto piece : text::split(text, '/')) {
        if (!piece.empty() && piece != ".") out.push_back(piece);
    }
    return {text.starts_with('/'), out};
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return components(a.native()) == components(b.native()); }

bool home_matches(const std::optional<std::string>& env_home, const fs::path& home) {
    if (!env_home) return false;
    std::error_code e1, e2;
    auto c1 = fs::canonical(*env_home, e1);
    auto c2 = fs::canonical(home, e2);
    if (!e1 && !e2) return c1 == c2;
    if (*env_home == home.native()) return true;
    return same_path(*env_home, home);
}

ScanContext scan_context(const fs::path& home, bool full) {
    ScanContext c;
    c.home = home;
    if (auto path = env("PATH")) {
        for (auto piece : text::split(*path, ':')) {
            if (piece.starts_with('/')) c.path_dirs.emplace_back(piece);
        }
    }
    c.config_dir_env = env("CLAUDE_CONFIG_DIR");
    if (c.config_dir_env && c.config_dir_env->empty()) c.config_dir_env.reset();
    c.home_matches = home_matches(env("HOME"), home);
    c.full = full;
    return c;
}

}  // namespace vorlo::health_scan
