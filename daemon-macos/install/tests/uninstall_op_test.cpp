// Uninstall, retire and the operation report on fixture roots.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon-macos/install/removal.hpp"
#include "install_fixture.hpp"
#include "testing/children.hpp"
#include "testing/eventually.hpp"
#include "testing/ports.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

// Paths here are written as they are on a Mac; the tests pass them through `f.at`, `f.write` or
// `f.has`, so they land below the fixture's root and not on the real disk.
const std::string kMarkedVersion = "/Users/u/.local/share/claude/versions/2.0.14";
// The literal is split after `\x7f` because a hex escape takes as many hex digits as follow it:
// joined, the E of ELF would be read as part of the escape.
const std::string kSigned = "\x7f" "ELF..FIXTURE_ANTHROPIC_SIGNED..";
// The closing step text names every kind of piece whether or not this run found it, so a second
// uninstall with nothing left ends with the same words.
const std::string kRemoved =
    "Brenmoor removed: daemon, marks, editor settings, Desktop policy, managed fragment, wrap tools, PF anchor, "
    "group, state";

// The lines added to commands.log since `before`.
std::string commands_since(const InstallFixture& f, const std::string& before) {
    // Relies on commands.log only growing: `before` must be an earlier reading of the same
    // fixture's log, since `substr` throws when the start lies past the end.
    return f.store_text("commands.log").substr(before.size());
}

}  // namespace

// Compares whole step lists, command text and remaining files, so an extra, missing or reordered
// action fails the test, not just a missing result.
TEST(Uninstall, TakesEverythingAwayAndRunsAgain) {
    InstallFixture f;
    f.write(kMarkedVersion, kSigned);
    fs::create_directories(f.at("/Users/u/Library/Application Support/Code"));
    ASSERT_TRUE(f.install());
    (void)f.sys().take_steps();
    // Read after the install, so the comparisons below see the uninstall's commands alone. The
    // steps are drained just above for the same reason: undrained, the install's would head the
    // report.
    const std::string log = f.store_text("commands.log");

    const OpReport r = f.report("uninstall", f.uninstall());
    EXPECT_EQ(r.status, "PASS");
    EXPECT_EQ(r.port, 47738);
    EXPECT_EQ(r.gid, 701u);
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(r.steps, (std::vector<std::string>{
                           "restored the original group of 1 Claude executable(s)",
                           "managed fragment /Library/Application Support/ClaudeCode/managed-settings.d/"
                           "zz-brenmoor.json: this package's keys removed",
                           "/etc/pf.conf: block com.brenmoor removed",
                           kRemoved,
                       }));
    // The order matters: the job is unloaded first, then the anchor is flushed, and the group is
    // deleted last, after the loaded rules that refer to its gid are gone.
    EXPECT_EQ(commands_since(f, log),
              "/bin/launchctl bootout system/app.brenmoor.daemon\n"
              "/sbin/pfctl -a com.brenmoor -F all\n"
              "/usr/sbin/dseditgroup -o delete vastel_0d6e4079\n");
    EXPECT_FALSE(fs::exists(f.store("groups/vastel_0d6e4079")));
    EXPECT_FALSE(fs::exists(f.store("launchd/app.brenmoor.daemon")));
    EXPECT_FALSE(fs::exists(f.store("pf-loaded/com.brenmoor")));
    EXPECT_FALSE(f.has(kMainState));
    EXPECT_FALSE(f.has("/usr/local/libexec/brenmoor"));
    // 02000 is the set-group-ID bit. A mode of 02755 would leave 02000 here and fail; 0755 gives
    // 0.
    EXPECT_EQ(mode_of(f.at(kMarkedVersion)) & 02000u, 0u);
    std::vector<std::string> left = f.files_below();
    // What was there before the install, and pf.conf without its block.
    EXPECT_EQ(left, (std::vector<std::string>{"/Users/u/.local/share/claude/versions/2.0.14",
                                              "/Users/u/Library/Application Support/Code/User/settings.json",
                                              "/etc/pf.conf"}));
    // The file itself stays, with empty content; removal cuts the block out and does not delete
    // pf.conf.
    EXPECT_EQ(f.read("/etc/pf.conf"), "");
    EXPECT_EQ(f.read("/Users/u/Library/Application Support/Code/User/settings.json").find("dormit"),
              std::string::npos);

    // Nothing left to take: the same operation passes again, without a gid.
    (void)f.sys().take_steps();
    const std::string log2 = f.store_text("commands.log");
    const OpReport again = f.report("uninstall", f.uninstall());
    EXPECT_EQ(again.status, "PASS");
    // The gid is absent because the group no longer exists, while the port is still reported
    // although the receipt is gone.
    EXPECT_EQ(again.gid, std::nullopt);
    EXPECT_EQ(again.port, 47738);
    EXPECT_EQ(again.steps, std::vector<std::string>{kRemoved});
    // The unload and the flush are issued even with nothing to take, so neither may fail the run
    // when its target is missing. No group deletion appears because there is no group.
    EXPECT_EQ(commands_since(f, log2),
              "/bin/launchctl bootout system/app.brenmoor.daemon\n/sbin/pfctl -a com.brenmoor -F all\n");
    EXPECT_EQ(f.files_below(), left);
}

