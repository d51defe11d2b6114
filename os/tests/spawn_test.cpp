/*
 * These tests start real child processes through spawn and check what the child receives, what
 * comes back through its pipes, and how it ends. Several of them go through report, which runs a
 * helper program and picks lines out of its standard output; others run short shell scripts or
 * sleep. The Communicate tests pass input and output larger than a pipe can hold, and check caps,
 * timeouts and pipes that outlive the child. Signal settings and environment variables belong to
 * the whole test process, so a test that changes them puts them back before it ends.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "os/io.hpp"
#include "os/spawn.hpp"
#include "testing/peers.hpp"

namespace vorlo::os {
namespace {

using namespace std::chrono_literals;

// Reads until end of file, but an error or a timeout also ends the loop and looks the same to the
// caller, who gets whatever arrived before it. The 30 seconds apply to each read, not to the whole
// transfer.
std::string read_to_end(Fd& fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = read_some(fd.get(), buf, sizeof buf, Deadline::after(30s));
        if (!n || *n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

// The child's report, lines starting with `prefix` (prefix removed).
std::vector<std::string> report(SpawnSpec spec, const std::string& prefix) {
    // The spec is a copy, so the caller's own stays as it was. Its program and output settings are
    // overwritten here, while input, error stream, environment, folder and group are the caller's
    // choice.
    spec.program = VORLO_CHILD_REPORT;
    spec.out = Stdio::pipe();
    auto child = spawn(spec);
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().display());
    if (!child) return {};
    // The output is drained before the wait: a child blocked on a full pipe would never get to
    // exit.
    std::string text = read_to_end(child->stdout_pipe);
    auto status = child->wait(Deadline::after(30s));
    EXPECT_TRUE(status && exited_ok(*status));
    std::vector<std::string> lines;
    std::istringstream in(text);
    // Searching backwards from position 0 can only match at the start of the line, so with the
    // prefix "fd " the line "fd 2" yields "2".
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    return lines;
}

TEST(Spawn, ChildHoldsOnlyTheStandardStreams) {
    // Descriptors the parent leaks on purpose: without close-on-exec, with
    // it, and a pipe of each kind.
    int plain = ::open("/dev/null", O_RDONLY);
    int marked = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int raw_pipe[2];
    ASSERT_EQ(::pipe(raw_pipe), 0);
    auto os_pipe = make_pipe();
    ASSERT_TRUE(os_pipe.ok());
    ASSERT_GE(plain, 0);

    // (Standard input is never inherited here: the test runner may have
    // closed its own.)
    const std::pair<Stdio, Stdio> streams[] = {
        {Stdio::null(), Stdio::null()},
        {Stdio::pipe(), Stdio::pipe()},
        {Stdio::null(), Stdio::inherit()},
        {Stdio::from(os_pipe->read.get()), Stdio::from(raw_pipe[1])},
    };
    // The report gives the descriptors the child finds open, so a single leaked one would add an
    // entry and break the exact comparison. Each pairing sets up the standard streams differently,
    // since the work of placing them on 0, 1 and 2 is where a stray copy could stay open.
    for (const auto& [in, err] : streams) {
        SpawnSpec spec;
        spec.in = in;
        spec.err = err;
        EXPECT_EQ(report(spec, "fd "), (std::vector<std::string>{"0", "1", "2"}));
    }
    ::close(plain);
    ::close(marked);
    ::close(raw_pipe[0]);
    ::close(raw_pipe[1]);
}

TEST(Spawn, EnvironmentIsExactlyTheGivenOne) {
    // The comparison is on ordered lists: "B=2" ahead of "A=1" shows that nothing sorts the
    // entries, and "EMPTY=" that an empty value is not dropped. The empty list must give an empty
    // environment, not the parent's.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"PATH=/usr/bin:/bin"},
        {"B=2", "A=1", "EMPTY="},
    };
    ::setenv("VORLO_PARENT_ONLY", "leak", 1);
    for (const auto& env : cases) {
        SpawnSpec spec;
        spec.env = env;
        EXPECT_EQ(report(spec, "env "), env);
    }
    ::unsetenv("VORLO_PARENT_ONLY");
}

TEST(Spawn, SignalMaskAndDispositionsAreReset) {
    // The old actions and the old mask are kept so that the end of the test can restore them; they
    // would otherwise carry over into later tests in the same process.
    struct sigaction ignore {}, old_pipe {}, old_hup {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // An ignored signal stays ignored across exec, whereas a caught one goes back to its default.
    // Ignoring is therefore the setting a child would inherit unless spawn resets it.
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &old_hup), 0);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    // The blocked set also survives fork and exec. A child that inherited a blocked SIGTERM could
    // not be ended by it.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

    SpawnSpec spec;
    // An empty list alone could also mean that the child never ran, but report records a failure
    // of its own when the spawn or the exit goes wrong.
    EXPECT_EQ(report(spec, "ignored "), std::vector<std::string>{});
    EXPECT_EQ(report(spec, "blocked "), std::vector<std::string>{});

    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
}

TEST(Spawn, WorkingFolderAndProcessGroup) {
    testing::TempDir dir;
    SpawnSpec spec;
    spec.cwd = dir.path();
    // The expected path has its symbolic links resolved, so a temporary folder reached through a
    // link still matches the child's report.
    auto canonical = std::filesystem::canonical(dir.path()).string();
    EXPECT_EQ(report(spec, "cwd "), std::vector<std::string>{canonical});

    EXPECT_EQ(report(SpawnSpec{}, "pgid "), std::vector<std::string>{std::to_string(getpgrp())});

    // The expected group is the child's own pid, which is known only from the handle, so this part
    // spawns directly and does not use report.
    spec.new_process_group = true;
    spec.program = VORLO_CHILD_REPORT;
    spec.out = Stdio::pipe();
    auto child = spawn(spec);
    ASSERT_TRUE(child.ok());
    std::string text = read_to_end(child->stdout_pipe);
    // The newline is part of the search so that pid 12 cannot match a line reading "pgid 123".
    EXPECT_NE(text.find("pgid " + std::to_string(child->pid()) + "\n"), std::string::npos) << text;
}

TEST(Spawn, PipesCarryInputAndBothOutputs) {
    SpawnSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "read line; echo \"out:$line\"; echo \"err:$line\" >&2; exit 3"};
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.in = Stdio::pipe();
    spec.out = Stdio::pipe();
    spec.err = Stdio::pipe();
    auto child = spawn(spec);
    ASSERT_TRUE(child.ok()) << child.error().display();
    ASSERT_TRUE(write_all(child->stdin_pipe.get(), "hello\n", Deadline::after(30s)).ok());
    // Dropping the write end is what gives the child end of input; until then a reader could wait
    // for more.
    child->stdin_pipe.reset();
    // One stream is read to its end before the other, which works because each holds only ten
    // bytes. Output large enough to fill the second pipe would block the child, and that case
    // needs communicate.
    EXPECT_EQ(read_to_end(child->stdout_pipe), "out:hello\n");
    EXPECT_EQ(read_to_end(child->stderr_pipe), "err:hello\n");
    auto status = child->wait(Deadline::after(30s));
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    EXPECT_FALSE(exited_ok(*status));
}

TEST(Spawn, OutputIntoAGivenDescriptorAndNullInput) {
    testing::TempDir dir;
    std::string log = dir.str() + "/log";
    // With O_APPEND each write lands at the current end of the file, so the two streams sharing it
    // cannot overwrite each other.
    auto file = open_file(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_TRUE(file.ok());
    SpawnSpec spec;
    spec.program = "/bin/sh";
    // The input is left at the spec's default. cat has to meet end of input at once and add
    // nothing, or the script would not reach its first echo.
    spec.args = {"-c", "cat; echo done; echo also >&2"};
    spec.out = Stdio::from(file->get());
    spec.err = Stdio::from(file->get());
    auto child = spawn(spec);
    ASSERT_TRUE(child.ok());
    auto status = child->wait(Deadline::after(30s));
    ASSERT_TRUE(status && exited_ok(*status));
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "done\nalso\n");
}

TEST(Spawn, MissingProgramFailsWithItsError) {
    for (const char* program : {"/nonexistent/program", ""}) {
        SpawnSpec spec;
        spec.program = program;
        auto child = spawn(spec);
        ASSERT_FALSE(child.ok()) << program;
        // A non-empty path that does not exist gives ENOENT, while the empty string, whose first
        // character is the terminator, selects EINVAL. Both must come back from spawn itself and
        // not as the exit status of a child.
        EXPECT_EQ(child.error().err, *program ? ENOENT : EINVAL) << program;
    }
}

TEST(Spawn, WaitPastItsDeadlineTimesOutAndKillEndsTheChild) {
    SpawnSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"30"};
    auto child = spawn(spec);
    ASSERT_TRUE(child.ok());
    // The clock starts after the spawn, so the lower bound of 100ms measures the wait alone.
    auto started = std::chrono::steady_clock::now();
    auto early = child->wait(Deadline::after(100ms));
    ASSERT_FALSE(early.ok());
    EXPECT_TRUE(early.error().is_timeout());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    // A timeout must leave the child running and the handle usable. An ok result holding no value
    // means that the child has not ended yet.
    auto still = child->try_wait();
    ASSERT_TRUE(still.ok());
    EXPECT_FALSE(still->has_value());

    child->kill(SIGTERM);
    auto status = child->wait(Deadline::after(30s));
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    // The status stays readable from the handle after the child has been reaped.
    EXPECT_EQ(child->status(), *status);
}

TEST(Spawn, DroppedHandleKillsAndReapsItsChild) {
    pid_t pid = -1;
    {
        SpawnSpec spec;
        spec.program = "/bin/sleep";
        spec.args = {"30"};
        auto child = spawn(spec);
        ASSERT_TRUE(child.ok());
        pid = child->pid();
        // Ownership moves to a second handle inside the same scope. Both are destroyed at its end,
        // the new owner first and then the emptied one.
        Child moved = std::move(*child);
        EXPECT_EQ(moved.pid(), pid);
    }
    int status = 0;
    // With WNOHANG a running child would give 0 and an unreaped one its pid. Only -1 with ECHILD
    // shows that the destructor both ended the child and collected it.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Both outputs are piped, so a caller must drain them or replace them, as the terminate test does
// with the error stream. Without input the script reads from the null device and there is no input
// pipe to close.
SpawnSpec shell(const std::string& script, bool with_input) {
    SpawnSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.in = with_input ? Stdio::pipe() : Stdio::null();
    spec.out = Stdio::pipe();
    spec.err = Stdio::pipe();
    return spec;
}

// A child asked to end gets its grace to clean up; one that ignores the
// request is killed once the grace is over; one already gone is just reaped.
TEST(Spawn, TerminateGivesTheChildItsGraceThenKills) {
    struct Case {
        const char* what;
        std::string script;
        std::chrono::milliseconds grace;
        bool (*check)(int status);
    };
    // The loops sleep in short steps because a shell runs a trap only after its foreground command
    // returns. In the second script exec puts sleep in the shell's place, so the signal reaches
    // the process the handle names. Only the case that ignores SIGTERM has to sit out its grace,
    // hence the short 300ms there.
    const Case cases[] = {
        {"cleans up and exits", "trap 'exit 7' TERM; echo ready; while :; do sleep 0.05; done", 30s,
         [](int st) { return WIFEXITED(st) && WEXITSTATUS(st) == 7; }},
        {"default action", "echo ready; exec sleep 30", 30s,
         [](int st) { return WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM; }},
        {"ignores the request", "trap '' TERM; echo ready; while :; do sleep 0.05; done", 300ms,
         [](int st) { return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL; }},
        {"already exited", "echo ready; exit 3", 30s, [](int st) { return WIFEXITED(st) && WEXITSTATUS(st) == 3; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto spec = shell(c.script, false);
        spec.err = Stdio::null();
        auto child = spawn(spec);
        ASSERT_TRUE(child.ok());
        // The buffer fits "ready\n" exactly. Waiting for it matters because a SIGTERM arriving
        // before the trap is set would take its default action and give the wrong status.
        char buf[6];
        auto n = read_some(child->stdout_pipe.get(), buf, sizeof buf, Deadline::after(30s));
        ASSERT_TRUE(n && *n == 6);  // "ready\n": the trap is set
        const int pid = child->pid();
        // Gone before it is asked: no signal reaches whatever holds its pid.
        if (c.script.ends_with("exit 3")) {
            ASSERT_TRUE(child->wait(Deadline::after(30s)).ok());
        }
        const int status = child->terminate(c.grace);
        EXPECT_TRUE(c.check(status)) << wait_status_text(status);
        int ignored = 0;
        EXPECT_EQ(::waitpid(pid, &ignored, WNOHANG), -1);  // reaped
        EXPECT_EQ(child->terminate(c.grace), status);       // a second call only reports
    }
}

TEST(Spawn, CurrentEnvironmentIsThisProcesssOwn) {
    ::setenv("VORLO_INHERITED", "a=b", 1);
    // The value contains an equals sign itself, so the entry must hold the name and the entire
    // value, "a=b" included.
    auto env = current_environment();
    EXPECT_NE(std::find(env.begin(), env.end(), "VORLO_INHERITED=a=b"), env.end());
    ::unsetenv("VORLO_INHERITED");
    // Asking again after the variable is removed shows that each call reads the environment
    // afresh.
    env = current_environment();
    EXPECT_EQ(std::find(env.begin(), env.end(), "VORLO_INHERITED=a=b"), env.end());
}

TEST(Communicate, FeedsAndDrainsMoreThanAPipeHoldsWithoutDeadlock) {
    // Four mebibytes is far beyond a pipe's usual capacity. The letters repeat every 26 bytes,
    // which does not divide a 4096-byte block (the remainder is 14), so swapped blocks show up as
    // well as lost ones.
    std::string big(4 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    struct Case {
        const char* script;
        bool to_out, to_err;
    };
    const Case cases[] = {{"cat", true, false}, {"cat >&2", false, true}, {"tee /dev/stderr", true, true}};
    for (const auto& c : cases) {
        auto child = spawn(shell(c.script, true));
        ASSERT_TRUE(child.ok());
        ChildOutput got;
        // Each script writes while it reads, so input and outputs have to be served together.
        // Sending all the input first would leave both sides blocked on full pipes.
        auto r = communicate(*child, big, got, Deadline::after(60s));
        ASSERT_TRUE(r.ok()) << c.script << ": " << r.error().display();
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of text.
        EXPECT_TRUE(got.out == (c.to_out ? big : "")) << c.script;
        EXPECT_TRUE(got.err == (c.to_err ? big : "")) << c.script;
        EXPECT_FALSE(child->stdin_pipe || child->stdout_pipe || child->stderr_pipe);
        // communicate finishes with the pipes, not with the process; the exit status still has to
        // be collected here.
        auto status = child->wait(Deadline::after(30s));
        EXPECT_TRUE(status && exited_ok(*status)) << c.script;
    }
}

TEST(Communicate, CapsKeepTheStartAndReadTheRest) {
    auto child = spawn(shell("printf 0123456789abcdef; printf xyz >&2", false));
    ASSERT_TRUE(child.ok());
    ChildOutput got;
    // Standard output has 16 bytes against a cap of 10, so it is cut to "0123456789" and marked.
    // The error stream has exactly 3 against a cap of 3, which counts as complete. The clean exit
    // below shows that the surplus did not block the child.
    ASSERT_TRUE(communicate(*child, "", got, Deadline::after(30s), {.out = 10, .err = 3}).ok());
    EXPECT_EQ(got.out, "0123456789");
    EXPECT_TRUE(got.out_cut);
    EXPECT_EQ(got.err, "xyz");
    EXPECT_FALSE(got.err_cut);
    auto status = child->wait(Deadline::after(30s));
    EXPECT_TRUE(status && exited_ok(*status));
}

TEST(Communicate, ChildThatNeverReadsNorEndsTimesOut) {
    auto child = spawn(shell("exec sleep 30", true));
    ASSERT_TRUE(child.ok());
    ChildOutput got;
    auto started = std::chrono::steady_clock::now();
    // sleep never reads, so the input stops once the pipe is full, and its open outputs never
    // reach end of file. Only the deadline can end this call.
    auto r = communicate(*child, std::string(4 << 20, 'x'), got, Deadline::after(200ms));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_timeout());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

TEST(Communicate, ChildThatLeavesItsInputUnreadEndsOnlyTheInput) {
    // SIGPIPE keeps its default action here: a raised one would end the test.
    auto child = spawn(shell("echo early; exit 0", true));
    ASSERT_TRUE(child.ok());
    ChildOutput got;
    // The input cannot fit in the pipe, so some of it is still unsent when the shell exits and the
    // write fails. That must stop the feeding only: the output is still collected and the call
    // succeeds.
    auto r = communicate(*child, std::string(4 << 20, 'x'), got, Deadline::after(30s));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(got.out, "early\n");
    auto status = child->wait(Deadline::after(30s));
    EXPECT_TRUE(status && exited_ok(*status));
}

TEST(Communicate, WithAnExitCheckADescendantHoldingThePipesDoesNotHoldTheCaller) {
    // The background sleep keeps both output pipes open after the shell ends.
    SpawnSpec spec = shell("echo said; sleep 60 & exit 0", false);
    // In a group of its own the shell's pid is also the group id. The background sleep inherits
    // the group, which lets the last line kill it after the shell is gone.
    spec.new_process_group = true;
    auto child = spawn(spec);
    ASSERT_TRUE(child.ok());
    const pid_t group = child->pid();
    ChildOutput got;
    // The empty braces before the last argument leave the caps at their defaults. The 5ms asks for
    // the exit check: end of file will not come while the sleep holds the pipes, so the shell's
    // own end has to finish the call.
    auto r = communicate(*child, {}, got, Deadline::after(30s), {}, 5ms);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(got.out, "said\n");
    EXPECT_FALSE(child->stdout_pipe.valid());
    auto status = child->wait(Deadline::after(30s));
    EXPECT_TRUE(status && exited_ok(*status));
    ::kill(-group, SIGKILL);  // the sleep, which this test started
}

TEST(WaitStatusText, ExitsAndSignals) {
    // The body must end the process itself; if it returned, the forked copy would go on running
    // the tests.
    auto status_of = [](auto body) {
        pid_t pid = fork();
        if (pid == 0) body();
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    };
    EXPECT_EQ(wait_status_text(status_of([] { _exit(1); })), "exit status: 1");
    EXPECT_EQ(wait_status_text(status_of([] { _exit(255); })), "exit status: 255");
    EXPECT_EQ(wait_status_text(status_of([] {
                  raise(SIGKILL);
                  _exit(0);
              })),
              "signal: 9 (SIGKILL)");
    // Linux's encoding of a core-dumping SIGSEGV.
    EXPECT_EQ(wait_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

}  // namespace
}  // namespace vorlo::os
