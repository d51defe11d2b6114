#include "shell/startup.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "backend/real_backend.hpp"
#include "base/text.hpp"
#include "exit/tunnel.hpp"
#include "shell/app_shell_hooks.hpp"
#include "shell/shell_ops.hpp"

namespace vorlo::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppFolder = "Library/Application Support/app.brenmoor.desktop";
constexpr std::string_view kFallbackPayload = "/Applications/Brenmoor.app/Contents/Resources/brenmoor";

// Values that are not UTF-8 count as unset.
std::optional<std::string> text_var(const Environment& env, const char* name) {
    auto v = env(name);
    if (!v || !text::valid_utf8(*v)) return std::nullopt;
    return v;
}

// Set and not blank (Unicode white space); the value itself stays untrimmed.
std::optional<std::string> non_blank_var(const Environment& env, const char* name) {
    auto v = text_var(env, name);
    if (!v || text::trim_unicode(*v).empty()) return std::nullopt;
    return v;
}

InstallMode install_mode_from(const Environment& env) {
    if (auto root = non_blank_var(env, "BRENMOOR_FAKE_ROOT")) return install_mode::FakeRoot{fs::path(*root)};
    if (text_var(env, "BRENMOOR_DRY_RUN") == "1") return install_mode::DryRun{};
    return install_mode::Admin{};
}

}  // namespace

Environment process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

namespace {

bool inside_root(const fs::path& path, const fs::path& root) {
    if (!path.is_absolute() || !root.is_absolute()) return false;
    // Links resolved, so a HOME below the root that leads out of it counts
    // as outside.
    std::error_code ec;
    fs::path p = fs::weakly_canonical(path, ec);
    if (ec) return false;
    fs::path r = fs::weakly_canonical(root, ec);
    if (ec) return false;
    auto rel = p.lexically_relative(r);
    if (rel.empty() || rel == ".") return false;
    return *rel.begin() != "..";
}

}  // namespace

std::optional<std::string> home_repair(const std::optional<std::string>& home,
                                       const std::optional<std::string>& user_db_home,
                                       const std::optional<fs::path>& fake_root) {
    if (home && fake_root && inside_root(*home, *fake_root)) return std::nullopt;
    if (!user_db_home || user_db_home->empty()) return std::nullopt;
    if (home && *home == *user_db_home) return std::nullopt;
    return user_db_home;
}

std::optional<fs::path> fake_root_of(const Environment& env) {
    return AppMode(install_mode_from(env)).daemon_child_root();
}

void repair_home(const Environment& env) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    std::optional<std::string> db_home;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        db_home = std::string(found->pw_dir);
    auto fix = home_repair(text_var(env, "HOME"), db_home, fake_root_of(env));
    if (fix) setenv("HOME", fix->c_str(), 1);
}

bool launched_by_autostart(std::span<const std::string> args) {
    for (const auto& a : args)
        if (a == "--autostart") return true;
    return false;
}

namespace {

// A fake root's stand-in internet, "host:port" or "[v6]:port", read from the
// variable the daemon child reads too; a value that does not parse reaches
// nothing rather than letting every proxy pass.
BackendConfig::ProbeTarget probe_target(std::string_view text) {
    auto split = tunnel::split_host_port(text);
    if (!split || !split->second) return {};
    auto port = tunnel::parse_port(*split->second);
    std::string_view host = split->first;
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    if (!port || host.empty()) return {};
    return {std::string(host), *port};
}

}  // namespace

std::optional<fs::path> app_folder(const Environment& env) {
    auto home = text_var(env, "HOME");
    if (!home || home->empty()) return std::nullopt;
    return fs::path(*home) / kAppFolder;
}

BackendConfig backend_config(const Environment& env, const ShellFolders& folders) {
    BackendConfig c;
    if (folders.data_dir) {
        c.data_dir = *folders.data_dir;
    } else if (auto folder = app_folder(env)) {
        c.data_dir = *folder;
    } else {
        c.data_dir = "/tmp/brenmoor";
    }

    c.install_mode = install_mode_from(env);
    const AppMode mode(c.install_mode);
    auto payload = text_var(env, "BRENMOOR_PAYLOAD_DIR");
    if (mode.payload_from_environment() && payload && fs::path(*payload).is_absolute()) {
        c.payload_dir = *payload;
    } else if (folders.resource_dir) {
        c.payload_dir = *folders.resource_dir / "brenmoor";
    } else {
        c.payload_dir = kFallbackPayload;
    }

    auto home = text_var(env, "HOME");
    c.home = home ? fs::path(*home) : fs::path("/var/empty");

    c.socket_path = mode.socket_path();

    c.app_version = folders.version;
    auto release = non_blank_var(env, "BRENMOOR_RELEASE_URL");
    c.release_url = release ? *release : std::string(kDefaultReleaseUrl);
    if (auto claude = text_var(env, "BRENMOOR_CLAUDE_BIN")) c.claude_bin = fs::path(*claude);
    c.start_background_worker = true;
    // Test keys, shared with the daemon child, only for a fake root: the
    // normal app and the dry run keep the built-in key.
    c.release_keys = mode.test_release_keys(env("VASTEL_RELEASE_PUBKEYS"));
    if (std::holds_alternative<install_mode::FakeRoot>(c.install_mode)) {
        if (auto target = non_blank_var(env, "VASTEL_PROBE_TARGET")) c.probe_target = probe_target(*target);
    }
    return c;
}

