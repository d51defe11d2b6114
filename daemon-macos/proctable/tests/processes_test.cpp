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
#include "testing/ps_table.hpp"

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
        std::optional<ProcInfo> want;
    };
    const Case cases[] = {
        {"  123   501    20    01:02:03 " + v, row(123, 501, 20, 3723, v)},
        {"   42   501    20       01:00 claude", row(42, 501, 20, 60, "claude")},  // argv[0], as a Mac prints it
        {"  643   501    20 03-01:00:00 -zsh", row(643, 501, 20, 3 * 86400 + 3600, "-zsh")},
        {"+12 0 0 00:01 /sbin/launchd", row(12, 0, 0, 1, "/sbin/launchd")},
        {"7 501 20 1-00:00 " + helper + "  \t", row(7, 501, 20, 86400, helper)},
        {"\t7\xe3\x80\x80" "501 20 00:05 x", row(7, 501, 20, 5, "x")},  // ideographic space separates
        {"4294967295 1 1 00:01 x", row(4294967295u, 1, 1, 1, "x")},
        {"4294967296 1 1 00:01 x", std::nullopt},
        {"-1 1 1 00:01 x", std::nullopt},
        {"1 1 1 01:02:03", std::nullopt},  // only four fields
        {"1 1 1 01:02:03   ", std::nullopt},
        {"1 1 1 3600 x", std::nullopt},  // plain seconds are no elapsed time of ps
        {"1 1 1x 00:05 x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(status::parse_ps_line(c.line), c.want) << c.line;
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
        {"/Users/alice/.local/share/claude/versions/2.0.14", "claude", false},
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

// The table as a Mac prints it: comm is argv[0], so only the kernel's answer
// for each pid tells a shell-started Claude Code from anything else.
TEST(ProcessTable, ApplePsRowsKnownByTheKernelsFile) {
    using vorlo::testing::PsProcess;
    TempDir t;
    Sys s = make_sys(t.path(), false);
    EXPECT_TRUE(status::processes(s).empty());
    const std::string v = "/Users/alice/.local/share/claude/versions/2.0.14";
    const std::string cli =
        "node /Users/alice/.npm-global/lib/node_modules/@anthropic-ai/claude-code/cli.js --dangerously-skip-permissions";
    const std::string desktop = "/Applications/Claude.app/Contents/MacOS/Claude";
    const std::string unreadable(vorlo::testing::kExeUnreadable);
    const std::vector<PsProcess> procs = {
        {101, 501, 20, 3600, "claude", "", v},
        {102, 501, 20, 90000, "claude", "claude --resume", v},
        {103, 501, 20, 3600, "-zsh", "", "/bin/zsh"},
        {104, 501, 20, 59, "node", cli, "/opt/homebrew/Cellar/node/22.1.0/bin/node"},
        {105, 501, 20, 10, v, v + " --print", v},                 // started by its path
        {106, 501, 20, 10, "claude", "", ""},                     // ended before its file was asked
        {107, 501, 20, 10, "claude", "", unreadable},             // the kernel will not say: ps's text stays
        {108, 501, 20, 10, v, "", unreadable},
        {109, 501, 701, 10, "claude", "", v},                     // fenced
        {110, 501, 20, 10, desktop, "", desktop},
        {111, 502, 20, 10, "claude", "", "/Users/bob/.local/share/claude/versions/2.0.14"},
    };
    vorlo::testing::write_ps_fixture(t / ".vastel-fixture", procs);
    vorlo::testing::spit(t / ".vastel-fixture/ps.txt", vorlo::testing::slurp(t / ".vastel-fixture/ps.txt") +
                                                           "not a row\n" + "  112   501    20       00:01 claude\r\n");
    fs::create_directories(t / ".vastel-fixture/proc/112");
    fs::create_symlink(v, t / ".vastel-fixture/proc/112/exe");

    const auto rows = status::processes(s);
    std::vector<std::uint32_t> listed;
    for (const auto& r : rows) listed.push_back(r.pid);
    EXPECT_EQ(listed, (std::vector<std::uint32_t>{101, 102, 103, 104, 105, 107, 108, 109, 110, 111, 112}));
    EXPECT_EQ(rows[0], row(101, 501, 20, 3600, v, "claude"));
    EXPECT_EQ(rows[1], row(102, 501, 20, 90000, v, "claude --resume"));
    EXPECT_EQ(rows[2], row(103, 501, 20, 3600, "/bin/zsh"));  // no candidate: no argument query
    EXPECT_EQ(rows[3], row(104, 501, 20, 59, cli, cli));      // known by its script
    EXPECT_EQ(rows[5], row(107, 501, 20, 10, "claude", "claude"));

    const std::uint64_t now = 1767225600;  // 2026-01-01T00:00:00Z
    const Layout layout = vorlo::testing::main_layout();
    EXPECT_EQ(status::unfenced(s, layout, 701, now),
              (std::vector<UnfencedProcess>{{101, "claude", date::rfc3339_local(now - 3600)},
                                            {102, "claude", date::rfc3339_local(now - 90000)},
                                            {104, "claude", date::rfc3339_local(now - 59)},
                                            {105, "claude", date::rfc3339_local(now - 10)},
                                            {108, "claude", date::rfc3339_local(now - 10)},
                                            {110, "Claude", date::rfc3339_local(now - 10)},
                                            {112, "claude", date::rfc3339_local(now - 1)}}));
    EXPECT_EQ(status::unfenced(s, layout, std::nullopt, now).size(), 8u);  // the fenced one too
    // Elapsed beyond the clock: a start before the epoch, not a wrap.
    EXPECT_EQ(status::unfenced(s, layout, 701, 100)[0].since, date::rfc3339_local(100 - 3600));
    EXPECT_TRUE(s.steps().empty());
}

// The real ps: our own process is listed, a child of ours started through a
// link named "claude" (as a shell starts ~/.local/bin/claude) is known by the
// version file the link points at, and one whose file is "node" by its
// command line.
TEST(ProcessTable, RealPsListsOwnProcessAndItsChildrenByTheirFiles) {
    if (!fs::exists("/bin/ps")) GTEST_SKIP() << "no /bin/ps";
    TempDir t;
    const fs::path node = t / "node";
    fs::copy_file("/bin/sleep", node);
    ::chmod(node.c_str(), 0755);
    const fs::path version = t / "claude/versions/2.0.14";
    fs::create_directories(version.parent_path());
    fs::copy_file("/bin/sleep", version);
    fs::create_symlink(version, t / "bin-claude");
    os::SpawnSpec spec;
    spec.program = node;
    spec.args = {"30"};
    auto child = os::spawn(spec);
    ASSERT_TRUE(child) << child.error().display();
    spec.program = t / "bin-claude";
    auto linked = os::spawn(spec);
    ASSERT_TRUE(linked) << linked.error().display();
    const auto child_pid = static_cast<std::uint32_t>(child->pid());
    const auto linked_pid = static_cast<std::uint32_t>(linked->pid());

    Sys s = make_sys(std::nullopt, false);
    const auto me = static_cast<std::uint32_t>(::getpid());
    std::optional<ProcInfo> mine, theirs, via_link;
    // The children show once their exec is through; allow a loaded machine.
    for (int attempt = 0;
         attempt < 300 && !(mine && theirs && !theirs->args.empty() && via_link && !via_link->args.empty());
         ++attempt) {
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        mine.reset();
        theirs.reset();
        via_link.reset();
        for (const auto& r : status::processes(s)) {
            if (r.pid == me) mine = r;
            if (r.pid == child_pid) theirs = r;
            if (r.pid == linked_pid) via_link = r;
        }
    }
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(mine->uid, static_cast<std::uint32_t>(::getuid()));
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(theirs->args, node.string() + " 30");
    EXPECT_EQ(theirs->command, node.string() + " 30");
    EXPECT_EQ(status::process_name(*theirs), "claude");  // a node process shows as claude
    ASSERT_TRUE(via_link.has_value());
    EXPECT_EQ(via_link->command, version.string());
    EXPECT_EQ(via_link->args, (t / "bin-claude").string() + " 30");
    EXPECT_EQ(status::process_name(*via_link), "claude");
    child->kill_and_wait();
    linked->kill_and_wait();
}
