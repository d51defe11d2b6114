// The package-manager uninstall, the official installer and the reinstall
// flow built from them.
#include "backend/reinstall.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "backend/http_get.hpp"
#include "backend/thorough.hpp"
#include "base/text.hpp"
#include "os/files.hpp"
#include "os/spawn.hpp"
#include "texts/translate.hpp"

namespace vorlo::thorough {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMinScript = 200;
constexpr std::size_t kMaxScript = 2'097'152;
constexpr std::string_view kNotScript = "download: not an installer script";

bool named(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// The inherited environment without the given names, then `add`.
std::vector<std::string> environment(const std::vector<std::string_view>& drop, std::vector<std::string> add) {
    std::vector<std::string> env;
    for (auto& entry : os::current_environment()) {
        bool keep = true;
        for (auto name : drop) keep = keep && !named(entry, name);
        if (keep) env.push_back(std::move(entry));
    }
    for (auto& a : add) env.push_back(std::move(a));
    return env;
}

std::string first_line(std::string_view output) {
    const auto lines = text::lines(output);
    return lines.empty() ? std::string() : std::string(lines.front());
}

std::string proxy_of(const CleanContext& ctx) {
    return ctx.local_proxy_port ? "http://127.0.0.1:" + std::to_string(*ctx.local_proxy_port) : std::string();
}

Result<fs::path, std::string> download_script(const CleanContext& ctx) {
    if (!acceptable_installer_url(ctx.installer)) return unexpected(std::string("download: URL_SCHEME"));
    http::HttpOptions options{.user_agent = "Vorlo",
                              .total_timeout = std::chrono::seconds(kDownloadDeadline),
                              .proxy = proxy_of(ctx),
                              .follow_https_redirects = true};
    auto body = http::http_get(ctx.installer, options);
    if (!body) return unexpected("download: " + body.error());
    if (body->size() < kMinScript || body->size() > kMaxScript || !body->starts_with("#!"))
        return unexpected(std::string(kNotScript));

    // Written fresh beside its name and renamed over it, so a link planted at
    // either name is replaced, never followed; only the user may run it.
    const fs::path path = ctx.data_dir / kInstallScript;
    std::error_code ec;
    fs::create_directories(ctx.data_dir, ec);
    os::remove_stale_temps(path);
    if (auto w = os::write_file_atomic(path, *body, 0700); !w)
        return unexpected("download: save: " + std::error_code(w.error().err, std::generic_category()).message());
    return path;
}

}  // namespace

Result<CommandOutcome, std::string> wait_with_deadline(process::Command command, unsigned deadline_s) {
    command.deadline = std::chrono::seconds(deadline_s);
    command.poll = std::chrono::milliseconds(100);
    command.capture_stderr = true;
    command.own_process_group = true;
    auto got = process::run_checked(command);
    if (!got) {
        if (got.error().code == "TIMEOUT") return unexpected(std::string("timeout"));
        if (got.error().code == "WAIT") return unexpected(std::string("wait failed"));
        return unexpected("cannot start " + command.program.string());
    }
    return CommandOutcome{got->success, got->out + got->err};
}

Result<CommandOutcome, std::string> run_login_shell(std::string_view command, const fs::path& home,
                                                    unsigned deadline_s) {
    process::Command c;
    c.program = "/bin/zsh";
    c.args = {"-lc", std::string(command)};
    c.env = environment({"HOME", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY"}, {"HOME=" + home.string()});
    return wait_with_deadline(std::move(c), deadline_s);
}

void uninstall_package_managers(const fs::path& home, std::vector<std::string>& uninstalled,
                                std::vector<std::string>& warnings) {
    auto npm = run_login_shell(
        "command -v npm >/dev/null && npm ls -g --depth=0 @anthropic-ai/claude-code >/dev/null 2>&1 && echo yes", home,
        kCheckDeadline);
    if (npm && npm->success && npm->output.find("yes") != std::string::npos) {
        auto r = run_login_shell("npm uninstall -g @anthropic-ai/claude-code", home, kUninstallDeadline);
        if (!r) {
            warnings.push_back("npm uninstall: " + r.error());
        } else if (r->success) {
            uninstalled.push_back("npm @anthropic-ai/claude-code");
        } else {
            warnings.push_back("npm uninstall failed: " + first_line(r->output));
        }
    }

    auto brew = run_login_shell(
        "command -v brew >/dev/null && brew list --cask 2>/dev/null | grep -E '^claude-code(@latest)?$'", home,
        kCheckDeadline);
    if (!brew || !brew->success) return;
    for (auto line : text::lines(brew->output)) {
        const std::string cask(text::trim_ascii(line));
        if (cask.empty()) continue;
        auto r = run_login_shell("brew uninstall --cask " + cask, home, kUninstallDeadline);
        if (!r) {
            warnings.push_back("brew uninstall: " + r.error());
        } else if (r->success) {
            uninstalled.push_back("brew " + cask);
        } else {
            warnings.push_back("brew uninstall " + cask + " failed: " + first_line(r->output));
        }
    }
}

bool acceptable_installer_url(std::string_view url) {
    if (url.starts_with("https://")) return true;
    constexpr std::string_view kHttp = "http://";
    if (!url.starts_with(kHttp)) return false;
    const std::string_view rest = url.substr(kHttp.size());
    for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
        if (!rest.starts_with(host)) continue;
        const std::string_view after = rest.substr(host.size());
        if (after.empty() || after.front() == ':' || after.front() == '/') return true;
    }
    return false;
}

std::string version_word(std::string_view output) {
    for (auto word : text::words(output)) {
        if (!word.empty() && word.front() >= '0' && word.front() <= '9') return std::string(word);
    }
    return "?";
}

std::string last_lines(std::string_view output) {
    const auto lines = text::lines(output);
    const std::size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
    std::string out;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) out += " | ";
        out += lines[i];
    }
    return out;
}

