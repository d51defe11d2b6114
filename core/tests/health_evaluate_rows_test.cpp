#include <gtest/gtest.h>

#include "health_fixture.hpp"
#include "testing/hostile.hpp"

using namespace vorlo;
using namespace vorlo::testing;

namespace {

const std::string kCreds = "/Users/ann/.claude/.credentials.json";

using K = SettingKind;
using S = SettingSource;
using L = SettingsLayerKind;

NetworkSetting setting(std::string name, std::string value, SettingKind kind, std::optional<std::uint32_t> line = 3,
                       bool editable = true, SettingSource source = S::ShellStartup,
                       std::string file = "/Users/ann/.zshrc") {
    NetworkSetting s;
    s.name = std::move(name);
    s.file = std::move(file);
    s.value = std::move(value);
    s.line = line;
    s.editable = editable;
    s.kind = kind;
    s.source = source;
    return s;
}

}  // namespace

TEST(HealthCredentials, DecisionLines) {
    struct Case {
        const char* name;
        std::optional<bool> keychain_open;
        std::optional<std::uint32_t> mode;
        std::optional<std::string> account;
        bool signed_in;
        HealthLevel level;
        std::string text;
        bool restrict_file;
    };
    const Case cases[] = {
        {"keychain open, file private", true, 0600, std::nullopt, false, HealthLevel::Error,
         "Other apps can read Claude's sign-in credentials", false},
        {"keychain open, file open", true, 0644, std::nullopt, false, HealthLevel::Error,
         "Other apps can read Claude's sign-in credentials", true},
        {"group read counts as open", std::nullopt, 0640, std::nullopt, false, HealthLevel::Error,
         "The sign-in credentials file can be read by others", true},
        {"others execute counts as open", false, 0601, std::nullopt, false, HealthLevel::Error,
         "The sign-in credentials file can be read by others", true},
        {"old account", false, 0600, "ann@example.com", false, HealthLevel::Warn, "Old sign-in details found", false},
        {"signed in", false, 0600, "ann@example.com", true, HealthLevel::Ok, "Your sign-in details are stored safely",
         false},
        {"nothing stored", std::nullopt, std::nullopt, std::nullopt, false, HealthLevel::Ok,
         "No sign-in details are stored yet", false},
        {"keychain item, restricted", false, std::nullopt, std::nullopt, false, HealthLevel::Ok,
         "Your sign-in details are stored safely", false},
        {"file private", std::nullopt, 0600, std::nullopt, false, HealthLevel::Ok,
         "Your sign-in details are stored safely", false},
    };
    for (const auto& c : cases) {
        HealthInput in = english_input();
        in.keychain_open = c.keychain_open;
        if (c.mode) in.credentials_file = {{kCreds, *c.mode}};
        in.credentials.account = c.account;
        in.credentials.signed_in = c.signed_in;
        HealthOutcome o = health::evaluate(in);
        const Row& r = row_of(o, HealthRowId::Credentials);
        EXPECT_EQ(r.level, c.level) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
        auto fix = o.fix_for(HealthRowId::Credentials);
        EXPECT_EQ(fix.has_value(), c.restrict_file) << c.name;
        if (fix) {
            ASSERT_TRUE(std::holds_alternative<RestrictFile>(*fix)) << c.name;
            EXPECT_EQ(std::get<RestrictFile>(*fix).path, kCreds) << c.name;
        }
        EXPECT_EQ(r.fix_available, c.restrict_file) << c.name;
    }
}

TEST(HealthCredentials, Lines) {
    HealthInput in = english_input();
    in.keychain_open = true;
    in.credentials.keychain_items = {"Claude Code-credentials", "Claude Safe Storage", "claude code-credentials"};
    in.credentials_file = {{kCreds, 0100644}};
    in.credentials.account = "ann@example.com";
    in.credentials.account_file = "/Users/ann/.claude.json";
    const Row& r = row_of(health::evaluate(in), HealthRowId::Credentials);
    expect_lines(r, {{"Keychain", "Claude Code-credentials · any app of this user", "error", ""},
                     {"Keychain", "Claude Safe Storage · present", "ok", ""},
                     {"Keychain", "claude code-credentials · present", "ok", ""},
                     {"Sign-in file", "~/.claude/.credentials.json · 0644", "error", ""},
                     {"Account", "~/.claude.json · ann@example.com", "warn", reveal_fix("/Users/ann/.claude.json")}});
}

