// "health.run" and "health.fix" on a fixture root.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "health_test_util.hpp"
#include "testing/files.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CoreRig;
using testing::slurp;
using testing::spit;

using testing::answer_of;
using testing::D1;
using testing::D2;
using testing::exe;
using testing::kClaude;
using testing::kCredentials;
using testing::kGid;

// The fixture keeps an executable's group as text in a file beside it, so the group is read from
// there and not from the file's real owner data.
std::string side_group(const CoreRig& rig, const std::string& path) {
    return slurp(rig.fs(path).string() + ".vastel-fixture-gid");
}

TEST(HealthRun, AnyLevelRunsAndTextsFollowTheLanguage) {
    CoreRig rig;
    // Two known levels, an unknown word, a number and null; the loop turns null into a request
    // without the key. None of them may make the command fail.
    const nlohmann::json levels[] = {"quick", "full", "deep", 3, nullptr};
    for (const auto& level : levels) {
        nlohmann::json args = {{"lang", "en"}};
        if (!level.is_null()) args["level"] = level;
        auto r = rig.core->cmd_health_run(args);
        ASSERT_TRUE(r) << answer_of(r);
        EXPECT_EQ((*r)["rows"].size(), 5u) << level;
        EXPECT_EQ((*r)["rows"][0]["id"], "entries");
    }
    auto en = rig.core->cmd_health_run({{"lang", "en"}});
    // Without a language the titles differ from the English ones, so English has to be asked for.
    auto zh = rig.core->cmd_health_run(nlohmann::json::object());
    ASSERT_TRUE(en && zh);
    EXPECT_NE((*en)["rows"][0]["title"], (*zh)["rows"][0]["title"]);
    EXPECT_EQ((*en)["rows"][0]["title"], "Is every Claude isolated?");
    // Nothing is reported beyond the answer.
    EXPECT_EQ(rig.log_text(), "");
}

// Changes the same executable between two calls on one core; the entries row must follow the
// change.
TEST(HealthRun, EveryCallObservesAfresh) {
    CoreRig rig;
    rig.core->set_receipt(testing::core_receipt(kGid));
    exe(rig, kClaude, 0755);
    auto first = rig.core->cmd_health_run({{"lang", "en"}});
    // The signature goes: a cached answer would not see it.
    exe(rig, kClaude, 0755, {}, "unsigned");
    auto second = rig.core->cmd_health_run({{"lang", "en"}});
    ASSERT_TRUE(first && second);
    EXPECT_NE((*first)["rows"][0], (*second)["rows"][0]);
}

