// The owned values, the merge of a fragment and its byte form.
#include <gtest/gtest.h>

#include "daemon-macos/claude/managed.hpp"
#include "managed_test_util.hpp"

using namespace vorlo;
using nlohmann::json;
using vorlo::testing::main_values;
using vorlo::testing::test_data;

namespace {

// Held as a vector so that it converts to a JSON array. Comparisons with it therefore check the
// order of the rules as well as their text.
const std::vector<std::string> kSix(managed::deny_rules().begin(), managed::deny_rules().end());

// Builds an expected deny list: the owned rules come first in their own order, then the given
// ones. six_plus({"Bash(rm *)"}) is kSix with that one rule at the end.
json six_plus(std::initializer_list<std::string> more) {
    json out = kSix;
    for (const auto& m : more) out.push_back(m);
    return out;
}

}  // namespace

TEST(ManagedValues, OwnedValuesAndLegacyNoProxy) {
    // The port and API base differ from the defaults in main_values, so the expected strings below
    // show that both are read from the values and not from constants.
    ManagedValues v = main_values(47001);
    v.api_base = "https://gw.example/v1";
    struct Case {
        std::string key;
        // nullopt means the key is not owned, which is different from owning an empty value.
        std::optional<std::string> owned;
    };
    // Key matching is by exact spelling: HTTP_PROXY and https_proxy are owned, the mixed-case
    // Http_Proxy is not. The three program paths are the install folder plus a file name.
    const Case cases[] = {
        {"HTTP_PROXY", "http://127.0.0.1:47001"},
        {"https_proxy", "http://127.0.0.1:47001"},
        {"NO_PROXY", "localhost,127.0.0.1,::1,.local"},
        {"CLAUDE_CODE_PROXY_RESOLVES_HOSTS", "1"},
        {"NODE_USE_ENV_PROXY", "1"},
        {"ANTHROPIC_BASE_URL", "https://gw.example/v1"},
        {"CLAUDE_CODE_SHELL_PREFIX", "/usr/local/libexec/brenmoor/main/sarkel"},
        {"CLAUDE_CODE_PROCESS_WRAPPER", "/usr/local/libexec/brenmoor/main/dormit"},
        {"BROWSER", "/usr/local/libexec/brenmoor/main/quillet"},
        {"Http_Proxy", std::nullopt},
        {"CLAUDE_CONFIG_DIR", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(v.owned_value(c.key), c.owned) << c.key;

    // The list without ".local" is recognised for both spellings of the key, although owned_value
    // now gives the longer list. Line by line the checks below tie that allowance to its key,
    // reject a trailing slash on the proxy URL, and keep an unowned key from matching an empty
    // string.
    EXPECT_TRUE(v.owned_value_known("NO_PROXY", "localhost,127.0.0.1,::1"));
    EXPECT_TRUE(v.owned_value_known("no_proxy", "localhost,127.0.0.1,::1"));
    EXPECT_FALSE(v.owned_value_known("HTTP_PROXY", "localhost,127.0.0.1,::1"));
    EXPECT_FALSE(v.owned_value_known("NO_PROXY", ""));
    EXPECT_FALSE(v.owned_value_known("HTTP_PROXY", "http://127.0.0.1:47001/"));
    EXPECT_FALSE(v.owned_value_known("OTHER", ""));

    // A folder name that is not UTF-8 is shown with replacement characters.
    ManagedValues odd{"/usr/local/libexec/brenmoor/\xff", "x", 1};
    // The lone byte 0xFF turns into U+FFFD, which is EF BF BD in UTF-8. nlohmann's default dump
    // throws on a string that is not UTF-8, so the raw byte could not be written out.
    EXPECT_EQ(odd.owned_value("BROWSER"), "/usr/local/libexec/brenmoor/\xEF\xBF\xBD/quillet");
}

TEST(ManagedValues, TextForm) {
    struct Case {
        const char* json_text;
        std::optional<std::string> text;
    };
    // Strings pass unchanged and booleans become words. Numbers keep their kind, so 1 gives "1"
    // but 1.0 gives "1.0" and 1e2 gives "100.0". Null and containers have no text, whereas an
    // empty string has an empty one.
    const Case cases[] = {
        {R"("abc")", "abc"}, {R"("")", ""},       {"true", "true"}, {"false", "false"},
        {"1", "1"},          {"-3", "-3"},        {"1.0", "1.0"},   {"47738.0", "47738.0"},
        {"1e2", "100.0"},    {"0.1", "0.1"},      {"null", std::nullopt},
        {"[]", std::nullopt}, {"{}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(managed::as_str(json::parse(c.json_text)), c.text) << c.json_text;
}

TEST(ManagedMerge, EdgeCasesAsOneTable) {
    // Each case merges one fragment and looks at one member; nullopt means
    // the member must be absent.
    struct Case {
        std::string name;
        const char* input;
        const char* pointer;
        // A present member that holds JSON null would be a json value here, not nullopt.
        std::optional<json> want;
    };
    // Removal depends on exact values. In "deny rebuilt", five entries go in and just "Bash(rm *)"
    // follows the owned rules, once: the number and the repeat are dropped. A sandbox is taken as
    // ours when it is enabled, forbids unsandboxed commands and has the integer port 47738; an
    // extra member does not save it. A disabled sandbox goes when it has no other member.
    const std::vector<Case> cases = {
        {"own env key kept", R"({"env":{"MY_TOOL":"x"}})", "/env/MY_TOOL", "x"},
        {"foreign proxy overwritten", R"({"env":{"HTTP_PROXY":"http://10.0.0.1:3128"}})", "/env/HTTP_PROXY",
         "http://127.0.0.1:47738"},
        {"telemetry 1 removed", R"({"env":{"DISABLE_TELEMETRY":"1"}})", "/env/DISABLE_TELEMETRY", std::nullopt},
        {"telemetry 0 stays", R"({"env":{"DISABLE_TELEMETRY":"0"}})", "/env/DISABLE_TELEMETRY", "0"},
        {"empty api key removed", R"({"env":{"ANTHROPIC_API_KEY":""}})", "/env/ANTHROPIC_API_KEY", std::nullopt},
        {"api key stays", R"({"env":{"ANTHROPIC_API_KEY":"sk-1"}})", "/env/ANTHROPIC_API_KEY", "sk-1"},
        {"scrub as number removed", R"({"env":{"CLAUDE_CODE_SUBPROCESS_ENV_SCRUB":1}})",
         "/env/CLAUDE_CODE_SUBPROCESS_ENV_SCRUB", std::nullopt},
        {"scrub as fraction stays", R"({"env":{"CLAUDE_CODE_SUBPROCESS_ENV_SCRUB":1.0}})",
         "/env/CLAUDE_CODE_SUBPROCESS_ENV_SCRUB", 1.0},
        {"scrub as true stays", R"({"env":{"CLAUDE_CODE_SUBPROCESS_ENV_SCRUB":true}})",
         "/env/CLAUDE_CODE_SUBPROCESS_ENV_SCRUB", true},
        {"deny rebuilt", R"J({"permissions":{"deny":["Bash(docker *)",5,"Bash(rm *)","Read(~/.claude/.credentials.json)","Bash(rm *)"]}})J",
         "/permissions/deny", six_plus({"Bash(rm *)"})},
        {"deny not an array", R"J({"permissions":{"deny":"Bash(rm *)"}})J", "/permissions/deny", kSix},
        {"permissions as a string", R"({"permissions":"all"})", "/permissions", json{{"deny", kSix}}},
        {"home grant dropped", R"({"permissions":{"additionalDirectories":["~/","/work"]}})",
         "/permissions/additionalDirectories", json::array({"/work"})},
        {"only home grant", R"({"permissions":{"additionalDirectories":["~/"]}})",
         "/permissions/additionalDirectories", std::nullopt},
        {"empty grants", R"({"permissions":{"additionalDirectories":[]}})", "/permissions/additionalDirectories",
         std::nullopt},
        {"tilde alone kept", R"({"permissions":{"additionalDirectories":["~"]}})",
         "/permissions/additionalDirectories", json::array({"~"})},
        {"grant not an array", R"({"permissions":{"additionalDirectories":"~/"}})",
         "/permissions/additionalDirectories", "~/"},
        {"bypass disable removed", R"({"permissions":{"disableBypassPermissionsMode":"disable"}})",
         "/permissions/disableBypassPermissionsMode", std::nullopt},
        {"bypass Disable stays", R"({"permissions":{"disableBypassPermissionsMode":"Disable"}})",
         "/permissions/disableBypassPermissionsMode", "Disable"},
        {"bypass true stays", R"({"permissions":{"disableBypassPermissionsMode":true}})",
         "/permissions/disableBypassPermissionsMode", true},
        {"sandbox off removed", R"({"sandbox":{"enabled":false}})", "/sandbox", std::nullopt},
        {"sandbox off with more stays", R"({"sandbox":{"enabled":false,"x":1}})", "/sandbox",
         json{{"enabled", false}, {"x", 1}}},
        {"sandbox of ours removed",
         R"({"sandbox":{"enabled":true,"allowUnsandboxedCommands":false,"network":{"httpProxyPort":47738},"extra":1}})",
         "/sandbox", std::nullopt},
        {"sandbox port as fraction",
         R"({"sandbox":{"enabled":true,"allowUnsandboxedCommands":false,"network":{"httpProxyPort":47738.0}}})",
         "/sandbox/network/httpProxyPort", 47738.0},
        {"sandbox port as string",
         R"({"sandbox":{"enabled":true,"allowUnsandboxedCommands":false,"network":{"httpProxyPort":"47738"}}})",
         "/sandbox/network/httpProxyPort", "47738"},
        {"sandbox other port",
         R"({"sandbox":{"enabled":true,"allowUnsandboxedCommands":false,"network":{"httpProxyPort":8080}}})",
         "/sandbox/network/httpProxyPort", 8080},
        {"sandbox allowing unsandboxed",
         R"({"sandbox":{"enabled":true,"allowUnsandboxedCommands":true,"network":{"httpProxyPort":47738}}})",
         "/sandbox/enabled", true},
        {"remote control off removed", R"({"disableRemoteControl":true})", "/disableRemoteControl", std::nullopt},
        {"remote control on stays", R"({"disableRemoteControl":false})", "/disableRemoteControl", false},
        {"not at startup removed", R"({"remoteControlAtStartup":false})", "/remoteControlAtStartup", std::nullopt},
        {"at startup stays", R"({"remoteControlAtStartup":true})", "/remoteControlAtStartup", true},
        {"deep foreign member kept", R"({"hooks":{"a":[1,{"b":null}]}})", "/hooks", json::parse(R"({"a":[1,{"b":null}]})")},
    };
    for (const auto& c : cases) {
        auto out = managed::merge(json::parse(c.input), main_values());
        // The result is dereferenced below, so a failed merge has to end the test here.
        ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().display();
        const json::json_pointer ptr(c.pointer);
        if (c.want) {
            // at() throws on a missing member, so presence is asserted first and a failure names
            // its case.
            ASSERT_TRUE(out->contains(ptr)) << c.name;
            // nlohmann treats 1 and 1.0 as equal, so this comparison alone would miss a changed
            // number type.
            EXPECT_EQ(out->at(ptr), *c.want) << c.name;
            // The type survives too: 1.0 stays a fraction, 1 an integer.
            EXPECT_EQ(out->at(ptr).is_number_float(), c.want->is_number_float()) << c.name;
        } else {
            EXPECT_FALSE(out->contains(ptr)) << c.name;
        }
        // Every result carries the full owned env and the six rules first,
        // and merging it again changes nothing.
        EXPECT_TRUE(managed::verify(*out, main_values()).ok()) << c.name;
        // The output is fed back in as the existing fragment. A rule appended twice or a removal
        // that needs two passes would show up as a difference.
        auto again = managed::merge(*out, main_values());
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, *out) << c.name;
    }
}

TEST(ManagedMerge, EveryRetiredEntryGoesOnlyWithItsValue) {
    // DISABLE_FEEDBACK_COMMAND carries the number 1 while the other flags carry the string "1", so
    // both kinds are seen to match. The two credentials are retired when empty.
    const std::pair<const char*, json> retired[] = {
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, {"DISABLE_TELEMETRY", "1"},
        {"DISABLE_ERROR_REPORTING", "1"},                   {"DISABLE_FEEDBACK_COMMAND", 1},
        {"CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY", "1"},       {"ANTHROPIC_API_KEY", ""},
        {"ANTHROPIC_AUTH_TOKEN", ""},                       {"CLAUDE_CODE_SUBPROCESS_ENV_SCRUB", "1"},
    };
    for (const auto& [key, value] : retired) {
        // The nested braces build objects: nlohmann reads a list as an object when its elements
        // are all pairs that start with a string.
        auto gone = managed::merge(json{{"env", {{key, value}}}}, main_values());
        ASSERT_TRUE(gone.ok());
        EXPECT_FALSE(gone->at("env").contains(key)) << key;
        // "2" is none of the retired values, so the same key must now survive the merge.
        auto kept = managed::merge(json{{"env", {{key, "2"}}}}, main_values());
        ASSERT_TRUE(kept.ok());
        // The null default makes a missing key fail the comparison instead of throwing.
        EXPECT_EQ(kept->at("env").value(key, json()), "2") << key;
    }
}

TEST(ManagedMerge, Refusals) {
    struct Case {
        const char* input;
        Fail want;
    };
    // An env member that is present must be an object, and even null is refused. Permissions are
    // handled differently: the table above replaces a string there with a fresh object.
    const Case cases[] = {
        {"[]", Fail("CODE_MANAGED_FILE_UNSAFE", "fragment is not a JSON object")},
        {R"("text")", Fail("CODE_MANAGED_FILE_UNSAFE", "fragment is not a JSON object")},
        {R"({"env":"x"})", Fail("CODE_MANAGED_ENV_NOT_DICTIONARY", "env")},
        {R"({"env":null})", Fail("CODE_MANAGED_ENV_NOT_DICTIONARY", "env")},
        {R"({"env":[]})", Fail("CODE_MANAGED_ENV_NOT_DICTIONARY", "env")},
    };
    for (const auto& c : cases) {
        auto out = managed::merge(json::parse(c.input), main_values());
        ASSERT_FALSE(out.ok()) << c.input;
        // The whole Fail is compared, so the expected text counts along with the code.
        EXPECT_EQ(out.error(), c.want) << c.input;
    }
}

TEST(ManagedMerge, FreshFragmentBytes) {
    // nullopt stands for having no fragment yet, as opposed to an empty object or JSON null.
    auto out = managed::merge(std::nullopt, main_values());
    ASSERT_TRUE(out.ok());
    // Just env and permissions are created; a fresh fragment gets no sandbox or remote-control
    // member.
    EXPECT_EQ(out->size(), 2u);
    EXPECT_EQ(out->at("env").size(), 12u);
    EXPECT_EQ(out->at("permissions"), (json{{"deny", kSix}}));
    // Compares bytes and not parsed JSON, so indentation, key order and the final line feed are
    // fixed too. A change to an owned value or to the layout needs a new fixture.
    EXPECT_EQ(*managed::fragment_bytes(*out), test_data("managed_fragment_main.json"));
}

TEST(ManagedMerge, ForeignMembersKeepTheirPlaceInKeyOrder) {
    // nlohmann::json keeps object members sorted by key, so the order written here is lost in
    // parsing. The top level comes out as env, model, permissions, statusLine, with foreign
    // members between the owned ones.
    const json existing = json::parse(R"J({
        "statusLine": {"small": [], "ratio": 0.1, "note": "Grüße, 你好"},
        "permissions": {"deny": ["Bash(rm -rf *)", "Bash(ping)"]},
        "model": "claude-sonnet",
        "env": {"HTTPS_PROXY": "http://proxy.example:3128"}
    })J");
    auto out = managed::merge(existing, main_values());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*managed::fragment_bytes(*out), test_data("managed_fragment_foreign.json"));
}

TEST(ManagedMerge, BytesOfOddValues) {
    // Empty containers, escapes, integers apart from doubles.
    json v = {{"a", json::object()}, {"b", json::array()}, {"c", "q\"\\\n\t"}, {"d", 3}, {"e", 3.5}, {"f", 1e300}};
    // The layout uses two spaces per level, keeps empty containers on one line and ends with a
    // line feed. The integer 3 gets no fraction, and 1e300 is written with a plus sign in its
    // exponent.
    EXPECT_EQ(*managed::fragment_bytes(v),
              "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": \"q\\\"\\\\\\n\\t\",\n  \"d\": 3,\n  \"e\": 3.5,\n"
              "  \"f\": 1e+300\n}\n");
    // Text that is not UTF-8 comes back as a failed result with a code, so a caller has no
    // exception to handle.
    auto bad = managed::fragment_bytes(json{{"x", std::string("\xff")}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code, "CODE_MANAGED_WRITE_FAILED");
}