// Passing true means the uninstall runs within the job it is removing. Unloading that job would
// stop the process before the later steps, so launchctl must not be called, yet the plist and the
// state still go.
TEST(Uninstall, InsideTheDaemonTheJobStaysLoaded) {
    InstallFixture f;
    ASSERT_TRUE(f.install());
    const std::string log = f.store_text("commands.log");
    ASSERT_TRUE(f.uninstall(true));
    EXPECT_EQ(commands_since(f, log).find("launchctl"), std::string::npos);
    EXPECT_FALSE(f.has("/Library/LaunchDaemons/app.brenmoor.daemon.plist"));
    EXPECT_FALSE(f.has(kMainState));
}

// No install runs here. The executable carries a set-group-ID bit and a recorded gid of 701, but
// with neither receipt nor group to tie them to this package, uninstall must pass and leave both
// as they are.
TEST(Uninstall, WithoutReceiptOrGroupMarksStay) {
    InstallFixture f;
    f.write(kMarkedVersion, kSigned);
    ::chmod(f.at(kMarkedVersion).c_str(), 02755);
    f.write(kMarkedVersion + ".vastel-fixture-gid", "701");
    const OpReport r = f.report("uninstall", f.uninstall());
    EXPECT_EQ(r.status, "PASS");
    EXPECT_EQ(r.gid, std::nullopt);
    EXPECT_EQ(r.port, 47738);
    EXPECT_EQ(mode_of(f.at(kMarkedVersion)), 02755u);
    EXPECT_EQ(f.read(kMarkedVersion + ".vastel-fixture-gid"), "701");
}

TEST(Uninstall, RemovesTheFragmentWrittenWithAnotherApiBase) {
    InstallFixture f;
    f.options.api_base = "https://gateway.example";
    ASSERT_TRUE(f.install());
    const std::string fragment = "/Library/Application Support/ClaudeCode/managed-settings.d/zz-brenmoor.json";
    // Checked before the uninstall, so that the absence afterwards proves a removal and not a
    // fragment that was never written.
    ASSERT_TRUE(f.has(fragment));
    ASSERT_TRUE(f.uninstall());
    EXPECT_FALSE(f.has(fragment));
}

TEST(Uninstall, AFailedStepStopsAndKeepsTheReceipt) {
    InstallFixture f;
    ASSERT_TRUE(f.install());
    // An anchor file that cannot be removed as a file.
    fs::remove(f.at("/etc/pf.anchors/com.brenmoor"));
    // The child `x` makes the directory non-empty, so a plain remove of the anchor path fails even
    // where an empty directory could be deleted.
    fs::create_directories(f.at("/etc/pf.anchors/com.brenmoor/x"));
    const OpReport r = f.report("uninstall", f.uninstall());
    EXPECT_EQ(r.status, "FAIL");
    EXPECT_TRUE(f.has(kMainState + "/install.json"));
    // The group deletion comes after the anchor file, so the stop leaves the group in place along
    // with the receipt, and a later run still has both to work from.
    EXPECT_TRUE(fs::exists(f.store("groups/vastel_0d6e4079")));
    EXPECT_FALSE(r.steps.empty());  // the install's
}

