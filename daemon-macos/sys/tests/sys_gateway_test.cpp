/*
 * Exercises Sys, the gateway for paths, commands and changes, in its three modes: real, plan and
 * fixture. Paths go through fs, which leaves them as given in real mode and maps them below the
 * canonical root in a fixture. Commands given to run or run_input start a process in real mode,
 * become a step in a plan and a line of commands.log in a fixture, while query starts its tool in
 * all three. Steps gather inside the Sys until take_steps empties the list. Failures come back as
 * a code with a text, and the tests pin both because callers and users see them.
 */
#include <fcntl.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "daemon-macos/sys/sys.hpp"
#include "sys_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

TEST(SysCreate, RootIsCanonicalised) {
    TempDir t;
    fs::create_directories(t / "a");
    fs::create_directory_symlink(t / "a", t / "link");
    // link points at t/a, so link/.. is t and the whole path comes down to t/a. The comparisons
    // below also need the path of TempDir itself to be free of links.
    Sys s = make_sys(t / "link/../a/.", false);
    EXPECT_EQ(s.fs("/x"), t / "a" / "x");
    EXPECT_EQ(s.mode_text(), "fixture " + (t / "a").string());
    EXPECT_EQ(make_sys(std::nullopt, true).mode_text(), "plan");
    EXPECT_TRUE(s.steps().empty());
    EXPECT_EQ(s.user(), "alice");
    EXPECT_EQ(s.home(), "/Users/alice");
    EXPECT_EQ(s.uid(), 501u);
    EXPECT_EQ(s.gid(), 20u);
}

TEST(SysCreate, MissingRootFails) {
    TempDir t;
    // Goes to Sys::create directly to look at the Result. The root has to exist beforehand: a
    // missing one is reported, not made.
    auto s = Sys::create(t / "nope", false, sys_user());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, "FIXTURE_ROOT_INVALID");
    EXPECT_EQ(s.error().text, (t / "nope").string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(s.error().display(), "FIXTURE_ROOT_INVALID: " + s.error().text);
}

TEST(SysFs, MapsIntoRoot) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    const std::string r = t.path().string();
    struct Case {
        std::string in, want;
    };
    // "/" and "" both mean the root, repeated slashes collapse, and "." pieces are dropped except
    // a leading one, so "./rel/x" keeps its "./". Names such as "..pf" merely contain dots and
    // must not be taken for a parent step.
    const Case cases[] = {
        {"/Library/LaunchDaemons/x.plist", r + "/Library/LaunchDaemons/x.plist"},
        {"/etc/pf.conf", r + "/etc/pf.conf"},
        {"/", r},
        {"", r},
        {"//etc///pf.conf", r + "/etc/pf.conf"},
        {"/etc/./pf.conf", r + "/etc/pf.conf"},
        {"/./etc", r + "/etc"},
        {"./rel/x", r + "/./rel/x"},
        {"rel/./x/", r + "/rel/x"},
        {"/etc/..pf/x..", r + "/etc/..pf/x.."},
    };
    for (const auto& c : cases) EXPECT_EQ(s.fs(c.in).string(), c.want) << c.in;

    Sys real = make_sys(std::nullopt, false);
    for (const auto& c : cases) EXPECT_EQ(real.fs(c.in).string(), c.in);
    // Real mode hands even ".." through unchanged; refusing it is a rule of the fixture alone.
    for (const char* in : {"/etc/../pf.conf", "../x"}) EXPECT_EQ(real.fs(in).string(), in);
}

