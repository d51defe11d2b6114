// "claude.relaunch" on the process table fixture mode plays, and on one
// whose processes never end.
#include <gtest/gtest.h>

#include "core_test_util.hpp"
#include "procs_test_util.hpp"

namespace vorlo {
namespace {

using namespace std::chrono_literals;
using testing::CoreRig;
using testing::slurp;
using testing::spit;

using testing::answer_of;
using testing::kClaude;
using testing::kConfirm;
using testing::kDesktopExe;

// The short grace keeps the wait between TERM and KILL small. Without a table the rig keeps the
// fixture's own processes. The table is shared with the rig, so a test can still read what it
// recorded after the command.
CoreRig quick_rig(std::shared_ptr<procs::ProcessTable> table = nullptr) {
    return CoreRig(testing::core_user(), [table](DaemonOptions& o) {
        o.relaunch_grace = 100ms;
        if (table) o.processes = table;
    });
}

// Every event until a short quiet, as (event, percent or -1).
std::vector<std::pair<std::string, int>> relaunch_events(testing::EventReader& events) {
    std::vector<std::pair<std::string, int>> out;
    // 300 ms without an event counts as the end. The reader has to exist before the command runs,
    // and this is called after the command has returned.
    while (auto e = events.next(300ms)) {
        out.emplace_back(e->event, e->event == "progress" ? e->payload["percent"].get<int>() : -1);
        if (e->event == "progress") {
            EXPECT_EQ(e->payload["op"], "claude.relaunch");
        }
    }
    return out;
}

using Events = std::vector<std::pair<std::string, int>>;
// The same sequence is expected when nothing had to be closed, when everything was and when a
// process stayed: 100 means the run is over, not that it succeeded.
const Events kRun = {{"progress", 10}, {"progress", 70}, {"progress", 100}, {"state.changed", -1}};

TEST(ClaudeRelaunch, Gates) {
    struct Case {
        nlohmann::json args;
        bool installed;
        std::string want;
    };
    // The first case lacks both the confirmation and the receipt and is asked for the
    // confirmation, so that check comes first. The string "yes" does not count as a confirmation
    // even when installed; it has to be the value true.
    const Case cases[] = {
        {nlohmann::json::object(), false, "PERMISSION_DENIED CONFIRM_REQUIRED"},
        {{{"confirm", "yes"}}, true, "PERMISSION_DENIED CONFIRM_REQUIRED"},
        {kConfirm, false, "PERMISSION_DENIED NOT_INSTALLED"},
    };
    for (const auto& c : cases) {
        CoreRig rig = quick_rig();
        // A Claude process that a run would end, so an empty kills.log shows that the refusal came
        // before any signal.
        testing::write_ps_fixture(rig.root / ".vastel-fixture", {{101, 501, 20, 5, "claude", "", kClaude}});
        if (c.installed) rig.core->set_receipt(testing::core_receipt());
        testing::EventReader events(*rig.hub);
        EXPECT_EQ(answer_of(rig.core->handle(Command::ClaudeRelaunch, c.args, {})), c.want) << c.args;
        EXPECT_EQ(slurp(rig.root / ".vastel-fixture/kills.log"), "");
        EXPECT_TRUE(relaunch_events(events).empty());
    }
}

TEST(ClaudeRelaunch, NothingUnfenced) {
    CoreRig rig = quick_rig();
    rig.core->set_receipt(testing::core_receipt());
    // This differs from the process in Gates in its third number: 7777 marks a fenced process
    // here, 20 an unfenced one. With nothing to close the command still succeeds and reports its
    // full progress.
    testing::write_ps_fixture(rig.root / ".vastel-fixture", {{101, 501, 7777, 5, "claude", "", kClaude}});
    testing::EventReader events(*rig.hub);
    EXPECT_EQ(answer_of(rig.core->handle(Command::ClaudeRelaunch, kConfirm, {})),
              R"({"closed":0,"closed_terminal":0,"error_code":null,"ok":true,"reopened":0})");
    EXPECT_EQ(relaunch_events(events), kRun);
    // The pending operation has to be cleared once the command has returned.
    EXPECT_FALSE(rig.core->pending);
    EXPECT_EQ(slurp(rig.root / ".vastel-fixture/kills.log"), "");
}

TEST(ClaudeRelaunch, EndsAndReopens) {
    CoreRig rig = quick_rig();
    rig.core->set_receipt(testing::core_receipt());
    // A desktop app, a terminal Claude that ignores TERM, a remote-control
    // one, and a fenced one that stays.
    testing::write_ps_fixture(
        rig.root / ".vastel-fixture",
        {{101, 501, 20, 5, kDesktopExe, "", kDesktopExe},
         {102, 501, 20, 5, "claude", "", kClaude},
         {103, 501, 20, 5, "node", "node /opt/lib/node_modules/@anthropic-ai/claude-code/cli.js remote-control",
          "/usr/local/Cellar/node/22.1.0/bin/node"},
         {104, 501, 7777, 5, "claude", "claude --continue", kClaude}});
    // Process 102 survives TERM, which forces the second, harder signal for it alone.
    spit(rig.root / ".vastel-fixture/ps-stubborn.txt", "102\n");
    // The agent's arguments match the remote-control process 103. That match lets the command
    // restart it through launchd under this label.
    spit(rig.fs("/Users/alice/Library/LaunchAgents/com.example.remote.plist"),
         testing::xml_plist(testing::agent("com.example.remote", {kClaude, "remote-control"})));
    // Makes the last check of this test meaningful: the list is not empty to begin with.
    ASSERT_FALSE(rig.core->build_state(Language::ZhCn).unfenced.empty());
    testing::EventReader events(*rig.hub);

    // Closed are 101, 102 and 103. Two come back, the desktop app and the agent; 102 ran in a
    // terminal, which nothing reopens, so it counts under closed_terminal. The fenced 104 appears
    // in no count.
    EXPECT_EQ(answer_of(rig.core->handle(Command::ClaudeRelaunch, kConfirm, {})),
              R"({"closed":3,"closed_terminal":1,"error_code":null,"ok":true,"reopened":2})");
    EXPECT_EQ(relaunch_events(events), kRun);
    // Every process gets its TERM before the first KILL, and only the one still alive after the
    // grace gets a KILL.
    EXPECT_EQ(slurp(rig.root / ".vastel-fixture/kills.log"), "TERM 101\nTERM 102\nTERM 103\nKILL 102\n");
    EXPECT_EQ(slurp(rig.root / ".vastel-fixture/commands.log"),
              "/bin/launchctl asuser 501 /usr/bin/open -a /Applications/Claude.app\n"
              "/bin/launchctl kickstart -k gui/501/com.example.remote\n");
    const std::string log = rig.log_text();
    EXPECT_NE(log.find(" claude.relaunch: closed=3 still_running=[] reopened_desktop=[\"/Applications/Claude.app\"] "
                       "kicked_agents=[\"com.example.remote\"] closed_terminal=[102]\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" step: claude.relaunch: closed 3 (desktop reopened 1, agents kicked 1, terminal closed only 1)\n"),
              std::string::npos)
        << log;
    // 104 is still running, but a fenced process does not belong in this list.
    EXPECT_TRUE(rig.core->build_state(Language::ZhCn).unfenced.empty());
}

// A process that outlives every signal.
class Undying final : public procs::ProcessTable {
public:
    // The third number is 20, so every listing shows this process as unfenced, before and after
    // the signals.
    std::vector<ProcInfo> list(const Sys&) override { return {ProcInfo{201, 501, 20, 5, kClaude, ""}}; }
    // Reports the signal as delivered although the process stays. The command therefore cannot
    // take a delivered signal for an ended process.
    bool signal(Sys&, std::uint32_t pid, bool force) override {
        signals.emplace_back(pid, force);
        return true;
    }
    bool alive(const Sys&, std::uint32_t) override { return true; }
    std::vector<std::pair<std::uint32_t, bool>> signals;
};

TEST(ClaudeRelaunch, ProcessesThatStayAreReported) {
    auto table = std::make_shared<Undying>();
    CoreRig rig = quick_rig(table);
    rig.core->set_receipt(testing::core_receipt());
    testing::EventReader events(*rig.hub);
    // Both signals were delivered, yet closed is 0: the count follows what really ended, and a
    // process that remains turns the answer into a failure.
    EXPECT_EQ(answer_of(rig.core->handle(Command::ClaudeRelaunch, kConfirm, {})),
              R"({"closed":0,"closed_terminal":0,"error_code":"CLAUDE_UNFENCED","ok":false,"reopened":0})");
    // One polite signal, then one forced, and no further tries on a process that will not go.
    EXPECT_EQ(table->signals, (std::vector<std::pair<std::uint32_t, bool>>{{201, false}, {201, true}}));
    EXPECT_EQ(relaunch_events(events), kRun);
    EXPECT_NE(rig.log_text().find(" claude.relaunch: closed=0 still_running=[201] reopened_desktop=[] kicked_agents=[] "
                                  "closed_terminal=[]\n"),
              std::string::npos);
    // The process that stayed must still be shown as unfenced in the state.
    EXPECT_EQ(rig.core->build_state(Language::ZhCn).unfenced.size(), 1u);
}

}  // namespace
}  // namespace vorlo