// A daemon killed after any step of its own uninstall: until the last steps
// the receipt stays, which the app sees, so its fallback (the command line)
// runs and leaves what a whole uninstall leaves; the job's files stay until
// just before the receipt goes, so the job starts the daemon again.
TEST(Uninstall, StoppedAfterAnyStepTheNextAttemptFindsAndFinishesIt) {
    // Every fixture, the reference one and each round's, is prepared by this one function, so
    // their file lists can be compared directly. It returns void, as ASSERT_TRUE requires of the
    // function it is used in.
    auto installed = [](InstallFixture& f) {
        f.write(kMarkedVersion, kSigned);
        fs::create_directories(f.at("/Users/u/Library/Application Support/Code"));
        ASSERT_TRUE(f.install());
        // Puts a nested file beside the receipt, so the state folder has to be removed as a tree.
        f.write(kMainState + "/secrets/proxy.json", "{}");
    };
    // The reference is one uninterrupted uninstall in daemon mode; `want` is the file list that
    // each interrupted run must reach in the end.
    InstallFixture whole;
    installed(whole);
    ASSERT_TRUE(whole.uninstall(true));
    const std::vector<std::string> want = whole.files_below();

    const auto steps = install::removal_steps({true});
    // Looks positions up by name, so steps may be added or moved without changing the test. An
    // unknown name gives `steps.size()`, which for the job files fails the order check below.
    auto index_of = [&](std::string_view name) {
        return static_cast<std::size_t>(std::find_if(steps.begin(), steps.end(), [&](auto& s) { return s.name == name; }) -
                                        steps.begin());
    };
    const std::size_t job_files = index_of("job files"), state = index_of("state");
    ASSERT_LT(job_files, state);
    // `done` counts completed steps, from none up to and including all of them, so a list of n
    // steps gives n + 1 rounds, each on a fresh fixture.
    for (std::size_t done = 0; done <= steps.size(); ++done) {
        SCOPED_TRACE(done == 0 ? std::string("before the first step") : "after " + std::string(steps[done - 1].name));
        InstallFixture f;
        installed(f);
        install::Removal daemon(f.sys(), f.layout(), {true});
        ASSERT_TRUE(install::remove_install(daemon, done));
        // The step at index i has run once `done` is greater than i. Were "state" at index 9, the
        // receipt would still be there at `done` 9 (steps 0 to 8 ran) and gone at 10.
        EXPECT_EQ(f.has(kMainState + "/install.json"), done <= state);
        EXPECT_EQ(f.has("/Library/LaunchDaemons/app.brenmoor.daemon.plist"), done <= job_files);
        if (done > state) {
            EXPECT_EQ(f.files_below(), want);
        }

        // The second attempt runs as the command line does, without the daemon flag. It has to
        // pass from every stopping point, including the one where nothing but the loaded job
        // remains.
        const OpReport r = f.report("uninstall", f.uninstall());
        EXPECT_EQ(r.status, "PASS") << r.serialize();
        EXPECT_EQ(f.files_below(), want);
        EXPECT_FALSE(fs::exists(f.store("groups/vastel_0d6e4079")));
        EXPECT_FALSE(fs::exists(f.store("pf-loaded/com.brenmoor")));
        // Checked only after the second attempt: a removal inside the daemon leaves the job
        // loaded, and the command line's run is what unloads it.
        EXPECT_FALSE(fs::exists(f.store("launchd/app.brenmoor.daemon")));
    }
}

// A step that fails inside the daemon (a managed-settings folder it cannot
// write) ends the uninstall with that step's code, before the job's files
// and the receipt go: the daemon stays installed and is started again.
TEST(Uninstall, AFailedStepInTheDaemonKeepsItsJobAndReceipt) {
    InstallFixture f;
    ASSERT_TRUE(f.install());
    const std::string fragment = "/Library/Application Support/ClaudeCode/managed-settings.d/zz-brenmoor.json";
    fs::remove(f.at(fragment));
    // A non-empty directory now stands where the fragment file belongs, so the step that edits the
    // fragment cannot treat it as a file.
    fs::create_directories(f.at(fragment + "/x"));
    const OpReport r = f.report("uninstall", f.uninstall(true));
    EXPECT_EQ(r.status, "FAIL");
    EXPECT_EQ(r.error_code, "CODE_MANAGED_FILE_UNSAFE") << r.serialize();
    for (const char* left : {"/Library/LaunchDaemons/app.brenmoor.daemon.plist", "/etc/pf.anchors/com.brenmoor",
                             "/Library/Application Support/Brenmoor/main/install.json"})
        EXPECT_TRUE(f.has(left)) << left;
    // The fragment's step comes before the PF and group steps, so the pf.conf block, the loaded
    // rules and the group must all be untouched after the failure.
    EXPECT_NE(f.read("/etc/pf.conf").find("# BEGIN com.brenmoor"), std::string::npos);
    EXPECT_TRUE(fs::exists(f.store("groups/vastel_0d6e4079")));
    EXPECT_TRUE(fs::exists(f.store("pf-loaded/com.brenmoor")));

    // With the obstacle gone, the command line's uninstall completes from the half-finished state,
    // which shows the failure left nothing that blocks a retry.
    fs::remove_all(f.at(fragment));
    EXPECT_EQ(f.report("uninstall", f.uninstall()).status, "PASS");
    EXPECT_FALSE(f.has(kMainState));
}