TEST(HealthCredentials, KeychainItemShownAsPresentOnlyWhenAccessUnobserved) {
    for (std::optional<bool> open : {std::optional<bool>{}, std::optional<bool>{false}}) {
        HealthInput in = english_input();
        in.keychain_open = open;
        in.credentials.keychain_items = {"Claude Code-credentials"};
        const Row& r = row_of(health::evaluate(in), HealthRowId::Credentials);
        if (!open)
            expect_lines(r, {{"Keychain", "Claude Code-credentials · present", "ok", ""}});
        else
            expect_lines(r, {{"Keychain", "Claude Code-credentials · restricted", "ok", ""}});
    }
}

TEST(HealthCredentials, ModeBitsAndAccountForms) {
    struct Case {
        std::uint32_t mode;
        std::string shown;
        std::string level;
    };
    const Case cases[] = {
        {0100600, "0600", "ok"}, {0400, "0400", "ok"}, {04600, "4600", "ok"}, {0100604, "0604", "error"},
        {0, "0000", "ok"},
    };
    for (const auto& c : cases) {
        HealthInput in = english_input();
        in.credentials_file = {{"/var/x/.credentials.json", c.mode}};
        expect_lines(row_of(health::evaluate(in), HealthRowId::Credentials),
                     {{"Sign-in file", "/var/x/.credentials.json · " + c.shown, c.level, ""}});
    }

    HealthInput in = HealthInput::make(false, Language::ZhCn);
    in.home = "/Users/ann";
    in.credentials.account = "ann@example.com";
    in.credentials.account_file = "/Users/ann/.claude.json";
    in.credentials.signed_in = true;
    expect_lines(row_of(health::evaluate(in), HealthRowId::Credentials),
                 {{"登录账号", "~/.claude.json · ann@example.com · 已登录", "ok", ""}});

    in.credentials.account_file = "";
    in.credentials.signed_in = false;
    const Row& r = row_of(health::evaluate(in), HealthRowId::Credentials);
    expect_lines(r, {{"登录账号", "ann@example.com", "warn", ""}});
    EXPECT_EQ(r.text, "有旧登录信息");
}

TEST(HealthExit, DecisionTable) {
    struct Case {
        bool hosts;
        bool configured;
        std::optional<bool> reachable;
        std::optional<bool> resolver;
        bool other_setting;
        HealthLevel level;
        int text;
        bool refused = false;  // the channel answered and refused the credentials
    };
    using B = std::optional<bool>;
    const B none{};
    const Case cases[] = {
        {true, false, none, none, false, HealthLevel::Error, 33},
        {true, true, true, false, true, HealthLevel::Error, 33},
        {false, false, none, none, false, HealthLevel::Warn, 16},
        {false, false, true, false, false, HealthLevel::Warn, 16},
        {false, false, none, none, true, HealthLevel::Warn, 32},
        {false, true, none, none, false, HealthLevel::Ok, 24},  // not checked is no finding
        {false, true, none, false, true, HealthLevel::Warn, 32},
        {false, true, false, none, false, HealthLevel::Error, 17},
        {false, true, false, true, true, HealthLevel::Error, 17},
        {false, true, false, none, false, HealthLevel::Error, 34, true},
        {false, true, false, none, true, HealthLevel::Error, 34, true},
        {false, true, true, true, true, HealthLevel::Warn, 32},
        {false, true, true, false, true, HealthLevel::Warn, 32},
        {false, true, true, none, false, HealthLevel::Ok, 15},
        {false, true, true, true, false, HealthLevel::Warn, 18},
        {false, true, true, false, false, HealthLevel::Ok, 14},
    };
    const std::map<int, std::string> texts = {
        {14, "The channel works, and site lookups go through it too"},
        {15, "The channel works (site lookups weren't watched this time)"},
        {16, "No channel set up yet"},
        {17, "Can't reach the channel"},
        {18, "Some site lookups went around the channel"},
        {24, "Not checked this time"},
        {32, "Other network settings affect Claude"},
        {33, "Claude's addresses are redirected"},
        {34, "The channel rejected the username or password"},
    };
    int i = 0;
    for (const auto& c : cases) {
        HealthInput in = english_input();
        in.engine_ports = {18080};
        if (c.hosts) in.hosts.push_back({"/etc/hosts", "api.anthropic.com", "203.0.113.9", 12});
        in.exit_dns.exit_configured = c.configured;
        in.exit_dns.exit_reachable = c.reachable;
        in.exit_dns.exit_refused = c.refused;
        in.exit_dns.resolver_seen = c.resolver;
        // A setting on our engine never counts; one elsewhere does.
        in.network_settings.push_back(setting("HTTP_PROXY", "http://127.0.0.1:18080", K::Proxy));
        if (c.other_setting) in.network_settings.push_back(setting("HTTPS_PROXY", "http://10.0.0.5:3128", K::Proxy));
        HealthOutcome o = health::evaluate(in);
        const Row& r = row_of(o, HealthRowId::ExitAndDns);
        EXPECT_EQ(r.level, c.level) << "case " << i;
        EXPECT_EQ(r.text, texts.at(c.text)) << "case " << i;
        // A channel not checked is no pass either.
        EXPECT_EQ(r.neutral, c.text == 24) << "case " << i;
        EXPECT_FALSE(o.fix_for(HealthRowId::ExitAndDns).has_value());
        ++i;
    }
}

