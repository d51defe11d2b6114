// The check of the other managed-settings sources before install.
#include <gtest/gtest.h>

#include "daemon-macos/claude/managed.hpp"
#include "managed_test_util.hpp"
#include "plist_test_util.hpp"
#include "testing/claude_files.hpp"
#include "testing/hostile.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

const std::string kSettings = "Library/Application Support/ClaudeCode/managed-settings.json";
const std::string kPrefs = "Library/Managed Preferences/com.anthropic.claudecode.plist";
const std::string kDir = "Library/Application Support/ClaudeCode/managed-settings.d/";
const std::string kDirReal = "/" + kDir;
const std::string kEarlier = "zz-US1-Mac-VL-20261030-01-remote-control.json";

struct File {
    std::string rel;      // below the root; a trailing "/" makes a folder
    std::string content;
};

struct Outcome {
    std::vector<std::string> warnings;
    std::optional<Fail> fail;
};

Outcome check(const std::vector<File>& files) {
    TempDir t;
    for (const auto& f : files) {
        if (f.rel.ends_with("/"))
            fs::create_directories(t / f.rel);
        else
            spit(t / f.rel, f.content);
    }
    Sys sys = make_sys(t.path(), false);
    auto layout = *Layout::create("main", "/Users/alice");
    auto r = managed::check_conflicts(sys, layout, main_values());
    EXPECT_TRUE(sys.steps().empty());
    if (!r) return {{}, r.error()};
    return {*r, std::nullopt};
}

std::string env(const std::string& members) { return R"({"env": {)" + members + "}}"; }

}  // namespace