// A removal that reports success but leaves its piece (the group deletion,
// which ignores the tool's answer) is caught before the receipt goes.
TEST(Uninstall, WhatIsStillThereIsSaidAndTheReceiptKept) {
    InstallFixture f;
    ASSERT_TRUE(f.install());
    const auto steps = install::removal_steps({true});
    const auto check = std::find_if(steps.begin(), steps.end(), [](auto& s) { return s.name == "check"; });
    ASSERT_NE(check, steps.end());
    install::Removal daemon(f.sys(), f.layout(), {true});
    // The index of "check" doubles as the number of steps before it, so this runs everything up to
    // the check but not the check itself.
    ASSERT_TRUE(install::remove_install(daemon, static_cast<std::size_t>(check - steps.begin())));
    // Puts back two pieces whose steps have already run and reported success, as if those removals
    // had had no effect.
    f.set_store("groups/vastel_0d6e4079", "701");
    f.set_store("pf-loaded/com.brenmoor", "block drop out quick all group 701\n");
    const auto checked = check->run(daemon);
    ASSERT_FALSE(checked);
    // The check gathers every leftover into one detail text, and does not stop at the first it
    // finds.
    EXPECT_EQ(checked.error(), Fail("UNINSTALL_INCOMPLETE", "left: pf rules, install group"));
    EXPECT_TRUE(f.has(kMainState + "/install.json"));
    // The job's files are still there too, so the check has to stay ahead of both the "job files"
    // and "state" steps.
    EXPECT_TRUE(f.has("/Library/LaunchDaemons/app.brenmoor.daemon.plist"));
}

