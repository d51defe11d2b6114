// Assignments in shell start-up files and the line readers the developer
// tools' files share.
#include <algorithm>

#include "backend/shell_scan.hpp"
#include "base/fail.hpp"
#include "base/lossy_utf8.hpp"
#include "base/text.hpp"

namespace vorlo::health_scan {

namespace fs = std::filesystem;

namespace {

// Paths relative to the home folder, visited by shell_settings in this order, so their findings
// come in this order too. Each file gets its own list of earlier assignments: a variable set in
// .zshenv is not used to expand a reference in .zshrc.
constexpr std::string_view kShellFiles[] = {
    ".zshenv", ".zprofile", ".zshrc", ".zlogin", ".bash_profile", ".bash_login", ".bashrc", ".profile",
    ".config/fish/config.fish",
};

struct Assignment {
    std::string name;
    std::string value;
};

// Joins with one space whatever white space stood between the words; a `from` at or past the end
// gives an empty string.
std::string joined(const std::vector<std::string_view>& words, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (i > from) out += ' ';
        out += words[i];
    }
    return out;
}

// export / typeset -x NAME=value
std::optional<Assignment> exported(std::string_view rest) {
    auto eq = rest.find('=');
    // `export NAME` alone carries no value, so it yields nothing. Only the first '=' splits:
    // `export A=b=c` gives A and "b=c".
    if (eq == std::string_view::npos) return std::nullopt;
    auto name = text::trim_unicode(rest.substr(0, eq));
    if (!is_env_name(name)) return std::nullopt;
    return Assignment{std::string(name), shell_value(rest.substr(eq + 1))};
}

// csh: setenv NAME value
std::optional<Assignment> csh_setenv(std::string_view rest) {
    auto w = text::words(rest);
    if (w.size() < 2 || !is_env_name(w[0])) return std::nullopt;
    return Assignment{std::string(w[0]), shell_value(w[1])};
}

// fish: set [-options] NAME value…, exported only with an option holding "x".
std::optional<Assignment> fish_set(std::string_view rest) {
    auto w = text::words(rest);
    std::size_t i = 0;
    bool exported = false;
    for (; i < w.size() && w[i].starts_with('-'); ++i) {
        if (w[i].find('x') != std::string_view::npos) exported = true;
    }
    // `i + 1 >= w.size()` covers both a line of options only and a name without a value, and it is
    // tested before w[i] is read.
    if (!exported || i + 1 >= w.size() || !is_env_name(w[i])) return std::nullopt;
    return Assignment{std::string(w[i]), shell_value(joined(w, i + 1))};
}

// NAME=value[; more]
std::optional<Assignment> plain(std::string_view line) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto name = line.substr(0, eq);
    if (!is_env_name(name)) return std::nullopt;  // so no white space either
    auto value = line.substr(eq + 1);
    // Without a ';' find gives npos and substr keeps the whole rest; `A=b; export A` gives "b".
    return Assignment{std::string(name), shell_value(value.substr(0, value.find(';')))};
}

// Each cut length counts the keyword with its trailing space. A line that matches a keyword but
// fails its form is dropped and not tried as a plain assignment.
std::optional<Assignment> assignment(std::string_view line) {
    if (line.starts_with("export ")) return exported(line.substr(7));
    if (line.starts_with("typeset -x ")) return exported(line.substr(11));
    if (line.starts_with("setenv ")) return csh_setenv(line.substr(7));
    if (line.starts_with("set ")) return fish_set(line.substr(4));
    return plain(line);
}

// "$NAME" or "${NAME}" naming an earlier assignment of the same file takes
// its value.
void expand(std::string& value, const std::vector<Assignment>& seen) {
    // Only a value that is a reference as a whole is replaced. `$HOME/bin` looks for a name
    // "HOME/bin", finds none and stays as written.
    if (!value.starts_with('$')) return;
    std::string_view ref = std::string_view(value).substr(1);
    while (!ref.empty() && (ref.front() == '{' || ref.front() == '}')) ref.remove_prefix(1);
    while (!ref.empty() && (ref.back() == '{' || ref.back() == '}')) ref.remove_suffix(1);
    auto wanted = text::to_lower_ascii(ref);
    // Newest first, so the last assignment above the line wins: after A=1 and A=2, B=$A becomes 2.
    // Names are compared without regard to ASCII case.
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
        if (text::to_lower_ascii(it->name) == wanted) {
            value = it->value;
            return;
        }
    }
}