std::string init_script(ReduceFlags flags, const std::optional<AccentPair>& accent) {
    nlohmann::json shell = {
        {"platform", "macos"},
        {"reduce_transparency", flags.reduce_transparency},
        {"reduce_motion", flags.reduce_motion},
        {"accent", accent ? accent->accent : std::string()},
        {"accent_fill", accent ? accent->accent_fill : std::string()},
    };
    std::string s = "(function () {\n  var shell = ";
    s += shell.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    s += R"js(;
  window.__VASTEL_SHELL__ = shell;
  function apply() {
    var root = document.documentElement;
    if (!root) return false;
    root.classList.add("platform-" + shell.platform);
    root.classList.toggle("reduce-transparency", !!shell.reduce_transparency);
    root.classList.toggle("reduce-motion", !!shell.reduce_motion);
    if (shell.accent !== "") {
      root.style.setProperty("--sys-accent", shell.accent);
      root.style.setProperty("--sys-accent-fill", shell.accent_fill);
    }
    return true;
  }
  if (!apply()) {
    document.addEventListener("readystatechange", function once() {
      document.removeEventListener("readystatechange", once);
      apply();
    });
  }
})();
)js";
    return s;
}

std::string autostart_entry(const fs::path& executable) {
    // The Exec key's quoting: inside double quotes a backslash escapes
    // '"', '`', '$' and '\'; the key's own string escaping then doubles every
    // backslash, and '%' (a field code) is written "%%".
    std::string quoted = "\"";
    for (char ch : executable.string()) {
        switch (ch) {
            case '"':
            case '`':
            case '$':
                quoted += "\\\\";
                quoted += ch;
                break;
            case '\\':
                quoted += "\\\\\\\\";
                break;
            case '%':
                quoted += "%%";
                break;
            case '\n':
            case '\r':
                break;  // a desktop entry value is one line
            default:
                quoted += ch;
        }
    }
    quoted += "\"";
    return "[Desktop Entry]\nType=Application\nName=Vorlo\nExec=" + quoted +
           " --autostart\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::optional<fs::path> autostart_entry_path(const Environment& env) {
    fs::path base;
    auto xdg = text_var(env, "XDG_CONFIG_HOME");
    if (auto root = fake_root_of(env); root && xdg && !inside_root(*xdg, *root)) xdg.reset();
    if (xdg && fs::path(*xdg).is_absolute()) {
        base = *xdg;
    } else if (auto home = text_var(env, "HOME"); home && !home->empty()) {
        base = fs::path(*home) / ".config";
    } else {
        return std::nullopt;
    }
    return base / "autostart" / "app.brenmoor.desktop.desktop";
}

Result<void> setup(const std::shared_ptr<AppHandle>& app, bool autostart, const Environment& env) {
    auto& state = app->shell_state();
    if (auto path = shell::shell_json_path(*app)) state.close_hint_shown = shell::read_close_hint(*path);

    BackendConfig config = backend_config(env, {app->data_dir(), app->resource_dir(), app->version()});
    std::shared_ptr<RealBackend> backend = RealBackend::create(std::move(config));
    app->set_backend(backend);
    // The login item follows the stored setting, which is on from the first
    // start: the setting never shows a start at login that is not there.
    const nlohmann::json settings = backend->settings();
    const auto autostart_on = settings.find("autostart");
    app->set_login_item(autostart_on == settings.end() || !autostart_on->is_boolean() || autostart_on->get<bool>());

    ReduceFlags flags = app->reduce_flags();
    state.swap_a11y(flags);
    auto accent = app->accent_colors();

    if (!app->create_main_window(init_script(flags, accent), !autostart)) return err("WINDOW_FAILED");

    backend->start(std::make_shared<AppShellHooks>(app));

    if (text_var(env, "VASTEL_NO_TRAY") != "1") {
        if (auto failure = app->build_tray()) {
            std::fprintf(stderr, "[vastel] tray unavailable: %s\n", failure->c_str());
        } else {
            state.tray_present = true;
        }
    }
    return {};
}

void on_stop_signal(AppHandle& app) {
    app.shell_state().stop_signalled = true;
    app.request_exit(0);
}

void shutdown(AppHandle& app) {
    app.close_tray();
    auto backend = std::dynamic_pointer_cast<RealBackend>(app.backend());
    app.set_backend(nullptr);
    if (!backend) return;
    // Before the process exits: a worker still inside a transfer when exit()
    // tears libcurl and the static objects down can crash the quitting app.
    backend->stop_threads();
    // The backend may outlive this call in a thread that still holds it, so
    // its daemon child is ended (or let go) here rather than when it goes.
    DaemonKeeper* keeper = backend->keeper();
    if (!keeper) return;
    if (app.shell_state().stop_signalled.load()) {
        keeper->stop();
    } else if (const pid_t pid = keeper->release(); pid > 0) {
        std::fprintf(stderr, "[vastel] the daemon keeps running (pid %d)\n", static_cast<int>(pid));
    }
}

}  // namespace vorlo::app
