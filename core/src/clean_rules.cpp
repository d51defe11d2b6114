// The table of everything a cleanup may remove, one row a line. The macOS rows
// are what this app plans with; the Linux and Windows rows name the same kinds
// of left-overs there, so the one planner serves every platform.
#include <array>

#include "core/clean_plan.hpp"

namespace vorlo::clean {

namespace {

// Holds the fixed rule table that the planner reads, and checks its size while compiling. Each row
// gives an id, a path pattern, a description, a platform number and three flags that decide where
// the path starts, in which mode it applies and whether it is expanded at all. The planner
// compares these platform numbers with the platform of the ScanSpec cast to an 8-bit integer, so
// they must equal that enum's values; with a mismatch, a scan would pick up another platform's
// rows or none. RULES is the view through which the planner sees the table.
constexpr std::uint8_t kMac = 0, kWin = 1, kLinux = 2;
// Flags: system, thorough_only, special.
constexpr bool S = true, T = true, X = true, _ = false;

// Builds one row at compile time. The flags are plain bools, so the column decides their meaning
// and not the letter: S written in the second column would compile and mark the row as thorough
// only. With system set, the path starts at the root, otherwise at the home. A thorough row is
// skipped unless the mode is Thorough. With special set, the path is not looked up on disk but
// handed on as text, which is why such rows can hold names of groups, registry keys or keychain
// items.
constexpr CleanRule row(std::string_view id, std::string_view path, std::string_view description,
                        std::uint8_t platform, bool system, bool thorough, bool special) {
    // Here the order changes: the table columns run system, thorough, special, while CleanRule
    // takes thorough before system. Swapping the two would still compile, since both are bool, and
    // would turn system rows into thorough ones that start at the home. The text arguments are
    // views of string literals, which last as long as the program, so a row needs no storage of
    // its own. The planner copies the id into each target as its rule; when two rows reach the
    // same path, the one with the smaller id is kept, so renaming an id can change which rule is
    // reported.
    return CleanRule{id, path, description, platform, thorough, system, special};
}

// clang-format off
constexpr std::array kRules = {
    //  id                               path                                                                          description                                                            platform  S  T  X
    row("mac.vastel.launchd",            "Library/LaunchDaemons/app.brenmoor.daemon.plist",                            "Brenmoor LaunchDaemon (01 §6.1)",                                     kMac,     S, _, _),
    row("mac.vastel.libexec",            "usr/local/libexec/brenmoor",                                                 "dormit / sarkel / quillet",                                           kMac,     S, _, _),
    row("mac.vastel.support",            "Library/Application Support/Brenmoor",                                       "daemon state",                                                        kMac,     S, _, _),
    row("mac.vastel.managed",            "Library/Application Support/ClaudeCode/managed-settings.d/zz-brenmoor.json", "managed fragment",                                                    kMac,     S, _, _),
    row("mac.vastel.anchor",             "private/etc/pf.anchors/com.brenmoor",                                        "PF anchor file (/etc is a symlink to /private/etc)",                  kMac,     S, _, _),
    row("mac.v5.launchd",                "Library/LaunchDaemons/com.harrowvane.*.plist",                               "v5 forwarder/watchdog/pf-guard/protect daemons (unload first)",       kMac,     S, _, _),
    row("mac.v5.support",                "Library/Application Support/Harrowvane",                                     "v5 forwarder, pf-guard, protect state",                               kMac,     S, _, _),
    row("mac.v5.libexec",                "usr/local/libexec/harrow-vane",                                              "v5 setgid helper (launch, sarkel, no-browser)",                       kMac,     S, _, _),
    row("mac.v5.anchor",                 "private/etc/pf.anchors/com.harrowvane.*",                                    "v5 PF anchor file",                                                   kMac,     S, _, _),
    row("mac.v5.sudoers",                "private/etc/sudoers.d/harrowvane*",                                          "v5 sudoers drop-ins",                                                 kMac,     S, _, _),
    row("mac.v5.managed",                "Library/Application Support/ClaudeCode/managed-settings.d/zz-*-remote-control.json", "v5 managed fragment",                                         kMac,     S, _, _),
    row("mac.v5.agent",                  "Library/LaunchAgents/com.harrowvane.*.plist",                                "v5 remote-control LaunchAgent",                                       kMac,     _, _, _),
    row("mac.v5.state",                  "Library/Application Support/Kellowmere",                                     "v5 user state (identity copies, receipts, shims)",                    kMac,     _, _, _),
    row("mac.v5.shortcuts",              "Desktop/*（隧道）.command",                                                   "v5 desktop launchers",                                                kMac,     _, _, _),
    row("mac.v5.pfconf",                 "private/etc/pf.conf",                                                        "remove the v5 # BEGIN/# END block, reload PF",                        kMac,     S, _, X),
    row("mac.v5.group",                  "harrowvane_*",                                                               "v5 isolation group (dscl)",                                           kMac,     S, _, X),
    row("mac.v5.desktop_policy",         "Library/Managed Preferences/com.anthropic.claudefordesktop.plist",          "remove egressProxyUrl/disableAutoUpdates keys only",                  kMac,     S, _, X),
    row("mac.v5.setgid_marks",           "Claude binaries",                                                            "restore group/mode of setgid-marked Claude binaries",                 kMac,     S, _, X),
    row("mac.v5.user_settings",          ".claude/settings.json",                                                      "remove env keys v5 wrote (history-value table)",                      kMac,     _, _, X),
    row("mac.v5.editor_settings",        "Library/Application Support/Code/User/settings.json",                        "remove claudeCode.claudeProcessWrapper / http.proxy written by v5",   kMac,     _, _, X),
    row("mac.v2.profile",                "local.tamberly.*",                                                           "v2 configuration profile",                                            kMac,     S, _, X),
    row("mac.claude.dir",                ".claude",                                                                    "Claude Code config, history, projects, plugins",                      kMac,     _, T, _),
    row("mac.claude.json",               ".claude.json*",                                                              "Claude Code global state and backups",                                kMac,     _, T, _),
    row("mac.desktop.support",           "Library/Application Support/Claude",                                         "Claude Desktop data",                                                 kMac,     _, T, _),
    row("mac.desktop.caches",            "Library/Caches/com.anthropic.claudefordesktop*",                             "Desktop caches (incl. ShipIt)",                                       kMac,     _, T, _),
    row("mac.cli.cache",                 "Library/Caches/claude-cli-nodejs",                                           "CLI cache/logs",                                                      kMac,     _, T, _),
    row("mac.desktop.logs",              "Library/Logs/Claude",                                                        "Desktop logs",                                                        kMac,     _, T, _),
    row("mac.desktop.prefs",             "Library/Preferences/com.anthropic.claudefordesktop.plist",                   "Desktop preferences",                                                 kMac,     _, T, _),
    row("mac.desktop.saved_state",       "Library/Saved Application State/com.anthropic.claudefordesktop.savedState", "window state",                                                        kMac,     _, T, _),
    row("mac.desktop.http",              "Library/HTTPStorages/com.anthropic.claudefordesktop",                        "HTTP storage",                                                        kMac,     _, T, _),
    row("mac.desktop.webkit",            "Library/WebKit/com.anthropic.claudefordesktop",                              "WebKit storage",                                                      kMac,     _, T, _),
    row("mac.vscode.storage",            "Library/Application Support/Code/User/globalStorage/anthropic.claude-code",  "VS Code extension state (unverified)",                                kMac,     _, T, _),
    row("mac.cursor.storage",            "Library/Application Support/Cursor/User/globalStorage/anthropic.claude-code", "Cursor extension state (unverified)",                                kMac,     _, T, _),
    row("mac.windsurf.storage",          "Library/Application Support/Windsurf/User/globalStorage/anthropic.claude-code", "Windsurf extension state (unverified)",                            kMac,     _, T, _),
    row("mac.keychain.code",             "Claude Code-credentials",                                                    "Keychain generic password (metadata only)",                           kMac,     _, T, X),
    row("mac.keychain.desktop",          "Claude Safe Storage",                                                        "Keychain Electron safe storage (metadata only)",                      kMac,     _, T, X),

    row("linux.vastel.unit",             "etc/systemd/system/brenmoor-daemon.service",                                 "Brenmoor system unit",                                                kLinux,   S, _, _),
    row("linux.vastel.libexec",          "usr/local/libexec/brenmoor",                                                 "dormit / sarkel / quillet",                                           kLinux,   S, _, _),
    row("linux.vastel.managed",          "etc/claude-code/managed-settings.d/zz-brenmoor.json",                        "managed fragment",                                                    kLinux,   S, _, _),
    row("linux.v5.units",                "etc/systemd/system/harrowvane-*.service",                                    "v5 forwarder/watchdog/guard/protect units (stop first)",              kLinux,   S, _, _),
    row("linux.v5.nft",                  "etc/nftables.d/harrowvane*.nft",                                             "v5 nftables rule file",                                               kLinux,   S, _, _),
    row("linux.v5.sudoers",              "etc/sudoers.d/harrowvane*",                                                  "v5 sudoers drop-ins",                                                 kLinux,   S, _, _),
    row("linux.v5.lib",                  "usr/local/lib/harrow-vane",                                                  "v5 forwarder libraries",                                              kLinux,   S, _, _),
    row("linux.v5.libexec",              "usr/local/libexec/harrow-vane",                                              "v5 setgid helper (launch, sarkel, no-browser)",                       kLinux,   S, _, _),
    row("linux.v5.state",                "var/lib/harrowvane",                                                         "v5 forwarder, guard, protect state",                                  kLinux,   S, _, _),
    row("linux.v5.wg_state",             "etc/wireguard/harrowvane*.conf",                                             "v5 WireGuard interface configuration",                                kLinux,   S, _, _),
    row("linux.v5.managed",              "etc/claude-code/managed-settings.d/zz-*-remote-control.json",                "v5 managed fragment",                                                 kLinux,   S, _, _),
    row("linux.v5.user_unit",            ".config/systemd/user/harrowvane-*.service",                                  "v5 remote-control user unit",                                         kLinux,   _, _, _),
    row("linux.v5.user_state",           ".local/share/kellowmere",                                                    "v5 user state (identity copies, receipts, shims)",                    kLinux,   _, _, _),
    row("linux.v5.browser",              ".local/share/applications/harrowvane-*.desktop",                             "v5 no-browser desktop entries",                                       kLinux,   _, _, _),
    row("linux.v5.nft_live",             "inet harrowvane",                                                            "v5 live nftables table (delete the table)",                           kLinux,   S, _, X),
    row("linux.v5.group",                "harrowvane_*",                                                               "v5 isolation group (groupdel)",                                       kLinux,   S, _, X),
    row("linux.v2.wg",                   "wg-tamberly*",                                                               "v2 WireGuard interface (delete the link)",                            kLinux,   S, _, X),
    row("linux.vastel.cgroup",           "brenmoor.slice",                                                             "Brenmoor cgroup slice",                                               kLinux,   S, _, X),
    row("linux.claude.dir",              ".claude",                                                                    "Claude Code config, history, projects, plugins",                      kLinux,   _, T, _),
    row("linux.claude.json",             ".claude.json*",                                                              "Claude Code global state and backups",                                kLinux,   _, T, _),
    row("linux.desktop.config",          ".config/Claude",                                                             "Claude Desktop data",                                                 kLinux,   _, T, _),
    row("linux.cli.cache",               ".cache/claude-cli-nodejs",                                                   "CLI cache/logs",                                                      kLinux,   _, T, _),
    row("linux.vscode.storage",          ".config/Code/User/globalStorage/anthropic.claude-code",                      "VS Code extension state (unverified)",                                kLinux,   _, T, _),
    row("linux.cursor.storage",          ".config/Cursor/User/globalStorage/anthropic.claude-code",                    "Cursor extension state (unverified)",                                 kLinux,   _, T, _),
    row("linux.windsurf.storage",        ".config/Windsurf/User/globalStorage/anthropic.claude-code",                  "Windsurf extension state (unverified)",                               kLinux,   _, T, _),
    row("linux.secret_service",          "Claude Code-credentials",                                                    "Secret Service item (metadata only)",                                 kLinux,   _, T, X),

    row("win.vastel.data",               "ProgramData/Brenmoor",                                                       "daemon state",                                                        kWin,     S, _, _),
    row("win.v5.local",                  "AppData/Local/Harrowvane",                                                   "v5 user state (identity copies, receipts, shims)",                    kWin,     _, _, _),
    row("win.v5.programdata",            "ProgramData/Harrowvane",                                                     "v5 forwarder, guard, protect state",                                  kWin,     S, _, _),
    row("win.v5.shortcuts",              "Desktop/*（隧道）.lnk",                                                       "v5 desktop launchers",                                                kWin,     _, _, _),
    row("win.v5.report",                 "Desktop/harrowvane-report*.txt",                                             "v5 diagnostic reports",                                               kWin,     _, _, _),
    row("win.v5.tasks",                  "Harrowvane*",                                                                "v5 scheduled tasks (schtasks)",                                       kWin,     S, _, X),
    row("win.v5.firewall",               "Harrowvane*",                                                                "v5 Windows Firewall rules",                                           kWin,     S, _, X),
    row("win.v5.registry",               "HKLM/SOFTWARE/Harrowvane",                                                   "v5 registry key",                                                     kWin,     S, _, X),
    row("win.v5.managed",                "HKLM/SOFTWARE/Policies/ClaudeCode",                                          "v5 managed settings values",                                          kWin,     S, _, X),
    row("win.v5.user_settings",          ".claude/settings.json",                                                      "remove env keys v5 wrote (history-value table)",                      kWin,     _, _, X),
    row("win.v5.desktop_mcp",            "AppData/Roaming/Claude/claude_desktop_config.json",                          "remove the proxy entries v5 wrote",                                   kWin,     _, _, X),
    row("win.claude.dir",                ".claude",                                                                    "Claude Code config, history, projects, plugins",                      kWin,     _, T, _),
    row("win.claude.json",               ".claude.json*",                                                              "Claude Code global state and backups",                                kWin,     _, T, _),
    row("win.desktop.roaming",           "AppData/Roaming/Claude",                                                     "Claude Desktop data",                                                 kWin,     _, T, _),
    row("win.cli.cache",                 "AppData/Local/claude-cli-nodejs",                                            "CLI cache/logs",                                                      kWin,     _, T, _),
    row("win.vscode.storage",            "AppData/Roaming/Code/User/globalStorage/anthropic.claude-code",              "VS Code extension state (unverified)",                                kWin,     _, T, _),
    row("win.cursor.storage",            "AppData/Roaming/Cursor/User/globalStorage/anthropic.claude-code",            "Cursor extension state (unverified)",                                 kWin,     _, T, _),
    row("win.windsurf.storage",          "AppData/Roaming/Windsurf/User/globalStorage/anthropic.claude-code",          "Windsurf extension state (unverified)",                               kWin,     _, T, _),
    row("win.credman",                   "Claude Code-credentials",                                                    "Credential Manager generic credential (metadata only)",              kWin,     _, T, X),
};
// clang-format on

constexpr std::size_t count(std::uint8_t platform) {
    // Counts the rows of one platform during compilation, for the checks below. It covers
    // ordinary, thorough and special rows alike, so its result is the size of that platform's part
    // of the table and not the number of paths a scan will find. One row may expand to several
    // paths through a *, or to none when nothing matches.
    std::size_t n = 0;
    // The comparison binds tighter than +=, so each row adds 1 when its platform is the one asked
    // for and 0 otherwise. For the macOS number the sum is 14 plain rows, 13 thorough rows and 9
    // special ones, which gives 36.
    for (const auto& r : kRules) n += r.platform == platform;
    return n;
}
// Fails the build when a row is added or dropped without changing this number, so an accidental
// edit to the table shows up at once. It looks at the number of rows only: a wrong path, a
// repeated id or a flag in the wrong column still compiles. Since the planner turns non-special
// rows into removal targets, those parts of a new row have to be checked by hand. A row's path
// should run through real folders, because expansion stops at a link; that is why the macOS rows
// begin with private/etc and not etc.
static_assert(kRules.size() == 81);
// Catches what the total cannot: a row moved from macOS to Linux by a wrong platform number leaves
// 81 rows but makes the counts 35 and 27. The three counts add up to the total, 36 + 26 + 19 = 81,
// so a new row means changing its platform's number here as well as the total above. In a scan
// that is not thorough, 21 of the macOS rows apply, 14 of them expanded on disk and 7 passed on as
// platform items; a thorough scan uses all 36, with 27 expanded and 9 passed on.
static_assert(count(kMac) == 36 && count(kLinux) == 26 && count(kWin) == 19);

}  // namespace

// A view and not a copy: the array behind it has static storage, so the span stays valid for the
// whole run, and its const elements cannot be changed through it. The planner goes through the
// rows in table order, and that order survives in the platform items, which are not sorted or
// pruned later. Targets are sorted by path afterwards, so for them the position of a row does not
// matter. A path may therefore appear both as a platform item and below a removed folder, as with
// the settings.json row and the thorough row for the folder around it.
const std::span<const CleanRule> RULES{kRules};

}  // namespace vorlo::clean
