/*
 * Checks what a scan of a machine's configuration reports, by writing settings files below a
 * temporary home, managed folder or project and then comparing the findings as rendered strings.
 * Most tests go through scan_configs, while key picking, project selection and leftover
 * classification are also called directly. The files must be on disk before the scan is called,
 * and a test that changes one scans again. Lists are compared as whole vectors, so the order of
 * layers and settings is checked along with their content.
 */
#include "backend/config_scan.hpp"

#include <gtest/gtest.h>

#include "scan_fixture.hpp"
#include "testing/claude_files.hpp"

namespace vorlo::health_scan {
namespace {

namespace fs = std::filesystem;
using test::ScanFixture;
using test::setting;
using test::show;
using V = std::vector<std::string>;
using L = SettingsLayerKind;

// The keys arrive already joined with commas, in the order the scan should list them. An empty
// string stands for a layer that is listed although no relevant key was found in it.
std::string layer(const std::string& path, const std::string& keys, L kind) {
    return path + " | " + keys + " | kind " + std::to_string(static_cast<int>(kind));
}

// The environment variable wins over the export in .zshrc: the third case sets both and expects
// env, not alt. The last case names the default folder outright, so no layer is expected for it.
TEST(ConfigFolder, WhereClaudeKeepsItsConfiguration) {
    struct Case {
        std::optional<std::string> env;  // "H" stands for the home
        std::string zshrc;
        std::string want;  // below the home
        bool layer;
    } cases[] = {
        {std::nullopt, "", ".claude", false},
        {std::nullopt, "export CLAUDE_CONFIG_DIR=~/alt\n", "alt", true},
        {"~/env", "export CLAUDE_CONFIG_DIR=~/alt\n", "env", true},
        {"~", "", "", true},
        {"H/.claude/", "", ".claude/", false},
    };
    for (const auto& c : cases) {
        ScanFixture fx;
        auto ctx = fx.context();
        // The home's path is known only once the fixture exists, so "H/.claude/" gets it filled in
        // here. Values starting with ~ are passed as they are, which leaves expanding them to the
        // scan.
        if (c.env) ctx.config_dir_env = c.env->starts_with("H") ? fx.home.string() + c.env->substr(1) : *c.env;
        fx.write(".zshrc", c.zshrc);
        // Appending an empty path would leave a trailing separator on the home, so that case uses
        // the home itself. The last case keeps its trailing slash, as the folder is expected the
        // way it was written.
        const auto folder = c.want.empty() ? fx.home : fx.home / c.want;
        fx.write((fs::path(c.want) / "settings.json").string(), R"({"env": {"ANTHROPIC_BASE_URL": "https://b"}})");
        fx.write((fs::path(c.want) / ".credentials.json").string(), "{}");

        auto f = scan_configs(ctx);
        EXPECT_EQ(f.config_dir, folder) << c.want;
        V layers;
        // The layer for the folder choice comes before the user settings found in that folder.
        if (c.layer) layers.push_back(layer(folder.string(), "CLAUDE_CONFIG_DIR", L::ConfigFolder));
        layers.push_back(layer((folder / "settings.json").string(), "env.ANTHROPIC_BASE_URL", L::User));
        EXPECT_EQ(show(f.settings_layers), layers) << c.want;
        EXPECT_TRUE(f.credential_extras.signed_in) << c.want;
        // Calling back() on an empty vector is undefined, so the test must stop here if nothing
        // was found. Only the last setting is checked below; earlier ones are left open.
        ASSERT_FALSE(f.network_settings.empty());
        EXPECT_EQ(show(f.network_settings.back()),
                  setting("env.ANTHROPIC_BASE_URL", (folder / "settings.json").string(), "https://b", std::nullopt,
                          false, SettingKind::ApiBase, SettingSource::UserClaudeSettings));
    }
}

TEST(UserSettings, OverlongFileKeepsWhatFitsAndUnparsableGivesNoKeys) {
    ScanFixture fx;
    std::string text = R"({"env": {"HTTPS_PROXY": "http://u:1"}, "apiKeyHelper": "/bin/k"})";
    // Pads the file with spaces to 307200 bytes, past the 256 KB (262144 byte) limit. The object
    // sits at the start, so cutting at the limit drops only blanks and what remains still parses.
    text += std::string(300 * 1024 - text.size(), ' ');
    fx.write(".claude/settings.json", text);
    auto f = scan_configs(fx.context());
    const auto path = fx.file(".claude/settings.json");
    EXPECT_EQ(show(f.settings_layers), V{layer(path, "env.HTTPS_PROXY,apiKeyHelper", L::User)});
    // Being too long is reported in addition to the layer, not in place of it.
    EXPECT_EQ(show(f.not_observable), V{path + " (> 256 KB) | row 4"});

    fx.write(".claude/settings.json", "{ not json");
    f = scan_configs(fx.context());
    // A settings file that does not parse is still a layer, with no keys, and adds no entry to
    // not_observable. This differs from .claude.json, where the Account test expects such an
    // entry.
    EXPECT_EQ(show(f.settings_layers), V{layer(path, "", L::User)});
    EXPECT_TRUE(f.not_observable.empty());
}

TEST(SettingsKeys, WhatMattersInASettingsObject) {
    ConfigFindings f;
    auto v = nlohmann::json::parse(R"({
        "env": {"HTTP_PROXY": "http://p", "ANTHROPIC_API_KEY": 5, "EDITOR": "vi", "anthropic_auth_token": " t "},
        "forceLoginOrgUUID": "o", "apiKeyHelper": null, "forceLoginMethod": false, "model": "x"})");
    // A key can count without giving a network setting: the number 5 lists env.ANTHROPIC_API_KEY
    // here but is missing from the settings below. A null apiKeyHelper counts as absent, while a
    // false forceLoginMethod counts as set.
    EXPECT_EQ(settings_keys(f, SettingSource::Managed, "m.json", v),
              (V{"env.ANTHROPIC_API_KEY", "env.HTTP_PROXY", "env.anthropic_auth_token", "forceLoginMethod",
                 "forceLoginOrgUUID"}));
    // Variable names match in lower case too and keep their spelling, and values are trimmed, so "
    // t " becomes "t".
    EXPECT_EQ(show(f.network_settings),
              (V{setting("env.HTTP_PROXY", "m.json", "http://p", std::nullopt, false, SettingKind::Proxy,
                         SettingSource::Managed),
                 setting("env.anthropic_auth_token", "m.json", "t", std::nullopt, false, SettingKind::Key,
                         SettingSource::Managed)}));
    // A root that is not an object, or an env that is not one, gives no keys and must not throw.
    EXPECT_TRUE(settings_keys(f, SettingSource::Managed, "m.json", nlohmann::json::array({1})).empty());
    EXPECT_TRUE(settings_keys(f, SettingSource::Managed, "m.json", nlohmann::json{{"env", "HTTP_PROXY=x"}}).empty());
}

TEST(Account, MaskedAddressFromClaudeJson) {
    struct Case {
        std::string text;
        std::optional<std::string> want;
        bool unread;
    } cases[] = {
        {R"({"oauthAccount": {"emailAddress": "alice@example.com"}})", "a***@example.com", false},
        {R"({"oauthAccount": {"emailAddress": "@x.org"}})", "***@x.org", false},
        {R"({"oauthAccount": {"emailAddress": "\u00e9lise@x.org"}})", "\xc3\xa9***@x.org", false},
        {R"({"oauthAccount": {"emailAddress": "noatsignhere12"}})", "noat…re12", false},
        {R"({"oauthAccount": {"emailAddress": 7}})", "oauthAccount", false},
        {"{\"oauthAccount\": {}, // c\n}", "oauthAccount", false},
        {R"({"oauthAccount": "x"})", std::nullopt, false},
        {R"(["oauthAccount"])", std::nullopt, false},
        {"oauthAccount", std::nullopt, true},
    };
    for (const auto& c : cases) {
        ScanFixture fx;
        fx.write(".claude.json", c.text);
        auto f = scan_configs(fx.context());
        EXPECT_EQ(f.credential_extras.account, c.want) << c.text;
        // The file is named exactly when an account is reported, so the two fields are set or
        // empty together.
        EXPECT_EQ(f.credential_extras.account_file,
                  c.want ? std::optional<std::string>(fx.file(".claude.json")) : std::nullopt)
            << c.text;
        // Only text that does not parse counts as unread. Valid JSON of the wrong shape, such as
        // an array root, just gives no account.
        EXPECT_EQ(show(f.not_observable), c.unread ? V{fx.file(".claude.json") + " (json) | row 2"} : V{}) << c.text;
    }
}

TEST(Projects, TheirThreeFilesAreLayers) {
    ScanFixture fx;
    const auto project = fx.tmp / "work/app";
    vorlo::testing::spit(project / ".claude/settings.local.json", R"({"env": {"ANTHROPIC_API_KEY": "sk-local-123456"}})");
    vorlo::testing::spit(project / ".claude/settings.json", "{ broken");
    vorlo::testing::spit(project / ".mcp.json",
                         R"({"mcpServers": {"srv": {"env": {"ANTHROPIC_API_KEY": "sk-mcp-123456", "PATH": "/x"}},
                                            "bare": {"command": "x"}, "odd": 3}})");
    // The home is also listed as a project below. If it were accepted as one, this proxy would
    // turn up in the findings.
    fx.write(".mcp.json", R"({"mcpServers": {"home": {"env": {"HTTP_PROXY": "http://never"}}}})");
    nlohmann::json projects = {{project.string(), nlohmann::json::object()},
                               {"relative/app", nlohmann::json::object()},
                               {(fx.tmp / "gone").string(), nlohmann::json::object()},
                               {fx.home.string() + "/", nlohmann::json::object()}};
    fx.write(".claude.json", nlohmann::json{{"projects", projects}}.dump());

    // Of the four entries only the existing absolute folder remains. The relative path, the
    // missing folder and the home are dropped, the home even though it is written with a trailing
    // slash.
    EXPECT_EQ(project_dirs(projects, fx.home), std::vector<fs::path>{project});
    auto f = scan_configs(fx.context());
    const auto local = (project / ".claude/settings.local.json").string();
    const auto mcp = (project / ".mcp.json").string();
    // The local file comes before the shared one and the server file last. PATH is not a relevant
    // variable, and servers without an env object or that are not objects add nothing.
    EXPECT_EQ(show(f.settings_layers),
              (V{layer(local, "env.ANTHROPIC_API_KEY", L::ProjectLocal),
                 layer((project / ".claude/settings.json").string(), "", L::Project),
                 layer(mcp, "srv.env.ANTHROPIC_API_KEY", L::ProjectMcp)}));
    const auto p = SettingSource::ProjectClaudeFiles;
    // A server's variable carries the mcpServers prefix here, but its layer key above starts at
    // the server name.
    EXPECT_EQ(show(f.network_settings),
              (V{setting("env.ANTHROPIC_API_KEY", local, "sk-local-123456", std::nullopt, false, SettingKind::Key, p),
                 setting("mcpServers.srv.env.ANTHROPIC_API_KEY", mcp, "sk-mcp-123456", std::nullopt, false,
                         SettingKind::Key, p)}));
}

TEST(ManagedSettings, FileThenFragmentsInOrder) {
    ScanFixture fx;
    auto ctx = fx.context();
    vorlo::testing::spit(ctx.managed_dir / "managed-settings.json", R"({"env": {"HTTP_PROXY": "http://m"}})");
    // Written before a.json, so the expected order has to come from the names and not from
    // creation. The broken a.json still gives a layer and does not stop b.json from being read;
    // c.txt is left out for its extension.
    vorlo::testing::spit(ctx.managed_dir / "managed-settings.d/b.json", R"({"forceLoginMethod": "claudeai"})");
    vorlo::testing::spit(ctx.managed_dir / "managed-settings.d/a.json", "[,");
    vorlo::testing::spit(ctx.managed_dir / "managed-settings.d/c.txt", "{}");
    auto f = scan_configs(ctx);
    EXPECT_EQ(show(f.settings_layers),
              (V{layer((ctx.managed_dir / "managed-settings.json").string(), "env.HTTP_PROXY", L::Managed),
                 layer((ctx.managed_dir / "managed-settings.d/a.json").string(), "", L::Managed),
                 layer((ctx.managed_dir / "managed-settings.d/b.json").string(), "forceLoginMethod", L::Managed)}));
    EXPECT_EQ(show(f.network_settings),
              V{setting("env.HTTP_PROXY", (ctx.managed_dir / "managed-settings.json").string(), "http://m",
                        std::nullopt, false, SettingKind::Proxy, SettingSource::Managed)});
}

// The folder read with the daemon's rule: the same entries, in the same order.
TEST(ManagedSettings, FragmentsAsClaudeCodeListsThem) {
    ScanFixture fx;
    auto ctx = fx.context();
    const fs::path folder = ctx.managed_dir / "managed-settings.d";
    // Each entry holds an empty object, so every expected layer has no keys and the comparison
    // rests on names and order alone.
    for (const auto& name : vorlo::testing::kManagedFolderEntries) vorlo::testing::spit(folder / name, "{}");
    fs::create_directories(folder / "sub.json.d");
    auto f = scan_configs(ctx);
    V want;
    for (const auto& name : vorlo::testing::kManagedFolderRead) want.push_back(layer((folder / name).string(), "", L::Managed));
    EXPECT_EQ(show(f.settings_layers), want);
}

// The file the daemon's editor edit reads (editors_test.cpp), and the
// object form, read as the daemon and the editor read them.
TEST(Editors, ReadAsTheDaemonReadsThem) {
    ScanFixture fx;
    const std::string base = "Library/Application Support/";
    fx.write(base + "Code/User/settings.json", vorlo::testing::kEditorSettingsShapes);
    fx.write(base + "Cursor/User/settings.json", R"({
        "claudeCode.environmentVariables": [{"name": "HTTPS_PROXY", "value": "http://hidden"}],
        "claudeCode": {"environmentVariables": {"HTTPS_PROXY": "http://nested"}, "useTerminal": true},
        "claudeCode.environmentVariables.HTTPS_PROXY.x": "ignored below a string: the object stays as written",
        "http": {"proxy": "http://p"}
    })");
    // A file with nothing but a comment counts as empty, giving neither a layer nor an unreadable
    // entry.
    fx.write(base + "Windsurf/User/settings.json", "// nothing yet\r\n");
    auto f = scan_configs(fx.context());
    const auto code = fx.file(base + "Code/User/settings.json");
    const auto cursor = fx.file(base + "Cursor/User/settings.json");
    const auto e = SettingSource::EditorSettings;
    EXPECT_EQ(show(f.settings_layers),
              (V{layer(code, "claudeCode.claudeProcessWrapper,claudeCode.environmentVariables", L::Editor),
                 layer(cursor, "claudeCode.environmentVariables,claudeCode.useTerminal", L::Editor)}));
    EXPECT_EQ(show(f.network_settings),
              (V{setting("claudeCode.environmentVariables.HTTPS_PROXY", code, "http://corp:3128", std::nullopt, false,
                         SettingKind::Proxy, e),
                 setting("claudeCode.environmentVariables.HTTPS_PROXY", cursor, "http://nested", std::nullopt, false,
                         SettingKind::Proxy, e),
                 setting("http.proxy", cursor, "http://p", std::nullopt, false, SettingKind::Proxy, e)}));
    EXPECT_EQ(show(f.not_observable), V{});
}

TEST(Editors, SettingsOfEachEditor) {
    ScanFixture fx;
    const std::string base = "Library/Application Support/";
    // Comments and the trailing comma must be accepted. The variable without a value gives no
    // setting, and http.proxy is reported as a setting but never as a layer key.
    fx.write(base + "Code/User/settings.json", R"({
        // proxy for work
        "http.proxy": "http://e:1",
        "claudeCode.preferredLocation": "panel",
        "claudeCode.environmentVariables": [
            {"name": "HTTPS_PROXY", "value": "http://e:2"},
            {"name": "EDITOR", "value": "vi"},
            {"name": "ANTHROPIC_BASE_URL"}
        ],
        /* block */ "editor.fontSize": 12,
    })");
    fx.write(base + "Code - Insiders/User/settings.json", R"({"editor.fontSize": 12, "http.proxy": ""})");
    // This does not parse, yet the proxy on its third line is still recovered, with line number 3
    // in the setting. Files that parse carry no line number. The fourth line has a key without a
    // value and adds nothing.
    fx.write(base + "Cursor/User/settings.json", "{\n  oops\n  \"http.proxy\": \"http://e:3\",\n  \"http.proxy\" \n}\n");
    fx.write(base + "Windsurf/User/settings.json", R"({"anthropic.env": {"ANTHROPIC_API_KEY": "sk-w-123456789", "N": 1}})");