TEST(ManagedConflicts, Table) {
    struct Case {
        std::string name;
        std::vector<File> files;
        std::vector<std::string> warnings;
        std::optional<Fail> fail;
    };
    const std::string ours = "http://127.0.0.1:47738";
    const std::vector<Case> cases = {
        {"no sources", {}, {}, std::nullopt},
        {"own proxy value", {{kSettings, env(R"("HTTPS_PROXY": ")" + ours + R"(")")}}, {}, std::nullopt},
        {"foreign proxy", {{kSettings, env(R"("HTTPS_PROXY": "http://10.0.0.1:8080")")}}, {},
         Fail("CODE_MANAGED_ENV_CONFLICT", "managed-settings.json: env.HTTPS_PROXY = http://10.0.0.1:8080")},
        {"legacy no-proxy", {{kSettings, env(R"("NO_PROXY": "localhost,127.0.0.1,::1")")}}, {}, std::nullopt},
        {"empty no-proxy", {{kSettings, env(R"("NO_PROXY": "")")}}, {},
         Fail("CODE_MANAGED_ENV_CONFLICT", "managed-settings.json: env.NO_PROXY = ")},
        {"other api base", {{kSettings, env(R"("ANTHROPIC_BASE_URL": "https://api.anthropic.com/")")}}, {},
         Fail("CODE_MANAGED_ENV_CONFLICT", "managed-settings.json: env.ANTHROPIC_BASE_URL = https://api.anthropic.com/")},
        {"number value", {{kSettings, env(R"("NODE_USE_ENV_PROXY": 1.0)")}}, {},
         Fail("CODE_MANAGED_ENV_CONFLICT", "managed-settings.json: env.NODE_USE_ENV_PROXY = 1.0")},
        {"null and arrays are no value", {{kSettings, env(R"("HTTP_PROXY": null, "BROWSER": ["x"])")}}, {},
         std::nullopt},
        {"env not an object", {{kSettings, R"({"env": "HTTP_PROXY=x"})"}}, {}, std::nullopt},
        {"empty key helper", {{kSettings, R"({"apiKeyHelper": ""})"}}, {}, std::nullopt},
        {"key helper false", {{kSettings, R"({"apiKeyHelper": false})"}}, {},
         Fail("CODE_MANAGED_CREDENTIAL_HELPER_PRESENT", "managed-settings.json")},
        {"policy helper null", {{kSettings, R"({"policyHelper": null})"}}, {},
         Fail("CODE_MANAGED_DYNAMIC_POLICY_UNVERIFIED", "managed-settings.json")},
        {"config dir", {{kSettings, env(R"("CLAUDE_CONFIG_DIR": "/tmp/c")")}}, {},
         Fail("CLAUDE_CONFIG_DIR_UNSUPPORTED", "managed-settings.json")},
        {"empty config dir", {{kSettings, env(R"("CLAUDE_CONFIG_DIR": "")")}}, {}, std::nullopt},
        {"bedrock 0", {{kSettings, env(R"("CLAUDE_CODE_USE_BEDROCK": "0")")}}, {},
         Fail("CODE_MANAGED_PROVIDER_OVERRIDE_PRESENT", "managed-settings.json: env.CLAUDE_CODE_USE_BEDROCK")},
        {"empty bedrock", {{kSettings, env(R"("CLAUDE_CODE_USE_BEDROCK": "")")}}, {}, std::nullopt},
        {"auth token", {{kDir + "a.json", env(R"("ANTHROPIC_AUTH_TOKEN": true)")}}, {},
         Fail("CODE_MANAGED_PROVIDER_OVERRIDE_PRESENT", "a.json: env.ANTHROPIC_AUTH_TOKEN")},
        {"helper before env", {{kSettings, R"({"apiKeyHelper": "x", "policyHelper": 1, "env": {"HTTP_PROXY": "y"}})"}},
         {}, Fail("CODE_MANAGED_DYNAMIC_POLICY_UNVERIFIED", "managed-settings.json")},
        {"own fragment with foreign values", {{kDir + "zz-brenmoor.json", env(R"("HTTP_PROXY": "http://x:1")")}}, {},
         std::nullopt},
        {"earlier fragment not read", {{kDir + kEarlier, "not json"}}, {"V5_FRAGMENT_PRESENT:" + kEarlier},
         std::nullopt},
        {"earlier-looking name with a bad id",
         {{kDir + "zz-US0-VL-20261030-01-remote-control.json", "not json"}}, {},
         Fail("CODE_MANAGED_FILE_UNSAFE", kDirReal + "zz-US0-VL-20261030-01-remote-control.json")},
        {"a folder Claude Code would read", {{kDir + "sub.json/", ""}}, {},
         Fail("CODE_MANAGED_FILE_UNSAFE", kDirReal + "sub.json is not a regular file")},
        {"top level array", {{kDir + "list.json", "[]"}}, {}, Fail("CODE_MANAGED_FILE_UNSAFE", kDirReal + "list.json")},
        {"first fragment by path",
         {{kDir + "b.json", env(R"("HTTP_PROXY": "b")")}, {kDir + "a.json", env(R"("HTTP_PROXY": "a")")}}, {},
         Fail("CODE_MANAGED_ENV_CONFLICT", "a.json: env.HTTP_PROXY = a")},
        {"settings file before fragments",
         {{kDir + "a.json", env(R"("HTTP_PROXY": "a")")}, {kSettings, env(R"("BROWSER": "/usr/bin/open")")}}, {},
         Fail("CODE_MANAGED_ENV_CONFLICT", "managed-settings.json: env.BROWSER = /usr/bin/open")},
        {"warnings in order, then a conflict ends it",
         {{kDir + "zz-US2-VL-20261030-01-remote-control.json", "x"}, {kDir + kEarlier, "x"},
          {kDir + "zzz.json", env(R"("HTTP_PROXY": "z")")}},
         {}, Fail("CODE_MANAGED_ENV_CONFLICT", "zzz.json: env.HTTP_PROXY = z")},
        {"warnings in order",
         {{kDir + "zz-US2-VL-20261030-01-remote-control.json", "x"}, {kDir + kEarlier, "x"}, {kDir + "ok.json", "{}"}},
         {"V5_FRAGMENT_PRESENT:" + kEarlier, "V5_FRAGMENT_PRESENT:zz-US2-VL-20261030-01-remote-control.json"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        Outcome out = check(c.files);
        EXPECT_EQ(out.fail, c.fail) << c.name << ": " << (out.fail ? out.fail->display() : "passed");
        EXPECT_EQ(out.warnings, c.warnings) << c.name;
    }
}

// Claude Code merges only the "*.json" entries of the folder that do not start
// with "."; whatever else Finder, an editor or an administrator leaves there
// is never read, whatever it holds.
TEST(ManagedConflicts, EntriesClaudeCodeIgnoresAreNotRead) {
    const std::string foreign = env(R"("HTTP_PROXY": "http://10.0.0.1:8080")");
    const std::vector<File> ignored = {
        {kDir + ".DS_Store", std::string("\0\0\0\1Bud1\0\0", 10)},
        {kDir + "README.txt", "Files here are merged in name order.\n"},
        {kDir + "10-old.json.bak", foreign},
        {kDir + ".10-hidden.json", foreign},
        {kDir + ".zz-brenmoor.json.tmp.4242-1", "{"},
        {kDir + "20-upper.JSON", foreign},
        {kDir + "json", foreign},
        {kDir + "old/", ""},
    };
    for (const auto& f : ignored) {
        Outcome alone = check({f});
        EXPECT_EQ(alone.fail, std::nullopt) << f.rel << ": " << (alone.fail ? alone.fail->display() : "");
        EXPECT_EQ(alone.warnings, std::vector<std::string>{}) << f.rel;
    }
    // Among them, the fragments Claude Code does read are still judged, in its order.
    std::vector<File> all = ignored;
    all.push_back({kDir + "30-b.json", env(R"("HTTP_PROXY": "b")")});
    all.push_back({kDir + "05-a.json", "{}"});
    EXPECT_EQ(check(all).fail, Fail("CODE_MANAGED_ENV_CONFLICT", "30-b.json: env.HTTP_PROXY = b"));

    TempDir t;
    for (const auto& f : all) {
        if (f.rel.ends_with("/"))
            fs::create_directories(t / f.rel);
        else
            spit(t / f.rel, f.content);
    }
    Sys sys = make_sys(t.path(), false);
    EXPECT_EQ(managed::fragment_files(sys),
              (std::vector<fs::path>{kDirReal + "05-a.json", kDirReal + "30-b.json"}));
}

// The entries the app's check-up lists too (config_scan_test.cpp): the same
// fragments, in the same order.
TEST(ManagedConflicts, FragmentsAsTheCheckUpListsThem) {
    TempDir t;
    for (const auto& name : kManagedFolderEntries) spit(t / kDir / name, "{}");
    Sys sys = make_sys(t.path(), false);
    std::vector<fs::path> want;
    for (const auto& name : kManagedFolderRead) want.push_back(kDirReal + name);
    EXPECT_EQ(managed::fragment_files(sys), want);
}

TEST(ManagedConflicts, PasswordsAreMaskedInTheRefusal) {
    Outcome out = check({{kSettings, env(R"("HTTPS_PROXY": "http://user:secret@proxy.example:8080")")}});
    ASSERT_TRUE(out.fail);
    EXPECT_EQ(*out.fail, Fail("CODE_MANAGED_ENV_CONFLICT",
                              "managed-settings.json: env.HTTPS_PROXY = http://user:****@proxy.example:8080"));
    EXPECT_EQ(out.fail->display().find("secret"), std::string::npos);

    Outcome base = check({{kSettings, env(R"("ANTHROPIC_BASE_URL": "https://me:s3cr3t@gw.example/v1")")}});
    ASSERT_TRUE(base.fail);
    EXPECT_EQ(base.fail->text, "managed-settings.json: env.ANTHROPIC_BASE_URL = https://me:****@gw.example/v1");
}

// Whatever else the value holds, no password a URL reader would take from
// it is quoted.
TEST(ManagedConflicts, NoPasswordOfAnyReadingIsQuoted) {
    for (const auto& v : hostile_proxy_values()) {
        SCOPED_TRACE(v);
        Outcome out = check({{kSettings, nlohmann::json{{"env", {{"HTTP_PROXY", v}}}}.dump()}});
        ASSERT_TRUE(out.fail);
        EXPECT_EQ(out.fail->code, "CODE_MANAGED_ENV_CONFLICT");
        EXPECT_NE(out.fail->text.find("****"), std::string::npos) << out.fail->text;
        EXPECT_EQ(out.fail->display().find("s3cr3T"), std::string::npos) << out.fail->display();
    }
}

TEST(ManagedConflicts, ManagedPreferencesPropertyList) {
    using vorlo::testing::binary_plist;
    const plist::Value prefs(plist::Dict{{"env", plist::Dict{{"HTTP_PROXY", "http://corp:3128"}}}});
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>env</key><dict>"
        "<key>HTTP_PROXY</key><string>http://corp:3128</string></dict></dict></plist>\n";
    const Fail conflict("CODE_MANAGED_ENV_CONFLICT", "com.anthropic.claudecode.plist: env.HTTP_PROXY = http://corp:3128");
    struct Case {
        std::string name, bytes;
        std::optional<Fail> fail;
    };
    const Case cases[] = {
        {"xml", xml, conflict},
        {"binary", binary_plist(prefs), conflict},
        {"own values", binary_plist(plist::Value(plist::Dict{
                           {"env", plist::Dict{{"HTTP_PROXY", "http://127.0.0.1:47738"}, {"Other", std::int64_t{1}}}},
                           {"when", plist::Date{0, 0}}, {"blob", plist::Data{"x"}}})),
         std::nullopt},
        {"boolean helper", binary_plist(plist::Value(plist::Dict{{"apiKeyHelper", true}})),
         Fail("CODE_MANAGED_CREDENTIAL_HELPER_PRESENT", "com.anthropic.claudecode.plist")},
        {"top-level array", binary_plist(plist::Value(plist::Array{"a"})), Fail("CODE_MANAGED_FILE_UNSAFE", "/" + kPrefs)},
        {"text form", "{ env = { HTTP_PROXY = x; }; }", Fail("CODE_MANAGED_FILE_UNSAFE", "/" + kPrefs)},
        {"json in a plist", R"({"env": {}})", Fail("CODE_MANAGED_FILE_UNSAFE", "/" + kPrefs)},
    };
    for (const auto& c : cases) {
        // The property list is read before the fragments folder.
        Outcome out = check({{kPrefs, c.bytes}, {kDir + "a.json", env(R"("HTTP_PROXY": "a")")}});
        const Fail want = c.fail.value_or(Fail("CODE_MANAGED_ENV_CONFLICT", "a.json: env.HTTP_PROXY = a"));
        EXPECT_EQ(out.fail, want) << c.name;
    }
}

// A profile with any key is the source Claude Code takes its managed policy
// from; the files, the fragment included, are then not read. Not a refusal:
// Claude stays fenced, so the install goes on and says why Claude cannot connect.
TEST(ManagedConflicts, ProfileWithAKeyOverridesTheFiles) {
    using vorlo::testing::binary_plist;
    const std::string warning(managed::kProfileOverrides);
    const std::string v5 = "V5_FRAGMENT_PRESENT:" + kEarlier;
    struct Case {
        std::string name;
        std::optional<std::string> profile;  // none: no profile at all
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"one key, xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>permissions</key>\n\t<dict>\n\t\t<key>disableBypassPermissionsMode</key>\n"
         "\t\t<string>disable</string>\n\t</dict>\n</dict>\n</plist>\n",
         {warning, v5}},
        {"one key, binary", binary_plist(plist::Value(plist::Dict{{"cleanupPeriodDays", std::int64_t{14}}})),
         {warning, v5}},
        {"no key, xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict/>\n</plist>\n", {v5}},
        {"no key, binary", binary_plist(plist::Value(plist::Dict{})), {v5}},
        {"no profile", std::nullopt, {v5}},
    };
    for (const auto& c : cases) {
        std::vector<File> files = {{kDir + kEarlier, "x"}};
        if (c.profile) files.push_back({kPrefs, *c.profile});
        Outcome out = check(files);
        EXPECT_EQ(out.fail, std::nullopt) << c.name;
        EXPECT_EQ(out.warnings, c.warnings) << c.name;

        TempDir t;
        for (const auto& f : files) spit(t / f.rel, f.content);
        Sys sys = make_sys(t.path(), false);
        const bool overrides = c.warnings.front() == warning;
        EXPECT_EQ(managed::overriding_profile(sys),
                  overrides ? std::optional<fs::path>(managed::managed_preferences_file()) : std::nullopt)
            << c.name;
    }
}

TEST(ManagedConflicts, PropertyListValuesAsJson) {
    TempDir t;
    const plist::Value v(plist::Dict{{"d", plist::Date{1767225600, 500}}, {"b", plist::Data{std::string("\0\1", 2)}},
                                     {"u", plist::Uid{3}}, {"r", 0.5}, {"i", std::int64_t{-2}}, {"a", plist::Array{true}}});
    spit(t / "x.plist", vorlo::testing::binary_plist(v));
    Sys sys = make_sys(t.path(), false);
    auto doc = managed::read_settings_file(sys, "/x.plist");
    ASSERT_TRUE(doc.ok()) << doc.error().display();
    EXPECT_EQ(*doc, nlohmann::json::parse(R"({"d":"2026-01-01T00:00:00Z","b":"AAE=","u":3,"r":0.5,"i":-2,"a":[true]})"));
}