TEST(HealthExit, Lines) {
    HealthInput in = english_input();
    in.engine_ports = {18080, 18081};
    in.exit_dns.exit_configured = true;
    in.exit_dns.exit_reachable = true;
    in.exit_dns.resolver_seen = true;
    in.exit_dns.exit_address = "198.51.100.23";
    in.exit_dns.blocked_ports = {1080, 53};
    in.hosts.push_back({"/etc/hosts", "claude.ai", "2001:db8:1:2::5", 7});
    in.network_settings = {
        setting("HTTPS_PROXY", "http://u:pw@[::1]:18081", K::Proxy, 4),
        setting("ANTHROPIC_BASE_URL", "https://api.anthropic.com", K::ApiBase, std::nullopt, false, S::ShellStartup,
                "/Users/ann/.claude/settings.json"),
        setting("ALL_PROXY", "socks5://bob:hunter2@10.0.0.5:1080", K::Proxy, 9),
        setting("ANTHROPIC_API_KEY", "sk-ant-0123456789", K::Key, 10),
        setting("http.proxy", "http://10.0.0.6:8080", K::Proxy, std::nullopt, true, S::ShellStartup,
                "/Users/ann/.gitconfig"),
        setting("HTTPS_PROXY", "http://10.0.0.7:8080", K::Proxy, std::nullopt, false, S::Managed, "launchctl"),
        setting("registry", "https://registry.example", K::PackageSource, 1, true, S::ShellStartup,
                "/Users/ann/.npmrc"),
        setting("NO_PROXY", "   ", K::Proxy, 2),
    };
    const Row& r = row_of(health::evaluate(in), HealthRowId::ExitAndDns);
    EXPECT_EQ(r.text, "Claude's addresses are redirected");
    EXPECT_EQ(r.level, HealthLevel::Error);
    EXPECT_TRUE(r.fix_available);  // the comment-out lines
    expect_lines(r, {
                        {"Channel address", "198.51.100.x", "ok", ""},
                        {"Site lookups", "system resolver observed", "warn", ""},
                        {"Local port", "1080 · blocked", "warn", ""},
                        {"Local port", "53 · blocked", "warn", ""},
                        {"Address rewrite", "/etc/hosts:7 · claude.ai → 2001:db8:1::x", "error", reveal_fix("/etc/hosts")},
                        {"Network setting", "~/.zshrc:4 · HTTPS_PROXY=http://u:****@[::1]:18081 · points at Vorlo",
                         "ok", ""},
                        {"Network setting",
                         "~/.claude/settings.json · ANTHROPIC_BASE_URL=https://api.anthropic.com · official address",
                         "ok", ""},
                        {"Network setting", "~/.zshrc:9 · ALL_PROXY=socks5://bob:****@10.0.0.x:1080", "warn",
                         comment_fix("/Users/ann/.zshrc", 9)},
                        {"API key", "~/.zshrc:10 · ANTHROPIC_API_KEY=sk-a…6789", "warn",
                         comment_fix("/Users/ann/.zshrc", 10)},
                        {"Network setting", "~/.gitconfig · http.proxy=http://10.0.0.x:8080", "warn",
                         reveal_fix("/Users/ann/.gitconfig")},
                        {"Network setting", "launchctl · HTTPS_PROXY=http://10.0.0.x:8080 · reported only, never changed",
                         "warn", reveal_fix("launchctl")},
                        {"Package source", "~/.npmrc:1 · registry=https://registry.example", "ok", ""},
                        {"Network setting", "~/.zshrc:2 · NO_PROXY=", "ok", ""},
                    });
}

TEST(HealthExit, ReportOnlySourceIsNeverCommentedOut) {
    HealthInput in = english_input();
    in.exit_dns.exit_configured = true;
    in.exit_dns.exit_reachable = true;
    in.network_settings.push_back(setting("HTTPS_PROXY", "http://10.0.0.7:8080", K::Proxy, 5, true, S::Managed));
    const Row& r = row_of(health::evaluate(in), HealthRowId::ExitAndDns);
    EXPECT_FALSE(r.fix_available);
    EXPECT_EQ(line_of(r.details.back()).fix, reveal_fix("/Users/ann/.zshrc"));
}

