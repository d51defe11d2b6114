/*
 * Pins down how the shell derives its startup settings from environment variables, a few folders
 * and the user database's home. Table-driven cases feed an in-memory variable map through env_of
 * into backend_config, so the real process environment plays no part in them, and compare the
 * resulting fields. The remaining tests cover the HOME correction, the autostart argument and
 * desktop entry, the version shared with the web package, and the script that hands shell values
 * to the page. A recurring rule is that test overrides count in fake-root or dry-run mode and are
 * ignored in admin mode.
 */
#include <gtest/gtest.h>

#include <map>

#include "shell/startup.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"
#include "vorlo/version.hpp"

namespace vorlo::app {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;

// The map is moved into the returned function, so the lookup stays valid after the caller's table
// row or temporary is gone. A missing name gives nullopt while a variable set to "" gives an empty
// string; the payload cases depend on that difference.
Environment env_of(Vars vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

const ShellFolders kFolders{fs::path("/data/app"), fs::path("/opt/vorlo/res"), "0.1.7"};

// Flattens the variant to one string so that a table row can state both the mode and its root, as
// in "fake:/tmp/r". Anything that is neither Admin nor DryRun is read as FakeRoot, and std::get
// throws if a further alternative is ever added without a branch here.
std::string mode_name(const InstallMode& m) {
    if (std::holds_alternative<install_mode::Admin>(m)) return "admin";
    if (std::holds_alternative<install_mode::DryRun>(m)) return "dry";
    return "fake:" + std::get<install_mode::FakeRoot>(m).root.string();
}

// A usable fake root is looked at first, then the dry run, then admin is the fallback. Blank roots
// and roots that are not UTF-8 count as unset, and the dry run needs exactly "1", so "true" and "1
// " both end in admin. The socket path is appended to the root as given: "/tmp/r" yields
// "/tmp/r/var/run/brenmoor/main.sock", and a leading blank in the root is kept.
TEST(BackendConfig, InstallModeAndSocket) {
    struct Case {
        const char* what;
        Vars vars;
        std::string mode;
        fs::path socket;
    } cases[] = {
        {"nothing set", {}, "admin", "/var/run/brenmoor/main.sock"},
        {"blank root and dry run", {{"BRENMOOR_FAKE_ROOT", "   "}, {"BRENMOOR_DRY_RUN", "1"}}, "dry",
         "/var/run/brenmoor/main.sock"},
        {"unicode blank root", {{"BRENMOOR_FAKE_ROOT", "\xe3\x80\x80\t"}}, "admin", "/var/run/brenmoor/main.sock"},
        {"a root wins over dry run", {{"BRENMOOR_FAKE_ROOT", "/tmp/r"}, {"BRENMOOR_DRY_RUN", "1"}}, "fake:/tmp/r",
         "/tmp/r/var/run/brenmoor/main.sock"},
        {"the root is not trimmed", {{"BRENMOOR_FAKE_ROOT", " /tmp/r"}}, "fake: /tmp/r",
         " /tmp/r/var/run/brenmoor/main.sock"},
        {"dry run true", {{"BRENMOOR_DRY_RUN", "true"}}, "admin", "/var/run/brenmoor/main.sock"},
        {"dry run 1 and a blank", {{"BRENMOOR_DRY_RUN", "1 "}}, "admin", "/var/run/brenmoor/main.sock"},
        {"a root that is not UTF-8", {{"BRENMOOR_FAKE_ROOT", "/tmp/\xff"}}, "admin", "/var/run/brenmoor/main.sock"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since the expectations below share the same source
        // lines for the whole table.
        SCOPED_TRACE(c.what);
        BackendConfig cfg = backend_config(env_of(c.vars), kFolders);
        EXPECT_EQ(mode_name(cfg.install_mode), c.mode);
        EXPECT_EQ(cfg.socket_path, c.socket);
        EXPECT_TRUE(cfg.start_background_worker);
        EXPECT_EQ(cfg.app_version, "0.1.7");
    }
}

// An absent release_keys and an empty one mean different things: absent falls back to the built-in
// key, while a present set with no entries lets nothing verify. One malformed entry drops the
// whole list, so good + "," + key gives absent rather than one key.
TEST(BackendConfig, ReleaseKeysFromTheEnvironmentOnlyForAFakeRoot) {
    const std::string key = "k2:abcd";  // two bytes, not a key
    // A valid key: the Ed25519 base point.
    const std::string good = "k1:5866666666666666666666666666666666666666666666666666666666666666";
    struct Case {
        const char* what;
        Vars vars;
        std::optional<std::size_t> keys;  // none: the built-in key
    } cases[] = {
        {"admin never reads it", {{"VASTEL_RELEASE_PUBKEYS", good}}, std::nullopt},
        {"nor does the dry run", {{"BRENMOOR_DRY_RUN", "1"}, {"VASTEL_RELEASE_PUBKEYS", good}}, std::nullopt},
        {"a fake root takes it", {{"BRENMOOR_FAKE_ROOT", "/r"}, {"VASTEL_RELEASE_PUBKEYS", good}}, 1},
        {"one bad entry: not given", {{"BRENMOOR_FAKE_ROOT", "/r"}, {"VASTEL_RELEASE_PUBKEYS", good + "," + key}},
         std::nullopt},
        {"unset", {{"BRENMOOR_FAKE_ROOT", "/r"}}, std::nullopt},
        {"only blanks: nothing verifies", {{"BRENMOOR_FAKE_ROOT", "/r"}, {"VASTEL_RELEASE_PUBKEYS", " "}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BackendConfig cfg = backend_config(env_of(c.vars), kFolders);
        // Has to be an ASSERT: if the presence differs, the dereference below would touch an empty
        // optional.
        ASSERT_EQ(cfg.release_keys.has_value(), c.keys.has_value());
        if (c.keys) {
            EXPECT_EQ(cfg.release_keys->entries().size(), *c.keys);
        }
    }
}

// In admin mode the payload is the resources folder plus "brenmoor", so "/res" gives
// "/res/brenmoor", with the installed app bundle as the fallback when the shell knows no
// resources. The variable replaces that in a fake root or dry run if it is an absolute path; "p"
// and "" are ignored as though unset.
TEST(BackendConfig, PayloadFolderOnlyFromTheEnvironmentInTestModesAndAbsolute) {
    struct Case {
        const char* what;
        Vars vars;
        std::optional<fs::path> resources;
        fs::path payload;
    } cases[] = {
        {"admin ignores the variable", {{"BRENMOOR_PAYLOAD_DIR", "/evil"}}, fs::path("/res"), "/res/brenmoor"},
        {"admin ignores an empty one", {{"BRENMOOR_PAYLOAD_DIR", ""}}, fs::path("/res"), "/res/brenmoor"},
        {"admin without resources", {{"BRENMOOR_PAYLOAD_DIR", "/evil"}}, std::nullopt,
         "/Applications/Brenmoor.app/Contents/Resources/brenmoor"},
        {"fake root takes an absolute one", {{"BRENMOOR_FAKE_ROOT", "/r"}, {"BRENMOOR_PAYLOAD_DIR", "/p"}},
         fs::path("/res"), "/p"},
        {"dry run takes an absolute one", {{"BRENMOOR_DRY_RUN", "1"}, {"BRENMOOR_PAYLOAD_DIR", "/p"}},
         fs::path("/res"), "/p"},
        {"relative is ignored", {{"BRENMOOR_DRY_RUN", "1"}, {"BRENMOOR_PAYLOAD_DIR", "p"}}, fs::path("/res"),
         "/res/brenmoor"},
        {"empty is ignored", {{"BRENMOOR_FAKE_ROOT", "/r"}, {"BRENMOOR_PAYLOAD_DIR", ""}}, fs::path("/res"),
         "/res/brenmoor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BackendConfig cfg = backend_config(env_of(c.vars), {fs::path("/d"), c.resources, "0.1.7"});
        EXPECT_EQ(cfg.payload_dir, c.payload);
    }
}

// The data folder is taken from the shell if it names one, then built from HOME, then falls back
// to /tmp/brenmoor. A HOME that is missing or not UTF-8 leaves home at /var/empty. The release URL
// is checked for blankness but stored untrimmed, and the claude program is kept whole, so "claude
// x" is one path and not a program with an argument.
TEST(BackendConfig, HomeDataFolderReleaseAndClaude) {
    struct Case {
        const char* what;
        Vars vars;
        std::optional<fs::path> shell_data;
        fs::path data, home;
        std::string release;
        std::optional<fs::path> claude;
    } cases[] = {
        {"shell names the data folder", {{"HOME", "/home/u"}}, fs::path("/data/app"), "/data/app", "/home/u",
         std::string(kDefaultReleaseUrl), std::nullopt},
        {"data folder from HOME",
         {{"HOME", "/home/u"}},
         std::nullopt,
         "/home/u/Library/Application Support/app.brenmoor.desktop",
         "/home/u",
         std::string(kDefaultReleaseUrl),
         std::nullopt},
        {"no HOME", {}, std::nullopt, "/tmp/brenmoor", "/var/empty", std::string(kDefaultReleaseUrl), std::nullopt},
        {"HOME not UTF-8", {{"HOME", "/home/\xc3"}}, std::nullopt, "/tmp/brenmoor", "/var/empty",
         std::string(kDefaultReleaseUrl), std::nullopt},
        {"blank release URL", {{"BRENMOOR_RELEASE_URL", " \t"}}, fs::path("/d"), "/d", "/var/empty",
         std::string(kDefaultReleaseUrl), std::nullopt},
        {"release URL untrimmed", {{"BRENMOOR_RELEASE_URL", " file:///r.json"}}, fs::path("/d"), "/d", "/var/empty",
         " file:///r.json", std::nullopt},
        {"release URL not UTF-8", {{"BRENMOOR_RELEASE_URL", "https://\xfe"}}, fs::path("/d"), "/d", "/var/empty",
         std::string(kDefaultReleaseUrl), std::nullopt},
        {"claude program as given", {{"BRENMOOR_CLAUDE_BIN", "claude x"}}, fs::path("/d"), "/d", "/var/empty",
         std::string(kDefaultReleaseUrl), fs::path("claude x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BackendConfig cfg = backend_config(env_of(c.vars), {c.shell_data, fs::path("/res"), "0.1.7"});
        EXPECT_EQ(cfg.data_dir, c.data);
        EXPECT_EQ(cfg.home, c.home);
        EXPECT_EQ(cfg.release_url, c.release);
        EXPECT_EQ(cfg.claude_bin, c.claude);
    }
    // Checks the scheme and the tail of the default, which leaves the host free to change without
    // touching this test.
    EXPECT_TRUE(kDefaultReleaseUrl.starts_with("https://"));
    EXPECT_TRUE(kDefaultReleaseUrl.ends_with("/release/latest.json"));
}

// The result is the value HOME should be set to, or nullopt to leave it alone. The database wins
// over a differing HOME, but a missing or empty database entry gives nothing to repair with, so
// "/tmp/x" then stays.
TEST(HomeRepair, SetsTheUserDatabaseHomeWhenMissingOrDifferent) {
    using O = std::optional<std::string>;
    struct Case {
        O home, db, fix;
    } cases[] = {
        {std::nullopt, O("/home/u"), O("/home/u")},
        {O("/tmp/test-home"), O("/home/u"), O("/home/u")},
        {O("/home/u"), O("/home/u"), std::nullopt},
        {O("/tmp/x"), std::nullopt, std::nullopt},
        {O("/tmp/x"), O(""), std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(home_repair(c.home, c.db), c.fix);
}

// HOME is kept when it lies strictly below the fake root once links and dot-dot are resolved;
// otherwise the database's "/home/u" replaces it. The comparison goes by path component, so root +
// "x/home" is outside although the strings share a prefix. A relative root and home are not
// accepted either.
TEST(HomeRepair, AFakeRootKeepsAHomeBelowIt) {
    using O = std::optional<std::string>;
    // Real folders are needed because the link case depends on what the file system says. The
    // "home" folders themselves are not created, so the check has to cope with a path whose last
    // part does not exist.
    testing::TempDir dir;
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "outside");
    fs::create_symlink(dir / "outside", dir / "root/link");
    const std::string root = (dir / "root").string();
    struct Case {
        const char* what;
        O home;
        std::optional<fs::path> root;
        O fix;
    } cases[] = {
        {"below the root", root + "/home", fs::path(root), std::nullopt},
        {"deeper below", root + "/Users/u", fs::path(root), std::nullopt},
        {"the root itself", root, fs::path(root), O("/home/u")},
        {"outside", O("/tmp/x"), fs::path(root), O("/home/u")},
        {"a sibling sharing the prefix", root + "x/home", fs::path(root), O("/home/u")},
        {"dot-dot out of it", root + "/../outside", fs::path(root), O("/home/u")},
        {"a link out of it", root + "/link/home", fs::path(root), O("/home/u")},
        {"relative", O("root/home"), fs::path("root"), O("/home/u")},
        {"unset", std::nullopt, fs::path(root), O("/home/u")},
        {"no fake root", root + "/home", std::nullopt, O("/home/u")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(home_repair(c.home, O("/home/u"), c.root), c.fix);
    }
    EXPECT_EQ(fake_root_of(env_of({{"BRENMOOR_FAKE_ROOT", root}})), fs::path(root));
    EXPECT_EQ(fake_root_of(env_of({{"BRENMOOR_FAKE_ROOT", "  "}, {"BRENMOOR_DRY_RUN", "1"}})), std::nullopt);
}

// The argument must match "--autostart" exactly: a value suffix, a single dash or other capitals
// do not count.
TEST(Autostart, ArgumentAndEntry) {
    std::vector<std::string> with = {"Vorlo", "--autostart"};
    std::vector<std::string> without = {"Vorlo", "--autostart=1", "-autostart", "--AUTOSTART"};
    EXPECT_TRUE(launched_by_autostart(with));
    EXPECT_FALSE(launched_by_autostart(without));

    EXPECT_EQ(autostart_entry("/opt/Vorlo/Vorlo"),
              "[Desktop Entry]\nType=Application\nName=Vorlo\nExec=\"/opt/Vorlo/Vorlo\" --autostart\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    // Reserved characters are escaped, a field code is defused and a line end
    // cannot start a key of its own.
    std::string odd = autostart_entry("/o p/$x\"%u\n[X]");
    // Quote and dollar get two backslashes each, one for the quoted argument and one for the
    // string value around it. "%u" becomes "%%u", and the newline is dropped, so "[X]" stays
    // inside the Exec line instead of opening a new group.
    EXPECT_NE(odd.find("Exec=\"/o p/\\\\$x\\\\\"%%u[X]\" --autostart\n"), std::string::npos) << odd;

    // An absolute XDG_CONFIG_HOME beats HOME/.config, a relative one is ignored, and with neither
    // variable there is no path. The doubled ending is the identifier app.brenmoor.desktop
    // followed by the file extension.
    EXPECT_EQ(autostart_entry_path(env_of({{"HOME", "/h"}})),
              fs::path("/h/.config/autostart/app.brenmoor.desktop.desktop"));
    EXPECT_EQ(autostart_entry_path(env_of({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}})),
              fs::path("/x/autostart/app.brenmoor.desktop.desktop"));
    EXPECT_EQ(autostart_entry_path(env_of({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel"}})),
              fs::path("/h/.config/autostart/app.brenmoor.desktop.desktop"));
    EXPECT_EQ(autostart_entry_path(env_of({})), std::nullopt);
    // With a fake root the session's folder counts only below the root.
    EXPECT_EQ(autostart_entry_path(env_of({{"HOME", "/r/h"}, {"XDG_CONFIG_HOME", "/x"}, {"BRENMOOR_FAKE_ROOT", "/r"}})),
              fs::path("/r/h/.config/autostart/app.brenmoor.desktop.desktop"));
    EXPECT_EQ(autostart_entry_path(env_of({{"HOME", "/r/h"}, {"XDG_CONFIG_HOME", "/r/x"}, {"BRENMOOR_FAKE_ROOT", "/r"}})),
              fs::path("/r/x/autostart/app.brenmoor.desktop.desktop"));
}

// One version: the page's package states the project's.
TEST(Version, ThePagePackageCarriesTheProjectVersion) {
    // Exceptions are switched off, so malformed JSON comes back as a discarded value and fails the
    // object check below instead of throwing.
    auto pkg = nlohmann::json::parse(testing::slurp(VORLO_WEB_PACKAGE_JSON), nullptr, false);
    ASSERT_TRUE(pkg.is_object());
    auto version = pkg.find("version");
    ASSERT_NE(version, pkg.end());
    ASSERT_TRUE(version->is_string());
    EXPECT_EQ(version->get<std::string>(), product::kVersion);
}

TEST(InitScript, CarriesTheShellObject) {
    // The first flag is reduce_transparency and the second reduce_motion, the reverse of their
    // order in the output, where the keys are sorted by name.
    std::string s = init_script({true, false}, AccentPair{"#007AFF", "#0062CC"});
    EXPECT_NE(s.find(R"({"accent":"#007AFF","accent_fill":"#0062CC","platform":"macos","reduce_motion":false,)"
                     R"("reduce_transparency":true})"),
              std::string::npos)
        << s;
    // Without an accent pair the keys stay present with empty strings, so the page can read them
    // unconditionally.
    EXPECT_NE(init_script({}, std::nullopt).find(R"("accent":"","accent_fill":"")"), std::string::npos);
}

}  // namespace
}  // namespace vorlo::app
