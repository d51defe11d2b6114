// Sys construction, path mapping, commands and the step list.
#include "daemon-macos/sys.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/lossy_utf8.hpp"
#include "base/sha256.hpp"
#include "sys_spawn.hpp"

namespace vorlo {

namespace fs = std::filesystem;

std::string Owner::text(std::string_view user_name) const {
    switch (kind) {
        case Kind::RootWheel: return "root:wheel";
        case Kind::RootGroup: return "root:" + std::to_string(group);
        case Kind::User: return std::string(user_name) + ":staff";
    }
    return "root:wheel";
}

namespace fixture_key {
std::string group(std::string_view name) { return "groups/" + std::string(name); }
std::string pf_loaded(std::string_view anchor) { return "pf-loaded/" + std::string(anchor); }
std::string launchd(std::string_view label) { return "launchd/" + std::string(label); }
std::string port_taken(std::uint16_t port) { return "port-taken-" + std::to_string(port); }
}  // namespace fixture_key

namespace sys {

std::string sha256_hex(std::string_view bytes) { return vorlo::sha256_hex(bytes); }

// Error 2, for example, gives "No such file or directory (os error 2)".
std::string os_error_text(int err) {
    return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// Path bytes need not be valid UTF-8, so the result is for messages and may not name the same file
// when used as a path.
std::string path_text(const fs::path& path) { return text::utf8_lossy(path.native()); }

Fail fail_path(std::string code, const fs::path& path) { return Fail(std::move(code), path_text(path)); }

Fail fail_error(std::string code, const fs::path& path, int err) {
    return Fail(std::move(code), path_text(path) + ": " + os_error_text(err));
}

Fail fail_owner(std::string code, const fs::path& path, std::uint32_t uid) {
    return Fail(std::move(code), path_text(path) + " owned by uid " + std::to_string(uid));
}

Fail fail_error_only(std::string code, int err) { return Fail(std::move(code), os_error_text(err)); }

std::string mode_text(std::uint32_t mode) {
    char buf[16];
    // The mask keeps the twelve permission bits and drops the file type: 0100644 gives "0644",
    // 02755 gives "2755".
    std::snprintf(buf, sizeof buf, "%04o", mode & 07777u);
    return buf;
}

}  // namespace sys

Result<Sys, Fail> Sys::create(std::optional<fs::path> root, bool dry_run, SysUser user) {
    Sys s;
    if (root) {
        std::error_code ec;
        // canonical() fails on a path that does not exist, so the root must be there before
        // create() is called.
        fs::path canon = fs::canonical(*root, ec);
        if (ec) return unexpected(sys::fail_error("FIXTURE_ROOT_INVALID", *root, ec.value()));
        s.root_ = std::move(canon);
    }
    s.dry_run_ = dry_run;
    s.user_ = std::move(user);
    return s;
}

fs::path Sys::fs(const fs::path& path) const {
    if (!root_) return path;
    // Split at "/" by hand: "." pieces inside the path and empty pieces are
    // skipped, a leading "." of a relative path and every ".." are kept.
    const std::string& p = path.native();
    // Pieces are appended one by one because `/=` with an absolute path would replace the root.
    // With root /tmp/r, "/etc/./pf.conf" becomes /tmp/r/etc/pf.conf, and an empty path gives the
    // root itself.
    fs::path out = *root_;
    size_t i = 0;
    while (i <= p.size()) {
        size_t slash = p.find('/', i);
        if (slash == std::string::npos) slash = p.size();
        std::string piece = p.substr(i, slash - i);
        const bool leading_dot = i == 0 && piece == ".";
        if (!piece.empty() && (piece != "." || leading_dot)) out /= piece;
        i = slash + 1;
    }
    return out;
}

namespace {

// Nothing is quoted, so {"a b"} and {"a", "b"} give the same line: it is for the step list and the
// fixture log, not for a shell.
std::string join_args(const std::vector<std::string>& argv) {
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) line += ' ';
        line += argv[i];
    }
    return line;
}

// Output is kept even when the tool exits with a failure, so callers have to look at `ok` and not
// at the text.
RunOutcome outcome_of(const sys_detail::SpawnResult& r) {
    RunOutcome o;
    if (!r.started) return o;
    o.stdout_text = text::utf8_lossy(r.out);
    o.ok = r.exited_zero;
    return o;
}

}  // namespace

RunOutcome Sys::run(const std::vector<std::string>& argv) const {
    std::string line = join_args(argv);
    // Dry run is asked first: with a root set as well, the command becomes a step and is not added
    // to the fixture's log. Both ways report success with empty output.
    if (dry_run_) {
        step("run " + line);
        return {"", true};
    }
    if (root_) {
        (void)append_fixture(fixture_key::kCommandsLog, line);
        return {"", true};
    }
    if (argv.empty()) return {};
    return outcome_of(sys_detail::spawn_tool(argv, std::nullopt, false));
}

// Unlike run(), this starts the tool in a dry run and under a fixture root too, and records no
// step, so it should be given only commands that change nothing.
std::optional<std::string> Sys::query(const std::vector<std::string>& argv) const {
    if (argv.empty()) return std::nullopt;
    auto r = sys_detail::spawn_tool(argv, std::nullopt, false);
    if (!r.started || !r.exited_zero) return std::nullopt;
    return text::utf8_lossy(r.out);
}

RunOutcome Sys::run_input(const std::vector<std::string>& argv, std::string_view input) const {
    // The input is dropped here; the step or log line shows the arguments alone.
    if (dry_run_ || root_) return run(argv);
    if (argv.empty()) return {};
    return outcome_of(sys_detail::spawn_tool(argv, input, false));
}

void Sys::step(std::string text) const { steps_.push_back(std::move(text)); }

// The swap empties the list, so a second call returns only the steps added since the first.
std::vector<std::string> Sys::take_steps() const {
    std::vector<std::string> out;
    out.swap(steps_);
    return out;
}

}  // namespace vorlo