TEST(HealthExit, NoSecretReachesTheReport) {
    HealthInput in = english_input();
    in.exit_dns.exit_configured = true;
    in.exit_dns.exit_address = "198.51.100.23";
    in.hosts.push_back({"/etc/hosts", "api.anthropic.com", "203.0.113.77", 3});
    in.network_settings = {
        setting("HTTPS_PROXY", "http://alice:Sup3rS3cret@proxy.example:3128", K::Proxy),
        setting("HTTP_PROXY", "http://alice:Sup3rS3cret@:8080", K::Proxy),
        setting("ALL_PROXY", "alice:Sup3rS3cret@", K::Proxy),
        setting("ANTHROPIC_BASE_URL", "https://alice:Sup3rS3cret@gateway.example/v1", K::ApiBase),
        setting("ANTHROPIC_AUTH_TOKEN", "tok-Sup3rS3cret-end", K::Key),
        setting("GOPROXY", "https://alice:Sup3rS3cret@goproxy.example", K::PackageSource),
        setting("OTHER", "https://alice:Sup3rS3cret@other.example", K::ConfigFolder),
        setting("HTTPS_PROXY", "http://alice:Sup3r/S3cret@proxy.example:3128", K::Proxy),
        setting("HTTP_PROXY", "http://alice:Sup3r#S3cret@192.0.2.44:3128", K::Proxy),
        setting("ALL_PROXY", "socks5://192.0.2.45:1080", K::Proxy),
        setting("ALL_PROXY", "socks5://[2001:db8:5:6::46]:1080", K::Proxy),
        setting("GOPROXY", "2001:db8:5:6::47", K::PackageSource),
    };
    for (const auto& v : hostile_proxy_values()) in.network_settings.push_back(setting("HTTPS_PROXY", v, K::Proxy));
    for (Language lang : {Language::En, Language::ZhCn}) {
        in.lang = lang;
        const std::string shown = health::evaluate(in).report.to_value().dump();
        EXPECT_EQ(shown.find("Sup3rS3cret"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("S3cret"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("s3cr3T"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("198.51.100.23"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("203.0.113.77"), std::string::npos) << shown;
        for (const char* ip : {"192.0.2.44", "192.0.2.45", "::46", "::47"})
            EXPECT_EQ(shown.find(ip), std::string::npos) << ip << " in " << shown;
    }
}

TEST(HealthCoexistence, LayersAppsAndLimits) {
    HealthInput in = english_input();
    in.coexistence.other_apps = {"ClashX", "Tailscale"};
    in.settings_layers = {
        {"/Library/Application Support/ClaudeCode/managed-settings.json", {"env", "apiKeyHelper"}, L::Managed},
        {"/Users/ann/p/.claude/settings.local.json", {}, L::ProjectLocal},
        {"/Users/ann/.claude/settings.json", {"env"}, L::User},
        {"/Users/ann/.mcp.json", {}, L::ProjectMcp},
        {"/Users/ann/.claude", {}, L::ConfigFolder},
        {"/Users/ann/Library/Application Support/Code/User/settings.json", {"claudeCode.environmentVariables"}, L::Editor},
    };
    HealthOutcome o = health::evaluate(in);
    const Row& r = row_of(o, HealthRowId::Coexistence);
    EXPECT_EQ(r.level, HealthLevel::Warn);
    EXPECT_EQ(r.text, "Another network app may interfere with the channel");
    EXPECT_FALSE(r.fix_available);
    EXPECT_FALSE(o.fix_for(HealthRowId::Coexistence).has_value());
    expect_lines(
        r, {
               {"Other network app", "ClashX", "warn", ""},
               {"Other network app", "Tailscale", "warn", ""},
               {"Precedence", "managed > project local > project > user", "ok", ""},
               {"Managed settings",
                "managed · /Library/Application Support/ClaudeCode/managed-settings.json · env, apiKeyHelper · reported "
                "only, never changed",
                "ok", reveal_fix("/Library/Application Support/ClaudeCode/managed-settings.json")},
               {"Settings layer", "project local · ~/p/.claude/settings.local.json", "ok",
                reveal_fix("/Users/ann/p/.claude/settings.local.json")},
               {"Settings layer", "user · ~/.claude/settings.json · env", "ok", reveal_fix("/Users/ann/.claude/settings.json")},
               {"Settings layer", "project MCP · ~/.mcp.json", "ok", reveal_fix("/Users/ann/.mcp.json")},
               {"Config folder", "config folder · ~/.claude", "ok", reveal_fix("/Users/ann/.claude")},
               {"Editor settings",
                "editor · ~/Library/Application Support/Code/User/settings.json · claudeCode.environmentVariables", "ok",
                reveal_fix("/Users/ann/Library/Application Support/Code/User/settings.json")},
               {"Limits", "Cowork's virtual machine and cloud runs don't go through Vorlo", "", ""},
               {"Limits", "Lookups the system makes on Claude's behalf can be detected but not blocked one by one", "",
                ""},
               {"Limits", "It's normal for the browser sign-in address to differ from Claude's channel", "", ""},
           });
}

TEST(HealthCoexistence, ChineseLayerNames) {
    HealthInput in = HealthInput::make(false, Language::ZhCn);
    // A code without a name is shown by its number.
    in.settings_layers = {
        {"/a", {}, L::Managed}, {"/b", {}, L::Project}, {"/c", {}, L::GlobalState}, {"/d", {}, static_cast<L>(9)}};
    const Row& r = row_of(health::evaluate(in), HealthRowId::Coexistence);
    EXPECT_EQ(r.text, "没发现会干扰隔离的软件");
    ASSERT_EQ(r.details.size(), 8u);
    EXPECT_EQ(line_of(r.details[0]).value, "统一配置 > 项目本地 > 项目 > 用户");
    EXPECT_EQ(line_of(r.details[1]).label, "统一配置");
    EXPECT_EQ(line_of(r.details[1]).value, "统一配置 · /a · 只报告，不改动");
    EXPECT_EQ(line_of(r.details[2]).label, "设置层");
    EXPECT_EQ(line_of(r.details[2]).value, "项目 · /b");
    EXPECT_EQ(line_of(r.details[3]).value, "全局状态 · /c");
    EXPECT_EQ(line_of(r.details[4]).label, "设置层");
    EXPECT_EQ(line_of(r.details[4]).value, "9 · /d");
}

// A configuration profile Claude Code follows instead of the managed files
// outranks every other finding of the row; without one the row is as before.
TEST(HealthCoexistence, ProfileThatOverridesTheManagedFiles) {
    const std::string profile = "/Library/Managed Preferences/com.anthropic.claudecode.plist";
    struct Case {
        const char* name;
        Language lang;
        bool with_profile;
        std::vector<std::string> apps;
        HealthLevel level;
        std::string text;
        std::string first_label, first_value;
    };
    const Case cases[] = {
        {"profile, English", Language::En, true, {"ClashX"}, HealthLevel::Error,
         "A configuration profile overrides Vorlo's settings for Claude Code: Claude stays blocked by isolation and "
         "may be unable to connect",
         "Managed settings", profile + " · Claude Code follows this profile and ignores Vorlo's channel and isolation rules"},
        {"profile, Chinese", Language::ZhCn, true, {}, HealthLevel::Error,
         "配置描述文件盖过了本软件给 Claude Code 的设置：Claude 仍被隔离挡着，可能连不上网", "统一配置",
         profile + " · Claude Code 只听这个描述文件，不理会本软件的通道和保护规则"},
        {"no profile", Language::En, false, {"ClashX"}, HealthLevel::Warn,
         "Another network app may interfere with the channel", "Other network app", "ClashX"},
    };
    for (const auto& c : cases) {
        HealthInput in = HealthInput::make(false, c.lang);
        if (c.with_profile) in.coexistence.overriding_profile = profile;
        in.coexistence.other_apps = c.apps;
        HealthOutcome o = health::evaluate(in);
        const Row& r = row_of(o, HealthRowId::Coexistence);
        EXPECT_EQ(r.level, c.level) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
        ASSERT_FALSE(r.details.empty()) << c.name;
        EXPECT_EQ(line_of(r.details[0]).label, c.first_label) << c.name;
        EXPECT_EQ(line_of(r.details[0]).value, c.first_value) << c.name;
        // Only the administrator can change a profile: shown, never a fix of ours.
        EXPECT_FALSE(r.fix_available) << c.name;
        EXPECT_FALSE(o.fix_for(HealthRowId::Coexistence).has_value()) << c.name;
        if (c.with_profile) {
            EXPECT_EQ(r.details[0].level, HealthLevel::Error) << c.name;
            EXPECT_EQ(r.details[0].fix, (DetailFix{RevealFile{profile}})) << c.name;
            EXPECT_EQ(o.report.summary.level, HealthLevel::Error) << c.name;
        }
    }
}