// Each case prepares a fresh rig, sends one repair request and compares the reply, the log and
// what is on disk. An unknown item is refused as a command error. A known row with nothing to
// repair is answered normally, with ok false and NOT_IMPLEMENTED.
TEST(HealthFix, Answers) {
    const std::string none = R"({"error_code":"NOT_IMPLEMENTED","ok":false})";
    const std::string done = R"({"error_code":null,"ok":true})";
    // The reply carries this one code for the failed repairs in the table; what went wrong in
    // detail stands only in the log line.
    const std::string failed = R"({"error_code":"DAEMON_NOT_RUNNING","ok":false})";
    struct Case {
        const char* what;
        std::function<void(CoreRig&)> setup;
        nlohmann::json args;
        std::string want;
        std::string log_line;  // empty: nothing logged, and no state event
        std::function<void(const CoreRig&)> check;
    };
    auto installed = [](CoreRig& rig) { rig.core->set_receipt(testing::core_receipt(kGid)); };
    auto nothing = [](CoreRig&) {};
    auto no_check = [](const CoreRig&) {};
    const Case cases[] = {
        {"no item_id", nothing, nlohmann::json::object(), "NOT_IMPLEMENTED ITEM_ID_INVALID", "", no_check},
        {"an unknown row", nothing, {{"item_id", "dns"}}, "NOT_IMPLEMENTED ITEM_ID_INVALID", "", no_check},
        {"a row id that is no text", nothing, {{"item_id", 2}}, "NOT_IMPLEMENTED ITEM_ID_INVALID", "", no_check},
        {"exit_and_dns never carries a repair",
         [](CoreRig& rig) { rig.core->exit_record.kind = ExitKind::Key; }, {{"item_id", "exit_and_dns"}}, none, "",
         no_check},
        {"coexistence never carries a repair", installed, {{"item_id", "coexistence"}, {"detail", "abc"}}, none, "",
         no_check},
        {"entries all marked and official",
         [&](CoreRig& rig) {
             installed(rig);
             // Both marks are already in place, the group and the setgid bit, so there is nothing
             // to do and no fence file may appear.
             exe(rig, kClaude, 02755, kGid);
         },
         {{"item_id", "entries"}}, none, "",
         [](const CoreRig& rig) { EXPECT_FALSE(fs::exists(rig.fs(rig.core->layout.fence_file()))); }},
        {"an unmarked signed executable while protection is on",
         [&](CoreRig& rig) {
             installed(rig);
             exe(rig, kClaude, 0755);
         },
         {{"item_id", "entries"}, {"lang", "en"}}, done, "health.fix entries: done",
         [](const CoreRig& rig) {
             // The repair sets the group as well as the setgid bit; the fence file below shows
             // that the rules were put in place too.
             EXPECT_EQ(side_group(rig, kClaude), "7777");
             EXPECT_EQ(testing::mode_of(rig.fs(kClaude)), 02755u);
             EXPECT_TRUE(fs::exists(rig.fs("/etc/pf.anchors/com.brenmoor")));
             // The steps of the repair reach the log.
             EXPECT_NE(rig.log_text().find("step: "), std::string::npos);
         }},
        {"an unofficial install without a receipt",
         [](CoreRig& rig) { exe(rig, kClaude, 0755, {}, "unsigned"); }, {{"item_id", "entries"}},
         "PERMISSION_DENIED NOT_INSTALLED", "", no_check},
        {"an unofficial install with one is re-fenced, protection untouched",
         [&](CoreRig& rig) {
             installed(rig);
             // Protection is off, yet the repair still writes the fence file. The switch itself
             // must stay as the user left it.
             rig.core->fence.enabled = false;
             exe(rig, kClaude, 0755, {}, "unsigned");
         },
         {{"item_id", "entries"}}, done, "health.fix entries: done",
         [](const CoreRig& rig) {
             EXPECT_FALSE(rig.core->fence.enabled);
             EXPECT_TRUE(fs::exists(rig.fs(rig.core->layout.fence_file())));
             EXPECT_EQ(testing::mode_of(rig.fs(kClaude)), 0755u);  // an unsigned executable is never marked
         }},
        {"rules missing while protection is on",
         installed, {{"item_id", "fence_and_residue"}}, done, "health.fix fence_and_residue: done",
         [](const CoreRig& rig) {
             // Asks the built state and not just the disk, since the evidence is what clients get
             // to see.
             EXPECT_TRUE(rig.core->build_state(Language::En).evidence.rules_present);
         }},
        {"credentials tightened without a receipt",
         [](CoreRig& rig) {
             // Tightening the mode concerns the user's own file and needs no install, so this case
             // has no receipt and still succeeds.
             spit(rig.fs(kCredentials), "{}");
             ::chmod(rig.fs(kCredentials).c_str(), 0644);
         },
         {{"item_id", "credentials"}}, done, "health.fix credentials: done",
         [](const CoreRig& rig) { EXPECT_EQ(testing::mode_of(rig.fs(kCredentials)), 0600u); }},
        {"credentials already private", [](CoreRig& rig) {
             spit(rig.fs(kCredentials), "{}");
             ::chmod(rig.fs(kCredentials).c_str(), 0600);
         },
         {{"item_id", "credentials"}}, none, "", no_check},
        {"the first of two leftover devices cannot be retired",
         [](CoreRig& rig) {
             // A folder where the anchor file goes cannot be removed as a file.
             spit(rig.fs("/etc/pf.anchors/com.harrowvane." + D1 + "/rules"), "x");
             spit(rig.fs("/Library/LaunchDaemons/com.harrowvane." + D2 + ".plist"), "x");
         },
         {{"item_id", "fence_and_residue"}}, failed, "health.fix fence_and_residue: REMOVE_FAILED: ",
         [](const CoreRig& rig) {
             // The second device is removed although the first one failed: one failure must not
             // end the loop, but it does decide the reply.
             EXPECT_FALSE(fs::exists(rig.fs("/Library/LaunchDaemons/com.harrowvane." + D2 + ".plist")));
             EXPECT_TRUE(fs::exists(rig.fs("/etc/pf.anchors/com.harrowvane." + D1 + "/rules")));
         }},
        {"a fence that fails stops before marking",
         [&](CoreRig& rig) {
             installed(rig);
             exe(rig, kClaude, 0755);
             // This marker makes the fixture's pf refuse the rules.
             spit(rig.root / ".vastel-fixture/pf-apply-fail", "");
         },
         {{"item_id", "entries"}}, failed, "health.fix entries: PF_RULES_NOT_ACTIVE: fixture pf-apply-fail",
         [](const CoreRig& rig) {
             // The mode is untouched and no group file was written: marking comes after the fence,
             // so an executable is not put in the group while the rules are not active.
             EXPECT_EQ(testing::mode_of(rig.fs(kClaude)), 0755u);
             EXPECT_FALSE(fs::exists(rig.fs(kClaude).string() + ".vastel-fixture-gid"));
             // No step is left waiting in the core once the failed repair has answered.
             EXPECT_TRUE(rig.core->sys.steps().empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoreRig rig;
        c.setup(rig);
        // Created before the request, so an event sent while the repair runs is not missed.
        testing::EventReader events(*rig.hub);
        EXPECT_EQ(answer_of(rig.core->handle(Command::HealthFix, c.args, {})), c.want);
        const std::string log = rig.log_text();
        if (c.log_line.empty()) {
            EXPECT_EQ(log, "");
            // Absence can only be shown by waiting, and 200 ms is the price each quiet case pays.
            EXPECT_FALSE(events.next(200ms));
        } else {
            EXPECT_NE(log.find(" " + c.log_line), std::string::npos) << log;
            auto e = events.next();
            // The event is expected after failed repairs as well, since part of the work may have
            // been done by then.
            ASSERT_TRUE(e);
            EXPECT_EQ(e->event, "state.changed");
        }
        c.check(rig);
    }
}

}  // namespace
}  // namespace vorlo
