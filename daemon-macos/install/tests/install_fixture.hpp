#pragma once
// A fixture root with the protected user "u" (home "/Users/u", uid 501,
// gid 20), the layout of install "main" and a payload folder of the three
// wrap tools, the engine and the daemon program; runs the operations on it.
// Install "main" gets the group "vastel_0d6e4079" with gid 701 and the
// default port 47738.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "daemon-macos/install/op_report.hpp"
#include "daemon-macos/install/operations.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "install_test_util.hpp"

namespace vorlo::testing {

inline SysUser fixture_user() { return SysUser{"u", "/Users/u", 501, 20}; }

// 2026-01-01T00:00:00Z.
inline constexpr std::uint64_t kFixtureNow = 1767225600;

class InstallFixture {
public:
    explicit InstallFixture(bool dry_run = false)
        : sys_(make_sys(root_.path(), dry_run, fixture_user())), layout_(layout_of("main", "/Users/u")) {
        write_full_payload(payload_.path());
        options.payload = payload_.path();
    }

    InstallOptions options;

    Sys& sys() { return sys_; }
    const Layout& layout() const { return layout_; }
    const std::filesystem::path& root() const { return root_.path(); }
    const std::filesystem::path& payload() const { return payload_.path(); }

    // The disk path of a real path.
    std::filesystem::path at(const std::filesystem::path& real) const { return sys_.fs(real); }
    std::string read(const std::filesystem::path& real) const { return slurp(at(real)); }
    void write(const std::filesystem::path& real, const std::string& bytes) const { spit(at(real), bytes); }
    bool has(const std::filesystem::path& real) const { return std::filesystem::exists(at(real)); }

    // Fixture store entries.
    std::filesystem::path store(const std::string& key) const { return root() / ".vastel-fixture" / key; }
    std::string store_text(const std::string& key) const { return slurp(store(key)); }
    void set_store(const std::string& key, const std::string& value = "") const { spit(store(key), value); }

    Result<InstallOutcome, Fail> install(std::uint64_t now = kFixtureNow) {
        return install::install(sys_, layout_, options, now);
    }
    Result<InstallOutcome, Fail> uninstall(bool in_daemon = false,
                                           std::optional<std::filesystem::path> engine_program = std::nullopt) {
        return install::uninstall_with(sys_, layout_, in_daemon, std::move(engine_program));
    }
    Result<InstallOutcome, Fail> retire(bool v5, bool others) { return install::retire(sys_, layout_, v5, others); }

    OpReport report(const std::string& op, Result<InstallOutcome, Fail> result) const {
        return OpReport::from_result(op, sys_, layout_.id(), std::move(result));
    }

    // Regular files and links below the root, outside the fixture store, as
    // real paths.
    std::vector<std::string> files_below() const {
        std::vector<std::string> out;
        for (auto it = std::filesystem::recursive_directory_iterator(root());
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            const std::filesystem::path rel = std::filesystem::relative(it->path(), root());
            if (rel.begin()->string() == ".vastel-fixture") {
                it.disable_recursion_pending();
                continue;
            }
            if (!it->is_directory() || it->is_symlink()) out.push_back("/" + rel.string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    TempDir root_;
    TempDir payload_;
    Sys sys_;
    Layout layout_;
};

}  // namespace vorlo::testing