// The engine a daemon killed during its uninstall left running holds the
// port with nobody to stop it: the command line's uninstall stops it by its
// record and command line.
TEST(Uninstall, TheCommandLineStopsAnEngineAKilledDaemonLeft) {
    InstallFixture f;
    ASSERT_TRUE(f.install());
    const fs::path state = f.at(kMainState);
    // The doubled braces give each list one object inside an array. A free port is taken so the
    // engine can listen beside whatever else runs on the machine.
    const std::string config = nlohmann::json{
        {"inbounds", {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", free_port()}}}},
        {"outbounds", {{{"type", "direct"}, {"tag", "out"}}}}}.dump();
    // The configuration goes in on standard input, and `-D` puts this install's state folder on
    // the engine's command line.
    Child engine({VORLO_SING_BOX, "run", "-c", "stdin", "--disable-color", "-D", state.string()}, {}, config);
    spit(state / "engine.pid", std::to_string(engine.pid()) + "\n");
    const OpReport r = f.report("uninstall", f.uninstall(false, fs::path(VORLO_SING_BOX)));
    EXPECT_EQ(r.status, "PASS") << r.serialize();
    // Waits for the exit instead of testing once, since the process may take a moment to end after
    // being told to.
    EXPECT_TRUE(eventually([&] { return !engine.running(); }));
    EXPECT_NE(std::find(r.steps.begin(), r.steps.end(),
                        "stopped the engine a daemon left running (pid " + std::to_string(engine.pid()) + ")"),
              r.steps.end())
        << r.serialize();
}

// The fixture is built with true for a dry run: the same `install` call then reports PLAN and
// lists its commands as steps. The gid of 701 is the one the group would get, as nothing is
// created.
TEST(Plan, DryRunOnAnEmptyRootChangesNothing) {
    InstallFixture f(true);
    const OpReport r = f.report("plan", f.install());
    EXPECT_EQ(r.status, "PLAN") << r.serialize();
    EXPECT_TRUE(r.dry_run);
    EXPECT_EQ(r.port, 47738);
    EXPECT_EQ(r.gid, 701u);
    auto has_step = [&](const std::string& s) { return std::find(r.steps.begin(), r.steps.end(), s) != r.steps.end(); };
    EXPECT_TRUE(has_step("run /usr/sbin/dseditgroup -o create -r \"Brenmoor main\" vastel_0d6e4079"));
    EXPECT_TRUE(has_step("run /sbin/pfctl -nf - (parse check)"));
    EXPECT_EQ(r.steps.back(),
              "Brenmoor fence installed: group vastel_0d6e4079 (701), anchor com.brenmoor, engine port "
              "127.0.0.1:47738 / [::1]:47738");
    EXPECT_TRUE(fs::is_empty(f.root()));
}

// Runs all four flag combinations against a root holding both an older anchor and another id's
// file, so each flag is shown to take its own piece and leave the other.
TEST(Retire, RemovesWhatTheFlagsNameWithWarnings) {
    const std::string v5 = "/etc/pf.anchors/com.harrowvane.US1-VL-20261030-01";
    const std::string other = "/usr/local/libexec/brenmoor/other/dormit";
    struct Case {
        bool v5, others;
        // Each warning is a code, a colon and what was retired: the anchor name after
        // "com.harrowvane.", or the id's folder name. With both flags the `v5` warning comes
        // first.
        std::vector<std::string> warnings;
        bool v5_left, other_left;
    } cases[] = {
        {false, false, {}, true, true},
        {true, false, {"V5_RETIRED:US1-VL-20261030-01"}, false, true},
        {false, true, {"VASTEL_ID_RETIRED:other"}, true, false},
        {true, true, {"V5_RETIRED:US1-VL-20261030-01", "VASTEL_ID_RETIRED:other"}, false, false},
    };
    for (const auto& c : cases) {
        // The trace prints the flags as two digits, so "10" means `v5` without `others`.
        SCOPED_TRACE(std::to_string(c.v5) + std::to_string(c.others));
        InstallFixture f;
        f.write(v5, "x");
        f.write(other, "x");
        const OpReport r = f.report("retire", f.retire(c.v5, c.others));
        EXPECT_EQ(r.status, "PASS");
        EXPECT_EQ(r.warnings, c.warnings);
        EXPECT_EQ(r.port, std::nullopt);
        EXPECT_EQ(r.gid, std::nullopt);
        EXPECT_EQ(f.has(v5), c.v5_left);
        EXPECT_EQ(f.has(other), c.other_left);
        if (!c.v5 && !c.others) {
            EXPECT_TRUE(r.steps.empty());
        }
    }
}

// The port move to 47739 is recorded before the API base is refused, so the step survives in the
// report while port and gid read null. The empty detail is a string here; null stands for no
// failure.
TEST(OpReport, FailureKeepsStepsAndDropsOutcome) {
    InstallFixture f;
    f.options.api_base = "http://x";
    f.set_store("port-taken-47738");
    const OpReport r = f.report("install", f.install());
    EXPECT_EQ(r.serialize(),
              R"({"status":"FAIL","op":"install","id":"main","error_code":"API_BASE_INVALID","detail":"",)"
              R"("port":null,"gid":null,"dry_run":false,)"
              R"("steps":["port 47738 is held by another program: Brenmoor uses 127.0.0.1:47739"],)"
              R"("warnings":[],"unfenced":[],"secrets_printed":false})");
}

TEST(OpReport, UnfencedAndBadTextsSerialize) {
    OpReport r;
    r.status = "PASS";
    r.op = "install";
    r.id = "main";
    r.port = 47738;
    r.gid = 701;
    // The byte 0xFF never occurs in valid UTF-8. Serializing must not throw on it but replace it
    // with U+FFFD, the bytes EF BF BD expected below.
    r.steps = {"a\xff"};
    r.warnings = {"CLAUDE_UNFENCED"};
    r.unfenced = {{42, "claude", "2026-01-01T08:00:00+08:00"}};
    // The expected text leaves the raw string for those three bytes, because escapes are not
    // processed inside a raw literal.
    EXPECT_EQ(r.serialize(),
              R"({"status":"PASS","op":"install","id":"main","error_code":null,"detail":null,"port":47738,)"
              R"("gid":701,"dry_run":false,"steps":["a)"
              "\xef\xbf\xbd"
              R"("],"warnings":["CLAUDE_UNFENCED"],)"
              R"("unfenced":[{"pid":42,"name":"claude","since":"2026-01-01T08:00:00+08:00"}],)"
              R"("secrets_printed":false})");
}
