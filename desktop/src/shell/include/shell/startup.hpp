#pragma once
// The app's start-up rules, free of the window system: the HOME repair, the
// backend's configuration from the environment, the page's initialisation
// script, the start-at-login entry and the setup step over an AppHandle.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/backend_config.hpp"
#include "base/result.hpp"
#include "shell/app_handle.hpp"

namespace vorlo::app {

// An environment variable's value when it is set (any bytes).
using Environment = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
Environment process_environment();

// The value HOME must be given, or none to leave it: the user database's
// home folder when that is known, not empty, and HOME is unset or differs.
// With a fake root, a HOME naming a folder below that root (links resolved)
// is kept: a test run then never reads or changes the user's real home.
std::optional<std::string> home_repair(const std::optional<std::string>& home,
                                       const std::optional<std::string>& user_db_home,
                                       const std::optional<std::filesystem::path>& fake_root = std::nullopt);
// The root of the fake-root mode that `env` chooses, if any.
std::optional<std::filesystem::path> fake_root_of(const Environment& env);
// Sets HOME from the user database entry of the real user id (as above).
void repair_home(const Environment& env);

// Any argument that is exactly "--autostart".
bool launched_by_autostart(std::span<const std::string> args);

// "<HOME>/Library/Application Support/app.brenmoor.desktop": the app's data
// and configuration folder; none when HOME is unset, empty or not UTF-8.
std::optional<std::filesystem::path> app_folder(const Environment& env);

// The built-in address of the signed release document: the build setting
// VORLO_RELEASE_URL.
#ifndef VORLO_RELEASE_URL
#define VORLO_RELEASE_URL "https://updates.brenmoor.app/release/latest.json"
#endif
inline constexpr std::string_view kDefaultReleaseUrl = VORLO_RELEASE_URL;

// What the shell can name for the configuration.
struct ShellFolders {
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> resource_dir;
    std::string version;
};

// BackendConfig from the environment. BRENMOOR_PAYLOAD_DIR picks the daemon
// program that the install runs as root, so it is honoured only in the
// fake-root and dry-run modes and only as an absolute path.
BackendConfig backend_config(const Environment& env, const ShellFolders& folders);

// The page's initialisation script: window.__VASTEL_SHELL__ and the classes
// and accent properties on the root element.
std::string init_script(ReduceFlags flags, const std::optional<AccentPair>& accent);

// The start-at-login entry: a desktop entry that starts `executable` with
// "--autostart".
std::string autostart_entry(const std::filesystem::path& executable);
// $XDG_CONFIG_HOME (when absolute, and with a fake root only when below it)
// or $HOME/.config, then "autostart/app.brenmoor.desktop.desktop"; none
// without either.
std::optional<std::filesystem::path> autostart_entry_path(const Environment& env);

// The setup step: shell.json, the backend, the login item as the stored
// setting says, the appearance flags, the window "main" (hidden when started
// at login), the hooks, then the tray unless VASTEL_NO_TRAY is exactly "1".
// An error when the window cannot be made.
Result<void> setup(const std::shared_ptr<AppHandle>& app, bool autostart, const Environment& env);

// SIGTERM or SIGINT: the app ends as its quit ends it (exit code 0), and
// its end stops the daemon child too.
void on_stop_signal(AppHandle& app);
// The app's end, however it comes (quit, a signal): the backend is let go.
// The daemon child it started in the fake-root mode is stopped in order
// after a stop signal; after a quit it keeps running, as the installed
// daemon does on a Mac, so that isolation goes on as the close hint says.
void shutdown(AppHandle& app);

}  // namespace vorlo::app