// A ".." could climb out of the fixture root: every operation on such a
// path fails, and nothing outside the root is read, made or removed.
TEST(SysFs, DotDotPiecesAreRefusedInTheFixture) {
    TempDir t;
    // The root sits one level below the temporary folder, so a path that escaped would land in t,
    // where the checks at the end can see it.
    const fs::path root = t / "root";
    fs::create_directories(root / "Users/alice");
    fs::create_directories(t / "outside");
    spit(t / "outside/kept.txt", "kept");
    // Most of these climb exactly one level above the root: "/Users/alice/../../.." goes two down
    // and three up, ending in t. "/etc/.." stays inside and is refused all the same, because any
    // ".." piece counts, not just a net climb.
    const std::vector<std::string> paths = {
        "/../outside/planted.txt",
        "/Library/../../outside/planted.txt",
        "/Users/alice/../../../outside/planted.txt",
        "/Users/alice/x/../../../../outside/planted.txt",
        "/etc/..",
        "../outside/planted.txt",
    };
    Sys s = make_sys(root, false);
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        // fs returns a plain path and has no way to report failure, so a refused path still maps
        // to something: an entry directly in the root, with no ".." left in it.
        const fs::path mapped = s.fs(p);
        EXPECT_EQ(mapped.parent_path(), root) << mapped;
        for (const auto& piece : mapped) EXPECT_NE(piece, "..");
        EXPECT_FALSE(s.write_atomic(p, "planted", 0644, Owner::root_wheel()));
        EXPECT_FALSE(s.write_atomic(fs::path(p) / "deeper.txt", "planted", 0644, Owner::root_wheel()));
        EXPECT_FALSE(s.ensure_dir(fs::path(p) / "dir", 0755, Owner::root_wheel()));
        EXPECT_FALSE(s.ensure_dir(p, 0755, Owner::user()));
        EXPECT_FALSE(s.read(p));
        EXPECT_FALSE(s.exists(p));
        EXPECT_TRUE(s.list_dir(fs::path(p)).empty());
        // The removals answer ok, so their result proves nothing about the outside folder; the
        // check of kept.txt further down does.
        EXPECT_TRUE(s.remove_file(fs::path("/Users/alice/../../../outside/kept.txt")));
        EXPECT_TRUE(s.remove_tree(fs::path("/../outside")));
    }
    // A home that climbs is refused the same way below it.
    Sys climbing = make_sys(root, false, sys_user("/Users/../../outside"));
    EXPECT_FALSE(climbing.write_atomic("/Users/../../outside/planted.txt", "planted", 0644, Owner::user()));
    EXPECT_FALSE(climbing.ensure_dir("/Users/../../outside/dir", 0700, Owner::user()));

    std::vector<std::string> outside;
    for (const auto& e : fs::recursive_directory_iterator(t / "outside")) outside.push_back(e.path().filename());
    EXPECT_EQ(outside, std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(slurp(t / "outside/kept.txt"), "kept");
    std::vector<std::string> above;
    for (const auto& e : fs::directory_iterator(t.path())) above.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before comparing.
    std::sort(above.begin(), above.end());
    EXPECT_EQ(above, (std::vector<std::string>{"outside", "root"}));
}

TEST(SysRun, DryRunRecordsAndStartsNothing) {
    TempDir t;
    Sys s = make_sys(std::nullopt, true);
    // touch would create this file, so its absence shows that no process was started.
    auto marker = t / "ran";
    auto out = s.run({"/sbin/pfctl", "-E"});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.stdout_text, "");
    auto out2 = s.run({"/bin/touch", marker.string()});
    EXPECT_TRUE(out2.ok);
    EXPECT_FALSE(fs::exists(marker));
    auto out3 = s.run_input({"/bin/touch", marker.string()}, "input");
    EXPECT_TRUE(out3.ok);
    EXPECT_FALSE(fs::exists(marker));
    // A step is "run " and the arguments joined by spaces. The text given to run_input does not
    // appear in it.
    EXPECT_EQ(s.steps(), (std::vector<std::string>{"run /sbin/pfctl -E", "run /bin/touch " + marker.string(),
                                                   "run /bin/touch " + marker.string()}));
}

TEST(SysRun, FixtureLogsAndStartsNothing) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    auto marker = t / "ran";
    EXPECT_TRUE(s.run({"/bin/touch", marker.string()}).ok);
    EXPECT_TRUE(s.run_input({"/sbin/pfctl", "-nf", "-"}, "rules").ok);
    // An empty command is ok in a fixture and logs an empty line, which is the second newline at
    // the end of the log. Real mode answers not ok for the same call.
    EXPECT_TRUE(s.run({}).ok);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(s.steps().empty());
    EXPECT_EQ(slurp(t / ".vastel-fixture/commands.log"),
              "/bin/touch " + marker.string() + "\n/sbin/pfctl -nf -\n\n");
}

TEST(SysRun, FixtureStillOkWhenStoreCannotBeWritten) {
    TempDir t;
    // A file where the store folder should be makes every append fail.
    vorlo::testing::spit(t / ".vastel-fixture", "x");
    Sys s = make_sys(t.path(), false);
    // run ignores a failed log append, while write_atomic reports a failed ledger append: the same
    // broken store gives two different answers.
    EXPECT_TRUE(s.run({"/sbin/pfctl", "-E"}).ok);
    EXPECT_EQ(s.write_atomic("/f", "x", 0600, Owner::root_wheel()).error().code, "FIXTURE_WRITE_FAILED");
}