    auto f = scan_configs(fx.context());
    const auto code = fx.file(base + "Code/User/settings.json");
    const auto cursor = fx.file(base + "Cursor/User/settings.json");
    const auto windsurf = fx.file(base + "Windsurf/User/settings.json");
    const auto e = SettingSource::EditorSettings;
    EXPECT_EQ(show(f.network_settings),
              (V{setting("claudeCode.environmentVariables.HTTPS_PROXY", code, "http://e:2", std::nullopt, false,
                         SettingKind::Proxy, e),
                 setting("http.proxy", code, "http://e:1", std::nullopt, false, SettingKind::Proxy, e),
                 setting("http.proxy", cursor, "http://e:3", 3, false, SettingKind::Proxy, e),
                 setting("anthropic.env.ANTHROPIC_API_KEY", windsurf, "sk-w-123456789", std::nullopt, false,
                         SettingKind::Key, e)}));
    EXPECT_EQ(show(f.settings_layers),
              (V{layer(code, "claudeCode.environmentVariables,claudeCode.preferredLocation", L::Editor),
                 layer(windsurf, "anthropic.env", L::Editor)}));
    // The recovered proxy does not make the file count as read: it is listed here and has no layer
    // above.
    EXPECT_EQ(show(f.not_observable), V{cursor + " (json) | row 4"});
}

