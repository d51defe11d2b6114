#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/proctable/processes.hpp"
#include "exit/date.hpp"
#include "os/spawn.hpp"
#include "sys_test_util.hpp"

using namespace vorlo;
using vorlo::testing::make_sys;
using vorlo::testing::TempDir;
namespace fs = std::filesystem;

namespace {


ProcInfo row(std::uint32_t pid, std::uint32_t uid, std::uint32_t gid, std::uint64_t elapsed, std::string command,
             std::string args = "") {
    return ProcInfo{pid, uid, gid, elapsed, std::move(command), std::move(args)};
}

}  // namespace

TEST(ProcessTable, ParsePsLine) {
    const std::string v = "/Users/alice/.local/share/claude/versions/2.0.14";
    const std::string helper = "/Applications/Claude.app/Contents/MacOS/Claude Helper (Renderer)";
    struct Case {
        std::string line;
        bool seconds;
        std::optional<ProcInfo> want;
    };
    const Case cases[] = {
        {"   123   501    20    01:02:03 " + v, false, row(123, 501, 20, 3723, v)},
        {"42 501 20 3600 /Users/alice/.local/bin/claude", true, row(42, 501, 20, 3600, "/Users/alice/.local/bin/claude")},
        {"+12 0 0 00:01 /sbin/launchd", false, row(12, 0, 0, 1, "/sbin/launchd")},
        {"7 501 20 1-00:00 " + helper + "  \t", false, row(7, 501, 20, 86400, helper)},
        {"\t7\xe3\x80\x80" "501 20 5 x", true, row(7, 501, 20, 5, "x")},  // ideographic space separates
        {"4294967295 1 1 1 x", true, row(4294967295u, 1, 1, 1, "x")},
        {"4294967296 1 1 1 x", true, std::nullopt},
        {"-1 1 1 1 x", true, std::nullopt},
        {"1 1 1 01:02:03", false, std::nullopt},   // only four fields
        {"1 1 1 01:02:03   ", false, std::nullopt},
        {"1 1 1 3600 x", false, std::nullopt},     // seconds where the elapsed form is expected
        {"1 1 1 01:00 x", true, std::nullopt},     // and the other way round
        {"1 1 1x 5 x", true, std::nullopt},
        {"", true, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(status::parse_ps_line(c.line, c.seconds), c.want) << c.line;
}

TEST(ProcessTable, ElapsedTime) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {"2-03:04:05", 183845}, {"07:09", 429},       {"01:02:03", 3723},          {"1-02:03", 86400 + 123},
        {"+1-00:00:01", 86401}, {"00:+5", 5},         {"05", std::nullopt},        {"1:2:3:4", std::nullopt},
        {"-01:02", std::nullopt}, {"1--01:02", std::nullopt}, {"a:01", std::nullopt}, {"01:", std::nullopt},
        {"", std::nullopt},     {"213503982334602-00:00:00", std::nullopt},  // beyond 64 bits
    };
    for (const auto& c : cases) EXPECT_EQ(status::etime_seconds(c.text), c.want) << c.text;
}

TEST(ProcessTable, NamesAndDesktopProcesses) {
    const Layout layout = vorlo::testing::main_layout();
    struct Case {
        std::string command;
        std::string name;
        bool desktop;
    };
    const Case cases[] = {
        {"/Applications/Claude.app/Contents/MacOS/Claude", "Claude", true},
        {"/Users/alice/Applications/Claude.app/Contents/MacOS/Claude", "Claude", true},
        {"/Applications/Claude.app/Contents/MacOS/Claude Helper (GPU)", "Claude", false},
        {"/Users/bob/Applications/Claude.app/Contents/MacOS/Claude", "Claude", false},
        {"node /opt/lib/node_modules/@anthropic-ai/claude-code/cli.js --print", "claude", false},
        {"/usr/local/bin/node", "claude", false},
        {"/Users/alice/.local/share/claude/versions/2.0.14", "2.0.14", false},
        {"claude", "claude", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status::process_name(row(1, 501, 20, 0, c.command)), c.name) << c.command;
        EXPECT_EQ(status::is_desktop_process(layout, row(1, 501, 20, 0, c.command)), c.desktop) << c.command;
    }
}