TEST(SysRun, RealMode) {
    Sys s = make_sys(std::nullopt, false);
    struct Case {
        std::vector<std::string> argv;
        bool ok;
        std::string out;
    };
    // ok means the program started and exited with 0; a signal, a non-zero exit or a missing
    // program all give false without throwing. Output printed before a failure is kept, and
    // standard error is not mixed in. The byte \377 is not valid UTF-8 and comes back as U+FFFD,
    // the bytes ef bf bd; the literal is split before "b" because b is a hex digit and would
    // otherwise join the escape.
    const Case cases[] = {
        {{"/bin/true"}, true, ""},
        {{"/bin/false"}, false, ""},
        {{"/bin/sh", "-c", "echo hello"}, true, "hello\n"},
        {{"/bin/sh", "-c", "echo partial; exit 1"}, false, "partial\n"},
        {{"/bin/sh", "-c", "echo only-err >&2"}, true, ""},
        {{"/bin/sh", "-c", "kill -TERM $$"}, false, ""},
        {{"/nonexistent/program"}, false, ""},
        {{"no-such-tool-anywhere"}, false, ""},
        {{}, false, ""},
        // Looked up along the fixed tool PATH, not the caller's.
        {{"true"}, true, ""},
        // Cleared environment: only PATH is set.
        {{"/bin/sh", "-c", "echo \"$PATH|${HOME-unset}|${LANG-unset}\""}, true,
         "/usr/bin:/bin:/usr/sbin:/sbin|unset|unset\n"},
        // Standard input is the null device.
        {{"/bin/sh", "-c", "cat; echo end"}, true, "end\n"},
        {{"/bin/sh", "-c", "printf 'a\\377b'"}, true, "a\xef\xbf\xbd" "b"},
    };
    for (const auto& c : cases) {
        auto out = s.run(c.argv);
        // back() on an empty vector is undefined, so the empty command gets a label of its own.
        EXPECT_EQ(out.ok, c.ok) << (c.argv.empty() ? "" : c.argv.back());
        EXPECT_EQ(out.stdout_text, c.out) << (c.argv.empty() ? "" : c.argv.back());
    }
    EXPECT_TRUE(s.steps().empty());
}

// A child stops writing once the pipe is full, so its output has to be read while it runs; waiting
// for the exit first would leave both sides stuck.
TEST(SysRun, ChattyToolDoesNotBlock) {
    Sys s = make_sys(std::nullopt, false);
    // 1 MiB of output, far more than a pipe buffer.
    auto out = s.run({"/bin/sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' x"});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.stdout_text.size(), 1048576u);
}

TEST(SysRun, DescriptorsDoNotLeakIntoChild) {
    TempDir t;
    int fd = ::open((t / "f").c_str(), O_CREAT | O_WRONLY, 0600);  // no close-on-exec on purpose
    ASSERT_GE(fd, 0);
    Sys s = make_sys(std::nullopt, false);
    // /proc/self is the child shell here, so looking up the parent's descriptor number shows
    // whether it survived into the child.
    auto out = s.run({"/bin/sh", "-c", "[ -e /proc/self/fd/" + std::to_string(fd) + " ] && echo open || echo closed"});
    ::close(fd);
    EXPECT_EQ(out.stdout_text, "closed\n");
}

TEST(SysRunInput, FeedsInput) {
    Sys s = make_sys(std::nullopt, false);
    auto out = s.run_input({"/bin/cat"}, "line one\nline two");
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.stdout_text, "line one\nline two");

    // Large input and output at once: both sides keep moving.
    std::string big(4 << 20, 'y');
    // cat writes back as it reads, so sending all 4194304 bytes before reading any output would
    // fill both pipes and stall both processes.
    auto echo = s.run_input({"/bin/cat"}, big);
    EXPECT_TRUE(echo.ok);
    EXPECT_EQ(echo.stdout_text.size(), big.size());

    // A program that never reads its input: the write error is ignored.
    auto early = s.run_input({"/bin/sh", "-c", "exec 0<&-; echo done"}, big);
    // The child closes its standard input, so the write meets a broken pipe. The result follows
    // the exit status, not how much input was taken; the default action of SIGPIPE would end the
    // whole test program here.
    EXPECT_TRUE(early.ok);
    EXPECT_EQ(early.stdout_text, "done\n");

    EXPECT_FALSE(s.run_input({}, "x").ok);
    EXPECT_FALSE(s.run_input({"/nonexistent/program"}, "x").ok);
    EXPECT_FALSE(s.run_input({"/bin/sh", "-c", "cat >/dev/null; exit 3"}, "x").ok);
}

