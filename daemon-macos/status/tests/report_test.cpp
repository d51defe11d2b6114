/*
 * Checks the status report against a fixture root instead of a live Mac. A test sets up the root,
 * changes files on disk or entries in the fixture store (pf, launchd, groups, processes), then
 * calls status::report and compares its verdict, codes and evidence. The report is computed from
 * what is there at the time of the call, so a change must come before the call it should affect.
 * The table tests build a new root per case, which keeps one case's damage out of the next.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/text.hpp"
#include "daemon-macos/status/report.hpp"
#include "installed_root.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

using Codes = std::vector<std::string>;

// The report embeds this object whole, including "running" and "at", so the exact text expected in
// the first test depends on these values too.
constexpr const char* kEngineOk =
    R"({"running": true, "broker_healthy": true, "probe_v4_ok": true, "probe_v6_ok_or_disabled": true, "at": 1767225600})";
const fs::path kFragment = "/Library/Application Support/ClaudeCode/managed-settings.d/zz-brenmoor.json";
// The residue id is the part of the file name between "com.harrowvane." and ".plist", here
// US1-VL-20261030-01. The tests write just "x" into the file, so it is found by its path and not
// by its content.
const std::string kV5Job = "/Library/LaunchDaemons/com.harrowvane.US1-VL-20261030-01.plist";
const std::string kProfile = "/Library/Managed Preferences/com.anthropic.claudecode.plist";
// Holds one key, env, at the top level. That is what separates it from the profile with an empty
// dict, which draws no warning.
const std::string kProfileWithKey =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>env</key><dict>"
    "<key>DISABLE_TELEMETRY</key><string>1</string></dict></dict></plist>\n";

// Replaces the first occurrence only. When `from` is absent the text comes back unchanged and the
// test fails, so a fixture whose wording has moved on cannot turn a case into a silent no-op.
// EXPECT is needed here because gtest's ASSERT macros return without a value and do not compile in
// a function that returns one.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Takes the real system path and maps it into the root. The write goes straight to disk, past the
// code that keeps the installed hashes, so the record still describes the old bytes and the edit
// looks like someone else's.
void edit(const InstalledRoot& r, const fs::path& real, const std::string& from, const std::string& to) {
    spit(r.disk(real), replaced(slurp(r.disk(real)), from, to));
}

}  // namespace

TEST(StatusReport, IntactInstallPassesWithEveryKeyInOrder) {
    InstalledRoot r;
    r.engine_status(kEngineOk);
    const StatusReport rep = status::report(r.sys, r.layout, true, kInstalledNow);
    EXPECT_EQ(rep.status, "PASS");
    EXPECT_EQ(rep.isolation, "ACTIVE");
    EXPECT_EQ(rep.app_protection, "ACTIVE");
    // The all-true baseline: the cases further down each start from this state and take something
    // away from it or add to it.
    EXPECT_EQ(rep.evidence, (Evidence{true, true, true, true, true}));
    EXPECT_EQ(rep.errors, Codes{});
    EXPECT_EQ(rep.warnings, Codes{});

    const std::string group = layout::group_name("main");
    const std::string text = rep.to_text();
    // Compares the whole text, so adding, renaming or moving a member fails here. The report's own
    // members keep a fixed order, while the engine object comes out with sorted keys: "at" is
    // first although kEngineOk begins with "running".
    EXPECT_EQ(text, R"({"status":"PASS","id":"main","port":47738,"group":")" + group +
                        R"(","gid":701,"isolation":"ACTIVE","app_protection":"ACTIVE",)"
                        R"("evidence":{"rules_present":true,"broker_healthy":true,"all_pids_identified":true,)"
                        R"("probe_v4_ok":true,"probe_v6_ok_or_disabled":true},"unfenced":[],)"
                        R"("engine":{"at":1767225600,"broker_healthy":true,"probe_v4_ok":true,)"
                        R"("probe_v6_ok_or_disabled":true,"running":true},"v5_residue":[],"warnings":[],"errors":[]})");

    // The generic form carries the same members, written with sorted keys.
    const std::string sorted = rep.to_value().dump();
    // The 19 characters are the opening brace, the quoted 14-letter key, the colon and the value's
    // opening quote. In sorted order app_protection replaces status as the first member.
    EXPECT_EQ(sorted.substr(0, 19), R"({"app_protection":")");
    EXPECT_LT(sorted.find(R"("errors")"), sorted.find(R"("evidence")"));
    EXPECT_LT(sorted.find(R"("v5_residue")"), sorted.find(R"("warnings")"));
    // JSON objects compare equal whatever their key order, so this proves that both forms agree in
    // members and values after the order has been checked separately.
    EXPECT_EQ(nlohmann::json::parse(text), rep.to_value());
}

// Pins how findings combine into the status. Any error gives FAIL. Without errors, isolation other
// than ACTIVE, a failed or missing engine probe, or an unfenced Claude gives PARTIAL. The other
// warnings, and app protection that is pending or not running, leave PASS.
TEST(StatusReport, OneChangeAtATime) {
    struct Case {
        const char* name;
        // Returns void, which lets a change use ASSERT macros.
        std::function<void(InstalledRoot&)> change;
        std::string status;
        std::string isolation;
        std::string app;
        Codes errors;
        // Members with defaults come last so that most rows can leave them out. A row that sets
        // verify must still spell out the warnings, if only as {}.
        Codes warnings = {};
        // Passed as the report's third argument. With false, the "plain form" rows, a wrong helper
        // mode and a missing fragment go unreported, but an altered anchor file is still an error,
        // as the first row shows.
        bool verify = true;
    };
    const Case cases[] = {
        {"a rule line added to the anchor file",
         [](InstalledRoot& r) { spit(r.disk(kAnchorFile), slurp(r.disk(kAnchorFile)) + "pass out quick all\n"); },
         "FAIL", "RULES_NOT_ACTIVE", "ACTIVE", {"ANCHOR_FILE_CHANGED"}, {}, false},
        {"only a port list edited",
         [](InstalledRoot& r) { edit(r, kAnchorFile, "3128, ", ""); },
         "PASS", "ACTIVE", "ACTIVE", {}},
        {"pf turned off",
         [](InstalledRoot& r) { store_of(r).clear("pf-enabled"); },
         "PARTIAL", "RULES_NOT_ACTIVE", "ACTIVE", {}},
        {"the pf.conf block removed",
         [](InstalledRoot& r) { spit(r.disk("/etc/pf.conf"), "scrub-anchor \"com.apple/*\"\n"); },
         "FAIL", "RULES_NOT_ACTIVE", "ACTIVE", {"PF_CONF_BLOCK_MISSING"}},
        {"the main ruleset no longer references the anchor",
         [](InstalledRoot& r) { store_of(r).set("pf-main-missing-anchor", ""); },
         "PARTIAL", "RULES_NOT_ACTIVE", "ACTIVE", {}},
        {"the anchor's rules unloaded",
         [](InstalledRoot& r) { store_of(r).clear("pf-loaded/com.brenmoor"); },
         "PARTIAL", "RULES_NOT_ACTIVE", "ACTIVE", {}},
        {"other rules loaded in the anchor",
         [](InstalledRoot& r) { store_of(r).set("pf-loaded/com.brenmoor", "pass out quick all\n"); },
         "PARTIAL", "RULES_NOT_ACTIVE", "ACTIVE", {}},
        {"the anchor file removed",
         [](InstalledRoot& r) { fs::remove(r.disk(kAnchorFile)); },
         "PARTIAL", "NOT_INSTALLED", "ACTIVE", {}},
        {"dormit at 0755",
         [](InstalledRoot& r) { ::chmod(r.disk(r.layout.dormit()).c_str(), 0755); },
         "FAIL", "ACTIVE", "ACTIVE", {"HELPER_MODE_WRONG"}},
        {"dormit at 0755, plain form",
         [](InstalledRoot& r) { ::chmod(r.disk(r.layout.dormit()).c_str(), 0755); },
         "PASS", "ACTIVE", "ACTIVE", {}, {}, false},
        {"sarkel rewritten",
         [](InstalledRoot& r) { spit(r.disk(r.layout.libexec_dir() / "sarkel"), "#!/bin/sh\nexit 0\n"); },
         "FAIL", "ACTIVE", "ACTIVE", {"HELPER_HASH_MISMATCH"}},
        {"the fragment's proxy edited",
         [](InstalledRoot& r) { edit(r, kFragment, "http://127.0.0.1:47738", "http://127.0.0.1:8080"); },
         "FAIL", "ACTIVE", "ACTIVE", {"CODE_MANAGED_CONCURRENT_MODIFICATION", "CODE_MANAGED_POLICY_NOT_EFFECTIVE"}},
        {"the fragment's record removed",
         [](InstalledRoot& r) { fs::remove(r.disk(kMainState + "/code-managed.installed.sha256")); },
         "FAIL", "ACTIVE", "ACTIVE", {"CODE_MANAGED_CONCURRENT_MODIFICATION"}},
        {"the fragment's record with white space around it",
         [](InstalledRoot& r) {
             const fs::path rec = kMainState + "/code-managed.installed.sha256";
             // The recorded hash is compared without the white space around it, so a stray newline
             // is no mismatch. A record that is gone altogether is one, as the row before shows.
             spit(r.disk(rec), " \n" + slurp(r.disk(rec)) + "\n");
         },
         "PASS", "ACTIVE", "ACTIVE", {}},
        {"the fragment not JSON",
         [](InstalledRoot& r) { spit(r.disk(kFragment), "{\"env\": "); },
         "FAIL", "ACTIVE", "ACTIVE", {"CODE_MANAGED_CONCURRENT_MODIFICATION", "CODE_MANAGED_FILE_UNSAFE"}},
        {"the fragment removed",
         [](InstalledRoot& r) { fs::remove(r.disk(kFragment)); },
         "FAIL", "ACTIVE", "ACTIVE", {"CODE_MANAGED_POLICY_MISSING"}},
        {"the fragment removed, plain form",
         [](InstalledRoot& r) { fs::remove(r.disk(kFragment)); },
         "PASS", "ACTIVE", "ACTIVE", {}, {}, false},
        {"the job's property list changed",
         [](InstalledRoot& r) { edit(r, Layout::daemon_plist(), "<string>main</string>", "<string>work</string>"); },
         "FAIL", "ACTIVE", "ACTIVE", {"DAEMON_PLIST_CHANGED"}},
        {"the job not loaded",
         [](InstalledRoot& r) { store_of(r).clear("launchd/app.brenmoor.daemon"); },
         "PASS", "ACTIVE", "NOT_RUNNING", {}},
        {"the job's property list removed",
         [](InstalledRoot& r) { fs::remove(r.disk(Layout::daemon_plist())); },
         "FAIL", "ACTIVE", "NOT_INSTALLED", {"DAEMON_PLIST_CHANGED"}},
        {"a signed Claude version not marked yet",
         [](InstalledRoot& r) { r.put("/Users/alice/.local/share/claude/versions/2.0.15", kSignedExe, 0755); },
         "PASS", "ACTIVE", "PENDING_MARK", {}, {"PENDING_MARK"}},
        {"an unsigned file among the versions",
         [](InstalledRoot& r) { r.put("/Users/alice/.local/share/claude/versions/notes.txt", "text", 0644); },
         "PASS", "ACTIVE", "ACTIVE", {}},
        {"a marked executable lost its setgid bit",
         [](InstalledRoot& r) { ::chmod(r.disk(vorlo::testing::kClaudeVersion).c_str(), 0755); },
         "PASS", "ACTIVE", "PENDING_MARK", {}, {"PENDING_MARK"}},
        {"the Desktop policy changed after install",
         [](InstalledRoot& r) { edit(r, Layout::desktop_policy(), "</dict>", "<key>extra</key><true/></dict>"); },
         "PASS", "ACTIVE", "ACTIVE", {}, {"DESKTOP_POLICY_CHANGED"}},
        {"the Desktop policy's record removed",
         [](InstalledRoot& r) { fs::remove(r.disk(kMainState + "/desktop-policy.installed.sha256")); },
         "PASS", "ACTIVE", "ACTIVE", {}},
        {"protection off",
         [](InstalledRoot& r) {
             // The recorded choice decides here: isolation reads DISABLED although the installed
             // rules are still in the anchor file and loaded, and that leftover file is not
             // counted as changed.
             r.put(kMainState + "/fence.json", R"({"enabled": false, "engine_pass": true})");
             // With protection off the expected fragment is a different one, so the case has to
             // install it as well. Otherwise the row would end like the next one, with
             // CODE_MANAGED_POLICY_NOT_EFFECTIVE.
             const ManagedValues direct{r.layout.libexec_dir(), std::string(managed::kDefaultApiBase), 47738, true};
             // Goes through write_fragment and not spit because the fragment's record must match
             // the new bytes; a bare write would add CODE_MANAGED_CONCURRENT_MODIFICATION. A
             // failed ASSERT leaves only this lambda, and the loop still runs the report.
             ASSERT_TRUE(managed::write_fragment(r.sys, r.layout, direct).ok());
         },
         "PARTIAL", "DISABLED", "ACTIVE", {}},
        {"protection off, the fragment still sending Claude to the engine",
         [](InstalledRoot& r) {
             // Only the fence record changes. The fragment still matches its own hash, so the
             // single error is about what it says, not about who wrote it.
             r.put(kMainState + "/fence.json", R"({"enabled": false, "engine_pass": true})");
         },
         "FAIL", "DISABLED", "ACTIVE", {"CODE_MANAGED_POLICY_NOT_EFFECTIVE"}},
        {"the deny stage recorded, the pass stage still in the file",
         [](InstalledRoot& r) {
             // The anchor file is judged against the rules that the recorded stage calls for.
             // Changing the record alone therefore makes an untouched file count as changed.
             r.put(kMainState + "/fence.json", R"({"enabled": true, "engine_pass": false})");
         },
         "FAIL", "RULES_NOT_ACTIVE", "ACTIVE", {"ANCHOR_FILE_CHANGED"}},
        {"IPv6 probe false",
         [](InstalledRoot& r) {
             r.engine_status(R"({"broker_healthy": true, "probe_v4_ok": true, "probe_v6_ok_or_disabled": false})");
         },
         "PARTIAL", "ACTIVE", "ACTIVE", {}},
        {"IPv6 probe as the text true",
         [](InstalledRoot& r) {
             // Only the JSON boolean true counts as a passed probe; the string "true" gives the
             // same result as false.
             r.engine_status(R"({"broker_healthy": true, "probe_v4_ok": true, "probe_v6_ok_or_disabled": "true"})");
         },
         "PARTIAL", "ACTIVE", "ACTIVE", {}},
        {"no engine status",
         [](InstalledRoot& r) { fs::remove(r.disk(kMainState + "/engine-status.json")); },
         "PARTIAL", "ACTIVE", "ACTIVE", {}},
        {"an unfenced Claude",
         [](InstalledRoot& r) { set_processes(r, {kUnfencedClaude}); },
         "PARTIAL", "ACTIVE", "ACTIVE", {}, {"CLAUDE_UNFENCED"}},
        {"a fenced Claude",
         [](InstalledRoot& r) { set_processes(r, {kFencedClaude}); },
         "PASS", "ACTIVE", "ACTIVE", {}},
        {"earlier-product residue",
         [](InstalledRoot& r) { r.put(kV5Job, "x"); },
         "PASS", "ACTIVE", "ACTIVE", {}, {"V5_INSTALL_PRESENT"}},
        {"a managed-preferences profile with a key",
         [](InstalledRoot& r) { r.put(kProfile, kProfileWithKey); },
         "PASS", "ACTIVE", "ACTIVE", {}, {"CODE_MANAGED_PROFILE_OVERRIDES"}},
        {"a managed-preferences profile with a key, plain form",
         [](InstalledRoot& r) { r.put(kProfile, kProfileWithKey); },
         "PASS", "ACTIVE", "ACTIVE", {}, {"CODE_MANAGED_PROFILE_OVERRIDES"}, false},
        {"a managed-preferences profile without a key",
         [](InstalledRoot& r) {
             // A profile that exists but sets nothing overrides nothing, so the file's presence
             // alone must not raise the warning.
             r.put(kProfile, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n");
         },
         "PASS", "ACTIVE", "ACTIVE", {}},
        {"several faults: errors sorted, warnings in the order found",
         [](InstalledRoot& r) {
             // The errors must come out in alphabetical order whatever order they were found in:
             // this edit is made before the anchor's, yet DAEMON_PLIST_CHANGED is listed after
             // ANCHOR_FILE_CHANGED.
             edit(r, Layout::daemon_plist(), "<string>main</string>", "<string>work</string>");
             spit(r.disk(kAnchorFile), slurp(r.disk(kAnchorFile)) + "pass out quick all\n");
             ::chmod(r.disk(r.layout.dormit()).c_str(), 0755);
             r.put(kV5Job, "x");
             // Alone this gives PARTIAL; together with the errors above the status is FAIL, so
             // errors outrank it. Its warning stays behind V5_INSTALL_PRESENT, which sorting would
             // have put last.
             set_processes(r, {kUnfencedClaude});
             r.put("/Users/alice/.local/share/claude/versions/2.0.15", kSignedExe, 0755);
         },
         "FAIL", "RULES_NOT_ACTIVE", "PENDING_MARK",
         {"ANCHOR_FILE_CHANGED", "DAEMON_PLIST_CHANGED", "HELPER_MODE_WRONG"},
         {"V5_INSTALL_PRESENT", "CLAUDE_UNFENCED", "PENDING_MARK"}},
    };
    for (const auto& c : cases) {
        InstalledRoot r;
        r.engine_status(kEngineOk);
        // Runs after the engine status is written, so that a case can overwrite or remove that
        // file.
        c.change(r);
        const StatusReport rep = status::report(r.sys, r.layout, c.verify, kInstalledNow);
        // The checks are EXPECT and carry the case name, so one failing row is identified and the
        // remaining rows still run.
        EXPECT_EQ(rep.status, c.status) << c.name;
        EXPECT_EQ(rep.isolation, c.isolation) << c.name;
        EXPECT_EQ(rep.app_protection, c.app) << c.name;
        EXPECT_EQ(rep.errors, c.errors) << c.name;
        EXPECT_EQ(rep.warnings, c.warnings) << c.name;
        // The rules count as present exactly when isolation is ACTIVE; DISABLED, NOT_INSTALLED and
        // RULES_NOT_ACTIVE all mean false.
        EXPECT_EQ(rep.evidence.rules_present, c.isolation == "ACTIVE") << c.name;
        // Port and gid describe the install and must survive every change in the table. The row
        // that edits the fragment's proxy to port 8080 still reports 47738.
        EXPECT_EQ(rep.port, std::optional<std::uint16_t>(47738)) << c.name;
        EXPECT_EQ(rep.gid, std::optional<std::uint32_t>(701)) << c.name;
    }
}

// The file's content is passed on as parsed, whatever its shape, while the evidence is read from
// it strictly. Text that does not parse is treated like a missing file.
TEST(StatusReport, EngineStatusEmbeddedWhole) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        // nlohmann::json turns a braced list of pairs that each start with a string into an
        // object, so {{"broker_healthy", 1}} is an object while the inner {1} is the array [1].
        nlohmann::json engine;  // null for none
        bool healthy;
    } cases[] = {
        {"absent", std::nullopt, nullptr, false},
        {"not JSON", "{\"broker_healthy\": tr", nullptr, false},
        {"not an object", "[true]", nlohmann::json::array({true}), false},
        {"healthy as 1", R"({"broker_healthy": 1})", {{"broker_healthy", 1}}, false},
        {"healthy", R"({"broker_healthy": true, "extra": {"a": [1]}})",
         {{"broker_healthy", true}, {"extra", {{"a", {1}}}}}, true},
    };
    for (const auto& c : cases) {
        InstalledRoot r;
        if (c.file) r.engine_status(*c.file);
        const StatusReport rep = status::report(r.sys, r.layout, false, kInstalledNow);
        // value_or(nullptr) turns an empty optional into JSON null, which lets the absent and
        // unparsable rows share one comparison with the others.
        EXPECT_EQ(rep.engine.value_or(nullptr), c.engine) << c.name;
        EXPECT_EQ(rep.to_value()["engine"], c.engine) << c.name;
        // The number 1 is not accepted as true, and an array has no member to read, so both count
        // as unhealthy.
        EXPECT_EQ(rep.evidence.broker_healthy, c.healthy) << c.name;
        // Holds for the healthy row too: its file has no probe results, and missing ones count as
        // not passed.
        EXPECT_EQ(rep.status, "PARTIAL") << c.name;
    }
}

TEST(StatusReport, CustomApiBaseRecordedAtInstallPasses) {
    // The install writes this address into the fragment and also records it, and the report needs
    // both to agree.
    InstalledRoot r("https://llm.example.com");
    r.engine_status(kEngineOk);
    const StatusReport rep = status::report(r.sys, r.layout, true, kInstalledNow);
    EXPECT_EQ(rep.status, "PASS");
    EXPECT_EQ(rep.errors, Codes{});

    // Without the record the default is expected, which the fragment lacks.
    fs::remove(r.disk(kMainState + "/code-managed.api-base"));
    // The fragment itself is untouched and still matches its hash, so the changed expectation
    // shows up as this one error.
    EXPECT_EQ(status::report(r.sys, r.layout, true, kInstalledNow).errors, Codes{"CODE_MANAGED_POLICY_NOT_EFFECTIVE"});
}

// Builds the root by hand, without an install, to show that leftovers and running processes are
// still reported when there is no receipt.
TEST(StatusReport, NotInstalled) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    FixtureStore st(t.path(), true);
    write_ps_fixture(t / kFixtureStoreDir, {kUnfencedClaude});
    spit(s.fs(kV5Job), "x");
    // An engine status file without a receipt is not looked at.
    spit(s.fs(kMainState + "/engine-status.json"), kEngineOk);

    // Even with verify on, no errors may appear: without an install there is nothing for the files
    // to differ from.
    StatusReport rep = status::report(s, layout_of(), true, kInstalledNow);
    EXPECT_EQ(rep.status, "NOT_INSTALLED");
    EXPECT_EQ(rep.isolation, "NOT_INSTALLED");
    EXPECT_EQ(rep.app_protection, "NOT_INSTALLED");
    EXPECT_EQ(rep.port, std::nullopt);
    EXPECT_EQ(rep.gid, std::nullopt);
    EXPECT_EQ(rep.engine, std::nullopt);
    EXPECT_EQ(rep.evidence, Evidence{});
    // Residue is searched for independently of the install, and the id is taken from the job's
    // file name.
    EXPECT_EQ(rep.v5_residue, Codes{"US1-VL-20261030-01"});
    EXPECT_EQ(rep.warnings, (Codes{"V5_INSTALL_PRESENT", "CLAUDE_UNFENCED"}));
    EXPECT_EQ(rep.errors, Codes{});
    // ASSERT, because the lines below index element 0 and must not run on an empty list.
    ASSERT_EQ(rep.unfenced.size(), 1u);
    EXPECT_EQ(rep.unfenced[0].pid, 42u);
    EXPECT_EQ(rep.unfenced[0].name, "claude");
    const std::string text = rep.to_text();
    // The key stays in the text with a null value instead of being dropped. The comma in the
    // searched text makes sure that null is the whole value.
    EXPECT_NE(text.find(R"("port":null,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("engine":null,)"), std::string::npos) << text;

    // The group still resolving gives its gid, and a process in it is fenced.
    st.set("groups/" + layout::group_name("main"), "701");
    // Replaces the process table, so the unfenced process from before is gone when the next report
    // reads it.
    write_ps_fixture(t / kFixtureStoreDir, {kFencedClaude});
    rep = status::report(s, layout_of(), false, kInstalledNow);
    EXPECT_EQ(rep.gid, std::optional<std::uint32_t>(701));
    // The old job file is still in place, so its warning remains while CLAUDE_UNFENCED disappears.
    EXPECT_EQ(rep.warnings, Codes{"V5_INSTALL_PRESENT"});
    // This evidence depends on the processes and the group alone, so it can be true with nothing
    // installed.
    EXPECT_TRUE(rep.evidence.all_pids_identified);
}