// The settings of one start-up file's text, the file named by its path.
void scan_shell_text(const std::string& path, std::string_view content, ConfigFindings& f) {
    std::optional<std::string> shown;  // the path as shown, made at the first setting
    std::vector<Assignment> seen;
    std::uint32_t number = 0;
    for (auto raw : text::lines(content)) {
        // Counted before blank and comment lines are skipped, so the number reported is the
        // 1-based line in the file.
        ++number;
        auto line = text::trim_unicode(raw);
        if (line.empty() || line.starts_with('#')) continue;
        auto a = assignment(line);
        if (!a) continue;
        // Expanded before it is stored: `A=$A` then finds the older A and not itself, and stored
        // values are already resolved, so one lookup follows a chain of references.
        expand(a->value, seen);
        seen.push_back(*a);
        if (auto kind = env_kind(a->name)) {
            if (!shown) shown = text::utf8_lossy(path);
            push_setting(f.network_settings, SettingSource::ShellStartup, *kind, a->name, *shown, number, a->value,
                         true);
        }
    }
}

void scan_shell_file(const fs::path& path, ConfigFindings& f) {
    auto content = read_capped(f, HealthRowId::ExitAndDns, path, kSmallCap);
    if (content) scan_shell_text(path.native(), *content, f);
}

std::string_view trim_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

}  // namespace

std::string shell_value(std::string_view text) {
    auto t = text::trim_unicode(text);
    if (!t.empty() && (t.front() == '"' || t.front() == '\'')) {
        auto rest = t.substr(1);
        auto close = rest.find(t.front());
        if (close == std::string_view::npos) return std::string(text::trim_unicode(rest));
        return std::string(rest.substr(0, close));
    }
    return std::string(text::trim_unicode(t.substr(0, t.find(" #"))));
}

std::optional<std::pair<std::string, std::string>> key_value(std::string_view line) {
    auto t = text::trim_unicode(line);
    if (t.empty() || t.front() == '#' || t.front() == ';' || t.front() == '[') return std::nullopt;
    if (auto eq = t.find('='); eq != std::string_view::npos) {
        auto key = text::trim_unicode(t.substr(0, eq));
        if (!key.empty() && !text::has_white_space(key))
            return std::pair{std::string(key), shell_value(t.substr(eq + 1))};
    }
    auto w = text::words(t);
    if (w.size() < 2) return std::nullopt;
    return std::pair{std::string(w[0]), shell_value(w[1])};
}

std::vector<IniEntry> ini_entries(std::string_view text) {
    std::vector<IniEntry> out;
    std::string section;
    std::uint32_t number = 0;
    for (auto raw : text::lines(text)) {
        ++number;
        auto line = text::trim_unicode(raw);
        if (line.starts_with('[')) {
            auto header = line.substr(1);
            header = text::trim_unicode(header.substr(0, header.find(']')));
            auto w = text::words(header);
            // Only the first word names the section, so `[remote "origin"]` becomes "remote" and
            // an empty `[]` goes back to no section.
            section = w.empty() ? std::string() : std::string(trim_quotes(w[0]));
            continue;
        }
        if (auto kv = key_value(line)) out.push_back({section, std::move(kv->first), std::move(kv->second), number});
    }
    return out;
}

// The fixed files come first, then the .fish files of conf.d, each scanned by itself.
void shell_settings(const fs::path& home, ConfigFindings& f) {
    for (auto rel : kShellFiles) scan_shell_file(home / rel, f);
    const fs::path dir = home / ".config/fish/conf.d";
    const auto fish = listed_files(dir, ".fish");
    if (fish.empty()) return;
    const ListedFolder folder(dir);
    scan_each(f, fish.size(), [&](std::size_t i, ConfigFindings& found) {
        auto content = read_entry(found, HealthRowId::ExitAndDns, folder, fish[i].name, kSmallCap, fish[i].type);
        if (content) scan_shell_text(folder.path_of(fish[i].name), *content, found);
    });
}

}  // namespace vorlo::health_scan