TEST(ProcessTable, ClaudeProcessesOutsideTheGroup) {
    const Layout layout = vorlo::testing::main_layout();
    const std::vector<ProcInfo> rows = {
        row(1, 501, 20, 0, "/Users/alice/.local/share/claude/versions/2.0.14"),
        row(2, 501, 701, 0, "/Users/alice/.local/share/claude/versions/2.0.14"),  // fenced
        row(3, 502, 20, 0, "/Users/alice/.local/share/claude/versions/2.0.14"),   // another user
        row(4, 501, 20, 0, "node /opt/node_modules/@anthropic-ai/claude-code/cli.js"),
        row(5, 501, 20, 0, "/usr/bin/vim"),
        row(6, 501, 20, 0, "/Applications/Claude.app/Contents/MacOS/Claude"),
    };
    auto pids = [](const std::vector<ProcInfo>& rs) {
        std::vector<std::uint32_t> out;
        for (const auto& r : rs) out.push_back(r.pid);
        return out;
    };
    EXPECT_EQ(pids(status::filter_claude_processes(rows, 501, layout, 701)), (std::vector<std::uint32_t>{1, 4, 6}));
    EXPECT_EQ(pids(status::filter_claude_processes(rows, 501, layout, std::nullopt)),
              (std::vector<std::uint32_t>{1, 2, 4, 6}));
    EXPECT_EQ(pids(status::filter_claude_processes(rows, 502, layout, 701)), (std::vector<std::uint32_t>{3}));
}

TEST(ProcessTable, FixtureTableWithASetClock) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    EXPECT_TRUE(status::processes(s).empty());
    vorlo::testing::spit(t / ".vastel-fixture/ps.txt",
                  "42 501 20 3600 /Users/alice/.local/bin/claude\r\n"
                  "43 501 701 10 /Users/alice/.local/share/claude/versions/2.0.14\n"
                  "not a row\n"
                  "44 502 20 10 /Users/alice/.local/bin/claude\n"
                  "45 501 20 7 /usr/local/bin/node\n");
    const auto rows = status::processes(s);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], row(42, 501, 20, 3600, "/Users/alice/.local/bin/claude"));
    EXPECT_EQ(rows[3], row(45, 501, 20, 7, "/usr/local/bin/node"));  // no argument query in fixture mode

    const std::uint64_t now = 1767225600;  // 2026-01-01T00:00:00Z
    auto unfenced = status::unfenced(s, vorlo::testing::main_layout(), 701, now);
    EXPECT_EQ(unfenced, (std::vector<UnfencedProcess>{{42, "claude", date::rfc3339_local(now - 3600)}}));
    unfenced = status::unfenced(s, vorlo::testing::main_layout(), std::nullopt, now);
    ASSERT_EQ(unfenced.size(), 2u);
    EXPECT_EQ(unfenced[1], (UnfencedProcess{43, "2.0.14", date::rfc3339_local(now - 10)}));
    // Elapsed beyond the clock: a start before the epoch, not a wrap.
    EXPECT_EQ(status::unfenced(s, vorlo::testing::main_layout(), 701, 100)[0].since, date::rfc3339_local(100 - 3600));
    EXPECT_TRUE(s.steps().empty());
}

// The real ps: our own process is listed, and a child of ours named "node"
// is known by its command line.
TEST(ProcessTable, RealPsListsOwnProcessAndNodeChild) {
    if (!fs::exists("/bin/ps")) GTEST_SKIP() << "no /bin/ps";
    TempDir t;
    const fs::path node = t / "node";
    fs::copy_file("/bin/sleep", node);
    ::chmod(node.c_str(), 0755);
    os::SpawnSpec spec;
    spec.program = node;
    spec.args = {"30"};
    auto child = os::spawn(spec);
    ASSERT_TRUE(child) << child.error().display();
    const auto child_pid = static_cast<std::uint32_t>(child->pid());

    Sys s = make_sys(std::nullopt, false);
    const auto me = static_cast<std::uint32_t>(::getpid());
    std::optional<ProcInfo> mine, theirs;
    // The child's name shows once its exec is through; allow a loaded machine.
    for (int attempt = 0; attempt < 50 && !(mine && theirs && !theirs->args.empty()); ++attempt) {
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        mine.reset();
        theirs.reset();
        for (const auto& r : status::processes(s)) {
            if (r.pid == me) mine = r;
            if (r.pid == child_pid) theirs = r;
        }
    }
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(mine->uid, static_cast<std::uint32_t>(::getuid()));
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(theirs->args, node.string() + " 30");
    EXPECT_EQ(theirs->command, node.string() + " 30");
    EXPECT_EQ(status::process_name(*theirs), "claude");  // a node process shows as claude
    child->kill_and_wait();
}