TEST(Residue, LeftoversBelowTheHome) {
    struct Case {
        Target target;
        std::optional<std::string> want;  // origin
    } cases[] = {
        {{"alice/Library/LaunchAgents/com.harrowvane.rc.plist", "mac.v5.agent"}, "v5"},
        {{"alice/x", "mac.vastel.support"}, "brenmoor"},
        {{"Library/LaunchDaemons/app.brenmoor.daemon.plist", "mac.vastel.launchd"}, std::nullopt},
        {{"alicex/y", "mac.v5.state"}, std::nullopt},
    };
    // With this root, only paths below alice/ count. The alicex/y case shows that the name must
    // match as a whole folder, not as a prefix.
    const auto roots = Roots::make("/Users", "alice");
    for (const auto& c : cases) {
        auto got = residue_item(c.target, roots);
        // Stops the test on a mismatch, so past the next check both optionals hold a value and can
        // be dereferenced.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.target.path;
        if (!got) continue;
        EXPECT_EQ(got->path, "/Users/" + c.target.path);
        EXPECT_EQ(got->what, *c.want);
    }
    // An empty home name takes in everything below the base, and a base of / must not give a
    // doubled slash in the path.
    auto everything = residue_item({"etc/x", "linux.vastel.unit"}, Roots::make("/", ""));
    ASSERT_TRUE(everything);
    EXPECT_EQ(everything->path, "/etc/x");
}

}  // namespace
}  // namespace vorlo::health_scan