Result<fs::path, std::string> obtain_installer(const CleanContext& ctx) {
    if (!ctx.installer_from_env) return download_script(ctx);
    std::error_code ec;
    if (!fs::is_regular_file(ctx.installer, ec)) return unexpected("installer: no script at " + ctx.installer);
    return fs::path(ctx.installer);
}

bool network_failure(std::string_view failure) {
    return failure == "download: TIMEOUT" || failure == "download: CONNECT" || failure == "download: BODY" ||
           channel_failure(failure);
}

bool channel_failure(std::string_view failure) { return failure == "download: PROXY"; }

namespace {

// The first row whose prefix starts the failure gives its words; more
// particular prefixes come first.
struct FailureWords {
    std::string_view prefix;
    std::string_view key;
};
constexpr FailureWords kFailureWords[] = {
    {"download: PROXY", "clean.why.channel"},
    {"download: TIMEOUT", "clean.why.offline"},
    {"download: CONNECT", "clean.why.offline"},
    {"download: BODY", "clean.why.offline"},
    {"download: HTTP_", "clean.why.http"},
    {"download: URL_SCHEME", "clean.why.url"},
    {kNotScript, "clean.why.not_script"},
    {"download: TOO_LARGE", "clean.why.not_script"},
    {"download: save", "clean.why.save"},
    {"download: ", "clean.why.download"},
    {"installer: no script", "clean.why.no_script"},
    {"installer: timeout", "clean.why.installer_timeout"},
    {"installer: ", "clean.why.installer_start"},
    {"installer failed", "clean.why.installer_failed"},
    {"installer finished", "clean.why.no_claude"},
    {"claude --version", "clean.why.no_version"},
    {"installer did not report", "clean.why.no_version"},
};

}  // namespace

std::string failure_words(std::string_view lang, std::string_view failure) {
    for (const auto& row : kFailureWords) {
        if (!failure.starts_with(row.prefix)) continue;
        if (row.key == "clean.why.http") {
            return copy::translate(lang, row.key, {{"status", std::string(failure.substr(row.prefix.size()))}});
        }
        return copy::translate(lang, row.key);
    }
    return copy::translate(lang, "clean.why.other");
}

Result<std::string, std::string> run_official_installer(const CleanContext& ctx) {
    return run_installer_script(ctx, VORLO_TRY(obtain_installer(ctx)));
}

Result<std::string, std::string> run_installer_script(const CleanContext& ctx, const fs::path& script) {

    std::vector<std::string> add = {"HOME=" + ctx.home.string(), "PATH=" + std::string(kInstallerPath), "CI=1"};
    std::vector<std::string_view> drop = {"HOME", "PATH", "CI"};
    if (const std::string proxy = proxy_of(ctx); !proxy.empty()) {
        for (std::string_view name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY"}) {
            drop.push_back(name);
            add.push_back(std::string(name) + "=" + proxy);
        }
    }
    process::Command install;
    install.program = "/bin/bash";
    install.args = {script.string()};
    install.env = environment(drop, std::move(add));
    auto ran = wait_with_deadline(std::move(install), kInstallerDeadline);
    if (!ran) return unexpected("installer: " + ran.error());
    if (!ran->success) return unexpected("installer failed: " + last_lines(ran->output));

    const fs::path claude = ctx.home / kOfficialClaude;
    std::error_code ec;
    if (!fs::exists(claude, ec)) return unexpected(std::string("installer finished but ~/.local/bin/claude is missing"));
    process::Command version;
    version.program = claude;
    version.args = {"--version"};
    version.env = environment({"HOME"}, {"HOME=" + ctx.home.string()});
    auto v = wait_with_deadline(std::move(version), kVersionDeadline);
    if (!v) return unexpected("claude --version: " + v.error());
    if (!v->success) return unexpected("claude --version failed: " + first_line(v->output));
    return version_word(v->output);
}

Result<std::string, std::string> reinstall_official(RealBackend& backend, ProgressFn progress, FixFn fence) {
    const CleanContext ctx = CleanContext::make(backend, false, std::move(progress), std::move(fence));
    auto report = [&](std::uint8_t percent, std::string_view key) {
        if (ctx.progress) ctx.progress(percent, key);
    };
    report(5, "clean.p.stop");
    (void)stop_claude_processes(ctx.home, ctx.exe_of, ctx.skip_system_steps);

    // The script is had before anything is removed: without it the old
    // Claude Code stays rather than none at all.
    auto script = obtain_installer(ctx);
    report(20, "clean.p.delete");
    if (script) {
        std::vector<std::string> uninstalled, removed, warnings;
        if (!ctx.skip_system_steps) uninstall_package_managers(ctx.home, uninstalled, warnings);
        remove_path(ctx.home, ".local/bin/claude", removed, warnings);
        remove_path(ctx.home, ".local/share/claude", removed, warnings);
    }

    report(40, "clean.p.install");
    auto installed = script ? run_installer_script(ctx, *script) : Result<std::string, std::string>(unexpected(script.error()));

    report(90, "clean.p.fence");
    if (ctx.fence) (void)(*ctx.fence)(json{{"item_id", "entries"}});
    report(100, "clean.p.rescan");
    if (!installed && installed.error().empty()) return unexpected(std::string("installer did not report a version"));
    return installed;
}

}  // namespace vorlo::thorough