TEST(SysQuery, RunsRealToolInEveryMode) {
    TempDir t;
    Sys real = make_sys(std::nullopt, false);
    Sys dry = make_sys(std::nullopt, true);
    Sys fixture = make_sys(t.path(), false);
    // Queries only ask, so they have to work even where changes are held back; otherwise a plan
    // could not be based on the machine's actual state.
    for (Sys* s : {&real, &dry, &fixture}) {
        EXPECT_EQ(s->query({"/bin/sh", "-c", "echo answer"}), std::optional<std::string>("answer\n"));
        // A non-zero exit discards the output, unlike run, which hands back what was printed along
        // with ok set to false.
        EXPECT_EQ(s->query({"/bin/sh", "-c", "echo answer; exit 2"}), std::nullopt);
        EXPECT_EQ(s->query({"/nonexistent/program"}), std::nullopt);
        EXPECT_EQ(s->query({}), std::nullopt);
        EXPECT_TRUE(s->steps().empty());
    }
    // Together with the empty steps above, this shows that a query leaves no trace in either
    // record.
    EXPECT_FALSE(fs::exists(t / ".vastel-fixture/commands.log"));
}

TEST(SysSteps, StepsAndTake) {
    Sys s = make_sys(std::nullopt, false);
    std::string owned = "second";
    s.step("first");
    s.step(std::move(owned));
    EXPECT_EQ(s.steps(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(s.steps().size(), 2u);  // copying keeps them
    // take_steps hands the list over and leaves the Sys empty, so a second call gets nothing and
    // no step is reported twice.
    EXPECT_EQ(s.take_steps(), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(s.steps().empty());
    EXPECT_TRUE(s.take_steps().empty());
}

// A check of what was just changed, and a record written ahead of a change,
// run where changes land and give their answer; a plan changes nothing, so
// there they neither run nor fail.
TEST(SysVerifyChanges, RunsWhereChangesLand) {
    TempDir t;
    struct Case {
        std::optional<fs::path> root;
        bool dry_run;
        // Only dry_run decides: with or without a root, the callback runs exactly when dry_run is
        // false.
        bool runs;
    } cases[] = {{std::nullopt, false, true}, {t.path(), false, true}, {std::nullopt, true, false}, {t.path(), true, false}};
    for (const auto& c : cases) {
        Sys s = make_sys(c.root, c.dry_run);
        int ran = 0;
        // The callback can only fail, so an ok answer means it was not called; the counter
        // confirms that separately.
        auto failing = s.verify_changes([&]() -> Result<void, Fail> {
            ++ran;
            return unexpected(Fail("CHECK_FAILED", "x"));
        });
        EXPECT_EQ(ran, c.runs ? 1 : 0) << s.mode_text();
        EXPECT_EQ(failing.ok(), !c.runs) << s.mode_text();
        if (!failing) {
            EXPECT_EQ(failing.error().code, "CHECK_FAILED");
        }
        EXPECT_EQ(s.plans_only(), c.dry_run) << s.mode_text();
        auto ahead = s.write_ahead([&]() -> Result<void, Fail> {
            ++ran;
            return unexpected(Fail("WRITE_FAILED", "x"));
        });
        // ran carries on from the first check, so a mode that runs callbacks has now reached 2.
        EXPECT_EQ(ran, c.runs ? 2 : 0) << s.mode_text();
        EXPECT_EQ(ahead.ok(), !c.runs) << s.mode_text();
        EXPECT_TRUE(s.steps().empty());
    }
}

TEST(SysTexts, OwnerFailAndHash) {
    // The user name passed to text matters only for Owner::user; the root forms ignore it, and a
    // group given by number stays a number.
    EXPECT_EQ(Owner::root_wheel().text("alice"), "root:wheel");
    EXPECT_EQ(Owner::root_group(501).text("alice"), "root:501");
    EXPECT_EQ(Owner::user().text("alice"), "alice:staff");

    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    // A path need not be valid UTF-8, but the message must be: the stray byte becomes U+FFFD, as
    // in command output.
    EXPECT_EQ(fail_path("X", "/a\xff" "b").text, "/a\xef\xbf\xbd" "b");
    EXPECT_EQ(fail_error("X", "/p", EACCES).text, "/p: Permission denied (os error 13)");
    EXPECT_EQ(fail_owner("X", "/p", 502).text, "/p owned by uid 502");
    EXPECT_EQ(fail_error_only("X", ENOENT).text, "No such file or directory (os error 2)");
    EXPECT_EQ(Fail("WRITE_FAILED", "why").display(), "WRITE_FAILED: why");

    // At least four octal digits, padded with zeros: 0755 keeps its leading 0, while in 02755 the
    // setgid bit takes that place.
    EXPECT_EQ(sys::mode_text(0755), "0755");
    EXPECT_EQ(sys::mode_text(02755), "2755");
    EXPECT_EQ(sys::mode_text(0), "0000");

    EXPECT_EQ(sys::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The same eight digits end the group name vastel_0d6e4079 in the FixtureStore tests.
    EXPECT_EQ(sys::sha256_hex("main").substr(0, 8), "0d6e4079");
}
