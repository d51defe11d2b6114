// The install end to end on fixture roots.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "daemon-macos/fence/pf_anchor.hpp"
#include "daemon-macos/pfrules/pf_print.hpp"
#include "daemon-macos/pfrules/rule_lines.hpp"
#include "exit/date.hpp"
#include "install_fixture.hpp"
#include "os/thread.hpp"
#include "testing/ps_table.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

const std::string kInstallTools = "/usr/local/libexec/brenmoor/main";

unsigned disk_gid(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_gid;
}

}  // namespace

TEST(Install, CleanInstallReportFilesAndCommands) {
    InstallFixture f;
    auto result = f.install();
    ASSERT_TRUE(result) << result.error().display();
    const OpReport report = f.report("install", std::move(result));

    EXPECT_EQ(report.serialize(),
              R"({"status":"PASS","op":"install","id":"main","error_code":null,"detail":null,"port":47738,)"
              R"("gid":701,"dry_run":false,"steps":[)"
              R"("isolation group vastel_0d6e4079 (701) created",)"
              R"("PF anchor com.brenmoor: group 701, engine port 47738 (inet + inet6), engine port passed",)"
              R"("/etc/pf.conf: anchor \"com.brenmoor\" block appended",)"
              R"("wrap tools installed in /usr/local/libexec/brenmoor/main (dormit root:701 2755, )"
              R"x(sarkel / quillet root:wheel 0755)",)x"
              R"("managed fragment /Library/Application Support/ClaudeCode/managed-settings.d/zz-brenmoor.json: )"
              R"(env (proxy 127.0.0.1:47738) + 6 protection deny rules",)"
              R"("LaunchDaemon app.brenmoor.daemon installed and loaded",)"
              R"("Brenmoor fence installed: group vastel_0d6e4079 (701), anchor com.brenmoor, engine port )"
              R"(127.0.0.1:47738 / [::1]:47738"],"warnings":[],"unfenced":[],"secrets_printed":false})");

    EXPECT_EQ(f.store_text("commands.log"),
              "/usr/sbin/dseditgroup -o create -r Brenmoor main vastel_0d6e4079\n"
              "/bin/launchctl bootout system/app.brenmoor.daemon\n"
              "/bin/launchctl bootstrap system /Library/LaunchDaemons/app.brenmoor.daemon.plist\n");
    EXPECT_EQ(f.store_text("groups/vastel_0d6e4079"), "701");
    EXPECT_TRUE(fs::exists(f.store("launchd/app.brenmoor.daemon")));
    EXPECT_TRUE(fs::exists(f.store("pf-enabled")));

    const std::string anchor = test_data("anchor_installed.txt");
    EXPECT_EQ(f.read("/etc/pf.anchors/com.brenmoor"), anchor);
    // pf lists what it loaded as pfctl prints it (the machine's service names).
    const std::string services = fs::exists("/etc/services") ? slurp("/etc/services") : std::string();
    EXPECT_EQ(f.store_text("pf-loaded/com.brenmoor"), pf::print_rules(anchor, pf::parse_services(services)));
    EXPECT_EQ(std::count(anchor.begin(), anchor.end(), '\n'), 11);
    const std::string rules = pf::rule_lines(anchor);
    EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n'), 8);

    EXPECT_EQ(f.read("/Library/Application Support/ClaudeCode/managed-settings.d/zz-brenmoor.json"),
              test_data("../../../claude/tests/data/managed_fragment_main.json"));
    EXPECT_EQ(f.read("/Library/LaunchDaemons/app.brenmoor.daemon.plist"), test_data("main.plist"));

    const auto receipt = nlohmann::json::parse(f.read(kMainState + "/install.json"), nullptr, false);
    ASSERT_TRUE(receipt.is_object());
    nlohmann::json helpers = nlohmann::json::object();
    for (const auto& [name, bytes] : vorlo::testing::tool_bytes()) helpers[name] = sha256_hex(bytes);
    EXPECT_EQ(receipt, (nlohmann::json{{"id", "main"},
                                       {"port", 47738},
                                       {"group", "vastel_0d6e4079"},
                                       {"gid", 701},
                                       {"helpers", helpers},
                                       {"desktop_policy", "NOT_INSTALLED"},
                                       {"version", "0.1.7"}}));
    EXPECT_EQ(mode_of(f.at(kMainState + "/install.json")), 0600u);

    struct Tool {
        std::string path;
        unsigned mode;
        std::string owner;
    } tools[] = {
        {kInstallTools + "/dormit", 02755, "root:701"},
        {kInstallTools + "/sarkel", 0755, "root:wheel"},
        {kInstallTools + "/quillet", 0755, "root:wheel"},
        {"/usr/local/libexec/brenmoor/sing-box", 0755, "root:wheel"},
        {"/usr/local/libexec/brenmoor/vasteld", 0755, "root:wheel"},
        {kMainState + "/install.json", 0600, "root:wheel"},
    };
    for (const auto& t : tools) {
        SCOPED_TRACE(t.path);
        ASSERT_TRUE(f.has(t.path));
        EXPECT_EQ(mode_of(f.at(t.path)), t.mode);
        EXPECT_EQ(ledger_owner(f.root(), t.path), t.owner);
    }
    EXPECT_EQ(f.read("/usr/local/libexec/brenmoor/sing-box"), "#!/bin/sh\n# sing-box\n");
}

