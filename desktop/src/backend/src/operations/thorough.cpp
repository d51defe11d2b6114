// The cleanup context and the stopping of the user's Claude processes.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <tuple>

#include "backend/clean_context.hpp"
#include "backend/health_tools.hpp"
#include "backend/real_backend.hpp"
#include "base/text.hpp"
#include "os/unix_time.hpp"

namespace vorlo {

namespace fs = std::filesystem;

CleanContext CleanContext::make(RealBackend& backend, bool include_project_dirs, ProgressFn progress, FixFn fence) {
    CleanContext c;
    {
        auto st = backend.lock_state();
        if (st->cached_state && st->cached_state->evidence.rules_present && st->cached_state->evidence.broker_healthy)
            c.local_proxy_port = st->local_port;
    }
    if (const char* env = std::getenv("BRENMOOR_CLAUDE_INSTALLER")) {
        c.installer_from_env = true;
        c.installer = env;
    } else {
        c.installer = std::string(thorough::kInstallerUrl);
    }
    c.home = backend.config().home;
    c.data_dir = backend.config().data_dir;
    c.progress = std::move(progress);
    auto key = vlbak::load_key(c.data_dir, os::unix_now());
    c.key = key.key;
    c.key_error = std::move(key.error);
    if (DaemonClient::connect(backend.config().socket_path)) c.fence = std::move(fence);
    c.include_project_dirs = include_project_dirs;
    c.skip_system_steps = backend.mode().skips_system_steps() || c.installer_from_env;
    c.exe_of = [mode = backend.mode()](std::uint32_t pid) { return mode.process_exe(pid); };
    return c;
}

namespace thorough {

namespace {

std::string_view executable_of(std::string_view command_line) {
    const std::size_t blank = command_line.find_first_of(" \t");
    return blank == std::string_view::npos ? command_line : command_line.substr(0, blank);
}

std::string name_of(std::string_view command_line) {
    std::string_view exe = executable_of(command_line);
    const std::size_t slash = exe.rfind('/');
    return std::string(slash == std::string_view::npos ? exe : exe.substr(slash + 1));
}

std::optional<std::uint32_t> own_uid() {
    auto out = health::run_with_deadline("/usr/bin/id", {"-u"}, 5);
    if (!out || !out->success) return std::nullopt;
    auto n = text::parse_unsigned(text::trim_ascii(out->stdout_text), UINT32_MAX);
    if (!n) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

void send(std::string_view signal, std::uint32_t pid) {
    (void)health::run_with_deadline("/bin/kill", {std::string(signal), std::to_string(pid)}, 5);
}

}  // namespace

std::optional<std::tuple<std::uint32_t, std::uint32_t, std::string>> parse_ps_line(std::string_view line) {
    line = text::trim_ascii(line);
    auto take = [&]() {
        const std::size_t end = line.find_first_of(" \t");
        std::string_view field = line.substr(0, end);
        line = end == std::string_view::npos ? std::string_view() : text::trim_ascii(line.substr(end));
        return field;
    };
    auto pid = text::parse_unsigned(take(), UINT32_MAX);
    auto uid = text::parse_unsigned(take(), UINT32_MAX);
    if (!pid || !uid) return std::nullopt;
    return std::tuple{static_cast<std::uint32_t>(*pid), static_cast<std::uint32_t>(*uid), std::string(line)};
}

bool is_claude_command(const fs::path& home, std::string_view exe, std::string_view command_line) {
    const std::string h = home.string();
    auto in_either = [&](std::string_view marker) {
        return exe.find(marker) != std::string_view::npos || command_line.find(marker) != std::string_view::npos;
    };
    return exe.ends_with("/Claude.app/Contents/MacOS/Claude") ||
           exe.starts_with(h + "/.local/share/claude/versions/") || exe == h + "/.local/bin/claude" ||
           command_line.find("@anthropic-ai/claude-code/cli.js") != std::string_view::npos ||
           (exe.find("/extensions/anthropic.claude-code-") != std::string_view::npos && exe.ends_with("/claude")) ||
           (exe.starts_with(h + "/Library/Application Support/Claude/") && exe.ends_with("/claude")) ||
           in_either("/Claude.app/Contents/Frameworks/Claude Helper");
}

std::vector<std::pair<std::uint32_t, std::string>> claude_processes_in(std::string_view ps_output, std::uint32_t uid,
                                                                       const fs::path& home,
                                                                       const process::ExeLookup& exe_of) {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    for (auto line : text::lines(ps_output)) {
        auto row = parse_ps_line(line);
        if (!row) continue;
        auto& [pid, owner, command] = *row;
        if (owner != uid) continue;
        auto exe = exe_of(pid);
        if (!exe && exe.error().err == ESRCH) continue;  // ended since ps listed it
        const std::string file = exe ? exe->string() : std::string(executable_of(command));
        if (is_claude_command(home, file, command)) out.emplace_back(pid, std::move(command));
    }
    return out;
}

std::vector<std::pair<std::uint32_t, std::string>> claude_processes(const fs::path& home,
                                                                    const process::ExeLookup& exe_of) {
    auto ps = health::run_with_deadline("/bin/ps", {"-axo", "pid=,uid=,args="}, 10);
    if (!ps) return {};
    const auto uid = own_uid();
    if (!uid) return {};
    return claude_processes_in(ps->stdout_text, *uid, home, exe_of);
}

std::vector<std::string> stop_claude_processes(const fs::path& home, const process::ExeLookup& exe_of,
                                               bool skip_signals) {
    const auto found = claude_processes(home, exe_of);
    std::vector<std::string> names;
    for (const auto& [pid, command] : found) names.push_back(name_of(command));
    if (skip_signals || found.empty()) return names;

    for (const auto& [pid, command] : found) send("-TERM", pid);
    const auto last_signal = std::chrono::steady_clock::now();
    while (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - last_signal).count() <=
           5) {
        if (claude_processes(home, exe_of).empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (const auto& [pid, command] : claude_processes(home, exe_of)) send("-KILL", pid);
    return names;
}

}  // namespace thorough
}  // namespace vorlo