// One change to the clean run per case: what it is set up with, what the
// install answers, and what it leaves.
TEST(Install, SingleChangesToTheCleanRun) {
    using F = InstallFixture;
    const std::string kVersion = "/Users/u/.local/share/claude/versions/2.0.14";
    const std::string kSigned = "\x7f" "ELF..FIXTURE_ANTHROPIC_SIGNED..";
    const std::string kManaged = "/Library/Application Support/ClaudeCode/managed-settings.json";
    const std::string kFragments = "/Library/Application Support/ClaudeCode/managed-settings.d/";
    const std::string kProfile = "/Library/Managed Preferences/com.anthropic.claudecode.plist";
    const std::string kV5Anchor = "/etc/pf.anchors/com.harrowvane.US1-VL-20261030-01";
    const std::string kEditor = "/Users/u/Library/Application Support/Code/User/settings.json";
    struct Case {
        const char* name;
        std::function<void(F&)> setup;
        std::optional<Fail> fail;                   // nothing: PASS
        std::vector<std::string> warnings;          // on PASS
        std::optional<std::uint16_t> port = 47738;  // on PASS
        std::function<void(F&, const OpReport&)> check = [](F&, const OpReport&) {};
    };
    const Case cases[] = {
        {"an allowed local port leaves the blocked list",
         [&](F& f) { f.write(kMainState + "/allow-local-ports", "8888\n"); }, std::nullopt, {}, 47738,
         [](F& f, const OpReport&) {
             const std::string anchor = f.read("/etc/pf.anchors/com.brenmoor");
             EXPECT_EQ(anchor.find("8888"), std::string::npos);
             EXPECT_NE(anchor.find("8118, 9050"), std::string::npos);
         }},
        {"pf.conf keeps its own lines",
         [](F& f) { f.write("/etc/pf.conf", "a\n"); }, std::nullopt, {}, 47738,
         [](F& f, const OpReport&) {
             EXPECT_EQ(f.read("/etc/pf.conf").substr(0, 3), "a\n\n");
             EXPECT_NE(f.read("/etc/pf.conf").find("# BEGIN com.brenmoor"), std::string::npos);
             ASSERT_TRUE(f.uninstall());
             EXPECT_EQ(f.read("/etc/pf.conf"), "a\n");
         }},
        {"the default port taken",
         [](F& f) { f.set_store("port-taken-47738"); }, std::nullopt, {"FORWARDER_PORT_MOVED"}, 47739,
         [](F&, const OpReport& r) {
             ASSERT_FALSE(r.steps.empty());
             EXPECT_EQ(r.steps[0], "port 47738 is held by another program: Brenmoor uses 127.0.0.1:47739");
         }},
        {"the last port of the range taken wraps",
         [](F& f) {
             f.options.port = 47899;
             f.set_store("port-taken-47899");
         },
         std::nullopt, {"FORWARDER_PORT_MOVED"}, 47000,
         [](F& f, const OpReport&) {
             EXPECT_NE(f.read(kMainState + "/install.json").find("\"port\": 47000"), std::string::npos);
         }},
        {"links others cannot read are repaired",
         [&](F& f) {
             f.write(kVersion, kSigned);
             f.write("/Applications/Claude.app/Contents/MacOS/Claude", kSigned);
             fixture_link(f.sys(), "/Users/u/.local/bin/claude", kVersion, "0700");
             fixture_link(f.sys(), "/Applications/Claude.app/Contents/Frameworks/Current", "A", "0700");
         },
         std::nullopt, {}, 47738,
         [](F& f, const OpReport& r) {
             for (const char* step : {"repaired 1 unreadable symlink(s) inside Claude.app (findings #2)",
                                      "~/.local/bin/claude symlink mode restored to 0755 (findings #8)"}) {
                 EXPECT_NE(std::find(r.steps.begin(), r.steps.end(), step), r.steps.end()) << step;
             }
             EXPECT_EQ(f.sys().mode("/Users/u/.local/bin/claude"), std::optional<std::uint32_t>(0755));
         }},
        {"a blocked port asked for", [](F& f) { f.options.port = 1080; }, Fail("PORT_INVALID", "1080")},
        {"a port below 1024 asked for", [](F& f) { f.options.port = 1023; }, Fail("PORT_INVALID", "1023")},
        {"a taken port before a blocked range moves past it",
         [](F& f) {
             f.options.port = 1079;
             f.set_store("port-taken-1079");
         },
         std::nullopt, {"FORWARDER_PORT_MOVED"}, 1090},
        {"no payload", [](F& f) { f.options.payload.reset(); }, Fail("PAYLOAD_REQUIRED", "--payload <dir>"), {},
         std::nullopt,
         [](F& f, const OpReport&) { EXPECT_FALSE(f.has(kMainState)); }},
        {"a manifest without quillet",
         [](F& f) { vorlo::testing::write_full_payload(f.payload(), {"dormit", "sarkel", "sing-box", "vasteld"}); },
         Fail("HELPER_BINARY_MISSING", "quillet"), {}, std::nullopt,
         [](F& f, const OpReport&) {
             EXPECT_FALSE(f.has(kMainState));
             EXPECT_FALSE(fs::exists(f.store("groups/vastel_0d6e4079")));
         }},
        {"a plain HTTP API base", [](F& f) { f.options.api_base = "http://api.example"; },
         Fail("API_BASE_INVALID", "")},
        {"an API base with a blank", [](F& f) { f.options.api_base = "https://api.example/a b"; },
         Fail("API_BASE_INVALID", "")},
        {"an API base with an inner tab", [](F& f) { f.options.api_base = "https://api.example\t/v1"; },
         Fail("API_BASE_INVALID", "")},
        {"an API base with an ideographic space", [](F& f) { f.options.api_base = "https://api.example\u3000/"; },
         Fail("API_BASE_INVALID", "")},
        {"an API base with a password, never repeated",
         [](F& f) { f.options.api_base = "https://user:secret@api.example"; }, Fail("API_BASE_INVALID", "")},
        {"an API base checked only after older installs went",
         [&](F& f) {
             f.options.api_base = "http://x";
             f.write("/usr/local/libexec/brenmoor/other/dormit", "x");
         },
         Fail("API_BASE_INVALID", ""), {}, std::nullopt,
         [](F& f, const OpReport&) { EXPECT_FALSE(f.has("/usr/local/libexec/brenmoor/other")); }},
        {"conflicting managed settings",
         [&](F& f) { f.write(kManaged, R"({"env":{"HTTPS_PROXY":"http://10.0.0.1:8080"}})"); },
         Fail("CODE_MANAGED_ENV_CONFLICT", "managed-settings.json: env.HTTPS_PROXY = http://10.0.0.1:8080"), {},
         std::nullopt,
         [](F& f, const OpReport&) { EXPECT_FALSE(fs::exists(f.store("groups/vastel_0d6e4079"))); }},
        {"files Claude Code never reads beside the fragment",
         [&](F& f) {
             f.write(kFragments + ".DS_Store", std::string("\0\0\0\1Bud1\0", 9));
             f.write(kFragments + "README.txt", "see the wiki\n");
             f.write(kFragments + "10-old.json.bak", R"({"env":{"HTTPS_PROXY":"http://10.0.0.1:8080"}})");
         },
         std::nullopt, {}, 47738,
         [&](F& f, const OpReport&) { EXPECT_EQ(f.read(kFragments + "README.txt"), "see the wiki\n"); }},
        {"a managed-preferences profile with a key: installed, and said",
         [&](F& f) {
             f.write(kProfile, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               "<key>permissions</key><dict><key>deny</key><array><string>WebFetch</string></array>"
                               "</dict></dict></plist>\n");
         },
         std::nullopt, {"CODE_MANAGED_PROFILE_OVERRIDES"}, 47738,
         [&](F& f, const OpReport&) { EXPECT_TRUE(f.has(kFragments + "zz-brenmoor.json")); }},
        {"an empty managed-preferences profile",
         [&](F& f) { f.write(kProfile, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n"); },
         std::nullopt, {}, 47738},
        {"an earlier-product install without consent", [&](F& f) { f.write(kV5Anchor, "x"); },
         Fail("V5_INSTALL_PRESENT", "US1-VL-20261030-01"), {}, std::nullopt,
         [&](F& f, const OpReport&) {
             EXPECT_TRUE(f.has(kV5Anchor));
             EXPECT_FALSE(fs::exists(f.store("commands.log")));
         }},
        {"an earlier-product install retired",
         [&](F& f) {
             f.write(kV5Anchor, "x");
             f.options.retire_v5 = true;
         },
         std::nullopt, {}, 47738, [&](F& f, const OpReport&) { EXPECT_FALSE(f.has(kV5Anchor)); }},
        {"another install id retired", [](F& f) { f.write("/usr/local/libexec/brenmoor/other/dormit", "x"); },
         std::nullopt, {}, 47738,
         [](F& f, const OpReport&) {
             EXPECT_FALSE(f.has("/usr/local/libexec/brenmoor/other"));
             EXPECT_TRUE(f.has(kInstallTools + "/dormit"));
         }},
        {"a signed and an unsigned Claude version",
         [&](F& f) {
             f.write(kVersion, kSigned);
             f.write(kVersion + "-old", "unsigned");
         },
         std::nullopt, {}, 47738,
         [&](F& f, const OpReport&) {
             EXPECT_EQ(mode_of(f.at(kVersion)) & 02000u, 02000u);
             EXPECT_EQ(f.read(kVersion + ".vastel-fixture-gid"), "701");
             EXPECT_EQ(mode_of(f.at(kVersion + "-old")) & 02000u, 0u);
             EXPECT_EQ(f.read(kMainState + "/marked.tsv"), kVersion + "\t" + std::to_string(disk_gid(f.at(kVersion))) + "\n");
             ASSERT_TRUE(f.uninstall());
             EXPECT_EQ(mode_of(f.at(kVersion)) & 02000u, 0u);
         }},
        {"an editor is pointed at the wrapper",
         [](F& f) { fs::create_directories(f.at("/Users/u/Library/Application Support/Code")); }, std::nullopt, {},
         47738,
         [&](F& f, const OpReport&) {
             EXPECT_NE(f.read(kEditor).find("\"claudeCode.claudeProcessWrapper\": \"" + kInstallTools + "/dormit\""),
                       std::string::npos);
         }},
        {"an editor with another wrapper",
         [&](F& f) { f.write(kEditor, "{\n  \"claudeCode.claudeProcessWrapper\": \"/opt/other\"\n}\n"); },
         std::nullopt, {"VSCODE_WRAPPER_CONFLICT:" + kEditor}, 47738},
        {"a desktop bundle gets its policy",
         [&](F& f) {
             f.write("/Applications/Claude.app/Contents/MacOS/Claude", kSigned);
             f.write("/Applications/Claude.app/Contents/Info.plist",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>CFBundleShortVersionString</key><string>1.50000.0</string></dict></plist>\n");
         },
         std::nullopt, {}, 47738,
         [](F& f, const OpReport&) {
             EXPECT_NE(f.read(kMainState + "/install.json").find("\"desktop_policy\": \"POLICY_PINNED\""),
                       std::string::npos);
             EXPECT_NE(f.read("/Library/Managed Preferences/com.anthropic.claudefordesktop.plist").find("47738"),
                       std::string::npos);
         }},
        {"Claude running outside the fence",
         [](F& f) {
             write_ps_fixture(f.store(""), {{42, 501, 20, 3600, "claude", "", "/Users/u/.local/share/claude/versions/2.0.14"}});
         },
         std::nullopt,
         {"CLAUDE_UNFENCED"}, 47738,
         [](F& f, const OpReport& r) {
             EXPECT_EQ(r.unfenced, (std::vector<UnfencedProcess>{
                                       {42, "claude", date::rfc3339_local(vorlo::testing::kFixtureNow - 3600)}}));
             EXPECT_EQ(f.store_text("ps.txt"), "   42   501    20     01:00:00 claude\n");  // never stopped
             ASSERT_GE(r.steps.size(), 2u);
             EXPECT_EQ(r.steps[r.steps.size() - 2],
                       "1 Claude process(es) started before protection keep running outside the fence until "
                       "reopened (never stopped)");
         }},
        {"a Claude executable that cannot be marked",
         [&](F& f) {
             f.write(kVersion, kSigned);
             fs::create_directories(f.at(kVersion + ".vastel-fixture-gid"));
         },
         std::nullopt, {"PENDING_MARK"}, 47738,
         [&](F& f, const OpReport&) { EXPECT_EQ(mode_of(f.at(kVersion)) & 02000u, 0u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        F f;
        c.setup(f);
        const OpReport r = f.report("install", f.install());
        if (c.fail) {
            EXPECT_EQ(r.status, "FAIL");
            EXPECT_EQ(r.error_code, c.fail->code);
            EXPECT_EQ(r.detail, c.fail->text);
            EXPECT_EQ(r.port, std::nullopt);
            EXPECT_EQ(r.gid, std::nullopt);
            EXPECT_FALSE(f.has(kMainState + "/install.json"));
        } else {
            EXPECT_EQ(r.status, "PASS") << r.serialize();
            EXPECT_EQ(r.warnings, c.warnings);
            EXPECT_EQ(r.port, c.port);
            EXPECT_EQ(r.gid, 701u);
        }
        c.check(f, r);
    }
}

// An install that fails at a late step where none was before takes off what
// it had put in place: no rules loaded with no receipt and no daemon. A state
// folder that was there before stays; over an earlier install, that install
// stays. The report says which.
TEST(Install, AFailedInstallLeavesTheMachineAsItFoundIt) {
    const std::string kVersion = "/Users/u/.local/share/claude/versions/2.0.14";
    const std::string kEditor = "/Users/u/Library/Application Support/Code/User/settings.json";
    auto prepare = [&](InstallFixture& f) {
        f.write(kVersion, "\x7f" "ELF..FIXTURE_ANTHROPIC_SIGNED..");
        f.write(kEditor, "{\n  // mine\n  \"editor.fontSize\": 13\n}\n");
    };
    // What a whole install and uninstall leave.
    InstallFixture whole;
    prepare(whole);
    ASSERT_TRUE(whole.install());
    ASSERT_TRUE(whole.uninstall());
    const std::vector<std::string> want = whole.files_below();

    // The daemon program is checked last, after the receipt is written.
    auto damaged = [](InstallFixture& f) { vorlo::testing::spit(f.payload() / "vasteld", "#!/bin/sh\n# other\n"); };
    {
        InstallFixture f;
        prepare(f);
        damaged(f);
        const OpReport r = f.report("install", f.install());
        EXPECT_EQ(r.status, "FAIL");
        EXPECT_EQ(r.error_code, "HELPER_BINARY_HASH_MISMATCH");
        EXPECT_EQ(r.steps.back(), "install stopped at HELPER_BINARY_HASH_MISMATCH: what it had put in place is taken off "
                                  "again");
        EXPECT_EQ(f.files_below(), want);
        EXPECT_EQ(f.read(kEditor), "{\n  // mine\n  \"editor.fontSize\": 13\n}\n");
        EXPECT_EQ(mode_of(f.at(kVersion)) & 02000u, 0u);
        EXPECT_FALSE(fs::exists(f.store("groups/vastel_0d6e4079")));
        EXPECT_FALSE(fs::exists(f.store("pf-loaded/com.brenmoor")));
    }
    {
        InstallFixture f;
        prepare(f);
        f.write(kMainState + "/vasteld.log", "a daemon ran here\n");
        damaged(f);
        const OpReport r = f.report("install", f.install());
        EXPECT_EQ(r.status, "FAIL");
        EXPECT_FALSE(f.has(kMainState + "/install.json"));
        EXPECT_EQ(f.read(kMainState + "/vasteld.log"), "a daemon ran here\n");
        EXPECT_FALSE(f.has("/etc/pf.anchors/com.brenmoor"));
        EXPECT_FALSE(fs::exists(f.store("groups/vastel_0d6e4079")));
    }
    {
        InstallFixture f;
        prepare(f);
        ASSERT_TRUE(f.install());
        damaged(f);
        const OpReport r = f.report("install", f.install());
        EXPECT_EQ(r.status, "FAIL");
        EXPECT_EQ(r.steps.back(), "install stopped at HELPER_BINARY_HASH_MISMATCH: the install found here stays, with "
                                  "the steps above done");
        EXPECT_TRUE(f.has(kMainState + "/install.json"));
        EXPECT_TRUE(fs::exists(f.store("pf-loaded/com.brenmoor")));
    }
    {
        // Taking off fails where a folder stands at the job's path: said, with what stays.
        InstallFixture f;
        prepare(f);
        damaged(f);
        fs::create_directories(f.at("/Library/LaunchDaemons/app.brenmoor.daemon.plist/x"));
        const OpReport r = f.report("install", f.install());
        EXPECT_EQ(r.status, "FAIL");
        EXPECT_EQ(r.error_code, "HELPER_BINARY_HASH_MISMATCH");
        ASSERT_FALSE(r.steps.empty());
        EXPECT_NE(r.steps.back().find(": taking off what it had put in place failed at "), std::string::npos)
            << r.steps.back();
        EXPECT_TRUE(r.steps.back().ends_with("; left in place: daemon job files")) << r.steps.back();
        EXPECT_FALSE(f.has("/etc/pf.anchors/com.brenmoor"));
        EXPECT_FALSE(fs::exists(f.store("groups/vastel_0d6e4079")));
    }
}

// A key of the editor's settings 1.2 MB long, dotted all through: the
// install reads it on the daemon's usual stack and on a small one, answers,
// and points the editor at the wrapper; the uninstall gives the file back.
TEST(Install, AnEditorsDeepDottedKeyOnASmallStack) {
    const std::string kEditor = "/Users/u/Library/Application Support/Code/User/settings.json";
    std::string key = "claudeCode";
    for (int i = 0; i < 600'000; ++i) key += ".a";
    const std::string text = "{\n  \"" + key + "\": 1\n}\n";
    for (const std::size_t stack : {std::size_t{8} << 20, std::size_t{512} << 10}) {
        SCOPED_TRACE(stack);
        InstallFixture f;
        f.write(kEditor, text);
        std::optional<OpReport> r;
        ASSERT_TRUE(os::run_with_stack(stack, [&] { r = f.report("install", f.install()); }));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, "PASS");
        EXPECT_TRUE(r->warnings.empty()) << r->serialize().substr(0, 2000);
        EXPECT_NE(f.read(kEditor).find("\"claudeCode.claudeProcessWrapper\": \"" + kInstallTools + "/dormit\""),
                  std::string::npos);
        ASSERT_TRUE(os::run_with_stack(stack, [&] { EXPECT_TRUE(f.uninstall()); }));
        EXPECT_EQ(f.read(kEditor), text);
    }
}
