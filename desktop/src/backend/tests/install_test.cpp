// The privileged install's pieces: the plan from the environment, the
// command line and its AppleScript form, the report reader, and runs of a
// stand-in daemon program that plays one outcome and records its arguments.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/install.hpp"
#include "backend/real_backend.hpp"
#include "backend_fixture.hpp"
#include "base/text.hpp"
#include "testing/files.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::ScopedEnv;

// Pins down the install code from its inputs to its outcome: a plan built from HOME, USER and the
// settings, the argument list and its AppleScript form, the report read back from the program's
// output, and the error codes. sample_plan gives a valid plan with fixed values, so the expected
// command lines can be written out in full. The run tests swap the daemon for a shell script
// through StandinPayload, pass its plan to run_privileged and look at both the result and the
// arguments the script recorded. A script has to be written before its run, and each run
// overwrites the recorded arguments of the last.
InstallPlan sample_plan(std::string home = "/Users/u") {
    InstallPlan p;
    p.program = "/p/vasteld";
    p.payload_dir = "/p";
    p.user = "u";
    p.home = home;
    p.uid = 1001;
    p.gid = 1001;
    return p;
}

TEST(InstallCommand, AppleScriptQuotesEveryArgument) {
    // A shell command that ends with a non-zero status makes do shell script raise an error
    // instead of handing back its output. The "|| true" keeps the output, and "2>&1" puts standard
    // error into it. Without the last clause AppleScript would turn line feeds into carriage
    // returns.
    EXPECT_EQ(install::applescript(sample_plan(), false),
              R"(do shell script "'/p/vasteld' 'install' '--id' 'main' '--user' 'u' '--home' '/Users/u' )"
              R"('--uid' '1001' '--gid' '1001' '--payload' '/p' '--allow-local-ports' '' 2>&1 || true" with administrator privileges )"
              R"(without altering line endings)");
    // The uninstall form of the same plan has neither --payload nor --allow-local-ports.
    EXPECT_EQ(install::applescript(sample_plan(), true),
              R"(do shell script "'/p/vasteld' 'uninstall' '--id' 'main' '--user' 'u' '--home' '/Users/u' )"
              R"('--uid' '1001' '--gid' '1001' 2>&1 || true" with administrator privileges )"
              R"(without altering line endings)");
    // Two layers of quoting meet here. The shell layer turns the quote in o'n into '\'' and the
    // AppleScript string then doubles the backslash, which gives '\\''.
    const auto quote = install::applescript(sample_plan("/Users/o'n"), false);
    EXPECT_NE(quote.find(R"('/Users/o'\\''n')"), std::string::npos) << quote;
    // A double quote means nothing inside shell single quotes, but it would end the AppleScript
    // string, so it alone gets a backslash.
    const auto dquote = install::applescript(sample_plan("/Users/a\"b"), false);
    EXPECT_NE(dquote.find(R"('/Users/a\"b')"), std::string::npos) << dquote;
    // An empty argument has to survive as '' or the shell would drop it, and --allow-local-ports
    // would lose its value when there are no ports.
    EXPECT_EQ(text::shell_quote(""), "''");
    EXPECT_EQ(text::shell_quote("it's"), R"('it'\''s')");
}

TEST(InstallCommand, OptionalArgumentsOnlyForTheInstall) {
    InstallPlan p = sample_plan();
    // These three fields add arguments to the install alone; the uninstall expected below comes
    // from the same plan without them.
    p.retire_v5 = true;
    p.api_base = "https://api.example";
    p.allow_local_ports = {7890, 8080};
    const std::vector<std::string> install = {"/p/vasteld", "install", "--id",      "main", "--user",     "u",
                                              "--home",     "/Users/u", "--uid",    "1001", "--gid",      "1001",
                                              "--payload",  "/p",       "--retire-v5", "--api-base", "https://api.example",
                                              "--allow-local-ports", "7890,8080", "--dry-run"};
    // Extra arguments go after everything taken from the plan. The two ports are joined by a comma
    // into one argument, 7890,8080.
    EXPECT_EQ(install::daemon_args(p, false, {"--dry-run"}), install);
    const std::vector<std::string> uninstall = {"/p/vasteld", "uninstall", "--id",  "main", "--user", "u",
                                                "--home",     "/Users/u",  "--uid", "1001", "--gid",  "1001"};
    EXPECT_EQ(install::daemon_args(p, true), uninstall);
    // The direct form splits the same list: the program stands apart and the arguments start at
    // the subcommand.
    const auto direct = install::direct_command(p, true, {"--root", "/r"});
    EXPECT_EQ(direct.program, "/p/vasteld");
    // front() and back() are undefined on an empty vector, so stop here if it is one.
    ASSERT_FALSE(direct.args.empty());
    EXPECT_EQ(direct.args.front(), "uninstall");
    EXPECT_EQ(direct.args.back(), "/r");
}

TEST(InstallReportReader, FirstJsonLineIsTheReport) {
    struct Case {
        const char* name;
        std::string text;
        // Whether a report is expected at all; status and port are compared only when it is.
        bool read;
        std::string status;
        std::optional<std::uint16_t> port;
    };
    // Blank lines and plain text are passed over, and what follows the report is ignored. A report
    // must fit on one line: split in two, its first line is not complete JSON and nothing is read.
    // A bad field does not lose the report: a status that is not text becomes FAIL, and a port
    // that is text, negative or above 65535 becomes absent.
    const Case cases[] = {
        {"log lines first", "step one\n  \nwarn: x\n{\"status\":\"PASS\",\"port\":47001}\ntrailer\n", true, "PASS", 47001},
        {"carriage return before line feed", "log\r\n  {\"status\":\"PASS\",\"port\":1}\r\n", true, "PASS", 1},
        {"over two lines", "{\"status\":\n\"PASS\"}\n", false, "", std::nullopt},
        {"nothing", "", false, "", std::nullopt},
        {"not JSON", "{oops\n", false, "", std::nullopt},
        {"no text status", "{\"status\":1}", true, "FAIL", std::nullopt},
        {"port too large", "{\"status\":\"PASS\",\"port\":70000}", true, "PASS", std::nullopt},
        {"port negative", "{\"status\":\"PASS\",\"port\":-1}", true, "PASS", std::nullopt},
        {"port as text", "{\"status\":\"PASS\",\"port\":\"5\"}", true, "PASS", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = install::parse_report(c.text);
        ASSERT_EQ(r.has_value(), c.read) << c.name;
        // Having no report is the expected result in some rows, so leave before the optional is
        // dereferenced.
        if (!r) continue;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(r->port, c.port) << c.name;
    }
    // One report with several fields of the wrong type. The number in detail reads as absent, the
    // 1 among the steps is left out while its neighbours stay, and the text in warnings gives an
    // empty list.
    const auto full = install::parse_report(
        R"({"status":"FAIL","error_code":"E","detail":7,"gid":4294967295,"steps":["a",1,"b"],"warnings":"w","unfenced":[{"pid":1}]})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->error_code, "E");
    EXPECT_EQ(full->detail, std::nullopt);
    // The largest 32-bit unsigned value, which a signed 32-bit read would not hold.
    EXPECT_EQ(full->gid, 4294967295u);
    EXPECT_EQ(full->steps, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(full->warnings.empty());
    ASSERT_EQ(full->unfenced.size(), 1u);
    EXPECT_EQ(full->unfenced[0]["pid"], 1);
}

TEST(InstallRecordText, CompactWithSortedKeys) {
    InstallRecord r;
    r.port = 47001;
    r.steps = {"a"};
    r.at = 1765000000;
    // The keys come out in alphabetical order whatever order the fields were set in. The unset gid
    // is written as null and the empty warnings as an empty list, so neither key goes missing.
    EXPECT_EQ(r.to_text(), R"({"at":1765000000,"gid":null,"port":47001,"steps":["a"],"warnings":[]})");
}

TEST(InstallErrorCode, EachVariant) {
    EXPECT_EQ((InstallError{install_error::Cancelled{}}).code(), "USER_CANCELLED");
    // The missing program's path becomes part of the code after the colon, while Message and Code
    // below pass their text through unchanged.
    EXPECT_EQ((InstallError{install_error::DaemonMissing{"/p/vasteld"}}).code(), "VASTELD_MISSING:/p/vasteld");
    EXPECT_EQ((InstallError{install_error::Message{"ARG_INVALID:user"}}).code(), "ARG_INVALID:user");
    EXPECT_EQ((InstallError{install_error::Code{"TIMEOUT"}}).code(), "TIMEOUT");
}

TEST(InstallPlanFromEnvironment, IdentityAndApiBase) {
    testing::BackendRig rig;
    auto b = rig.make();
    testing::TempDir home;
    ScopedEnv h("HOME", home.str().c_str());
    ScopedEnv u("USER", "alice");
    struct stat st {};
    // The expected uid and gid are read from the home folder itself. On some systems a new folder
    // takes its group from its parent, so the group of the running process could differ.
    ASSERT_EQ(::stat(home.str().c_str(), &st), 0);

    struct Case {
        std::optional<std::string> setting;
        std::optional<std::string> api_base;
    };
    // Blanks around the address are trimmed, and a setting of nothing but blanks counts as unset.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"   ", std::nullopt},
        {" https://x ", "https://x"},
        {"https://x", "https://x"},
    };
    for (const auto& c : cases) {
        // One backend serves all the rows, so each row must write its setting, with null for none,
        // or the previous value would carry over.
        ASSERT_TRUE(b->settings_store().set(SettingKey::CustomApiBase,
                                            c.setting ? nlohmann::json(*c.setting) : nlohmann::json(nullptr)));
        // The second argument comes back as retire_v5, checked at the end of the loop.
        auto p = install::plan(*b, true);
        ASSERT_TRUE(p) << p.error().dump();
        EXPECT_EQ(p->api_base, c.api_base) << c.setting.value_or("(none)");
        EXPECT_EQ(p->user, "alice");
        EXPECT_EQ(p->home, home.path());
        EXPECT_EQ(p->uid, st.st_uid);
        EXPECT_EQ(p->gid, st.st_gid);
        EXPECT_EQ(p->program, b->config().payload_dir / "vasteld");
        EXPECT_EQ(p->id, "main");
        EXPECT_TRUE(p->retire_v5);
    }

    // A path inside the temporary home that is not created.
    const std::string missing = (home / "gone").string();
    // Held here: the table keeps pointers into these strings.
    const std::string home_text = home.str();
    const struct {
        const char* name;
        const char* home;
        const char* user;
    } refused[] = {
        {"no HOME", nullptr, "alice"},
        {"no USER", home_text.c_str(), nullptr},
        {"empty USER", home_text.c_str(), ""},
        {"USER not UTF-8", home_text.c_str(), "\xff"},
        {"HOME missing", missing.c_str(), "alice"},
    };
    for (const auto& c : refused) {
        ScopedEnv hh("HOME", c.home);
        ScopedEnv uu("USER", c.user);
        auto p = install::plan(*b, false);
        ASSERT_FALSE(p) << c.name;
        // The five causes share one fixed error, so none of the offending text, such as the
        // invalid byte in USER, ends up in it.
        EXPECT_EQ(p.error().dump(), R"({"code":"DAEMON_NOT_RUNNING","detail":"USER_UNKNOWN"})") << c.name;
    }
}

// A payload folder whose `vasteld` is a shell script: it records its
// arguments one per line and then runs `body`.
struct StandinPayload {
    testing::TempDir dir;
    fs::path program() const { return dir / "vasteld"; }
    fs::path args_file() const { return dir / "args"; }
    void script(const std::string& body) const {
        // The arguments are recorded before the body runs, so even a body that fails or kills
        // itself leaves them behind. The single > replaces the record of an earlier run, and an
        // empty argument shows as an empty line.
        testing::spit(program(), "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                     args_file().string() + "'\n" + body + "\n");
        // The script is started as a program, so it needs the execute bit.
        fs::permissions(program(), fs::perms::owner_all);
    }
    InstallPlan plan() const {
        // The user and home stay made up, since the script does no more than record them.
        InstallPlan p = sample_plan();
        p.program = program();
        p.payload_dir = dir.path();
        return p;
    }
    std::string args() const { return testing::slurp(args_file()); }
};

TEST(InstallRun, OutcomesOfTheStandin) {
    StandinPayload payload;
    const AppMode fake(install_mode::FakeRoot{"/r"});
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> status;  // a report with this status, else the error code
        std::string error;
    };
    // A report counts however much is logged before it. The long row writes 16384 lines of 64
    // bytes, 1 MiB, to standard output and about as much to standard error, far more than a pipe
    // holds, so a runner that did not read while the program runs would stall. The -128 text turns
    // a plain exit 1 into USER_CANCELLED. Other runs without a report give their exit status, with
    // -1 for a death by signal.
    const Case cases[] = {
        {"a report", R"(echo 'log'; echo '{"status":"PASS","port":47001}')", "PASS", ""},
        {"a megabyte of log lines first",
         R"(i=0; while [ $i -lt 16384 ]; do echo 'a log line of sixty-four bytes, written to fill the pipe......'; )"
         R"(echo 'and the same on standard error, which is captured as well...' >&2; i=$((i+1)); done; )"
         R"(echo '{"status":"PASS"}')",
         "PASS", ""},
        {"cancelled", "echo 'execution error: User canceled. (-128)' >&2; exit 1", std::nullopt, "USER_CANCELLED"},
        {"exit 3, no report", "echo nothing; exit 3", std::nullopt, "NO_REPORT:exit=3"},
        {"exit 0, report over two lines", "echo '{\"status\":'; echo '\"PASS\"}'", std::nullopt, "NO_REPORT:exit=0"},
        {"killed by a signal", "kill -9 $$", std::nullopt, "NO_REPORT:exit=-1"},
    };
    for (const auto& c : cases) {
        payload.script(c.body);
        const auto started = std::chrono::steady_clock::now();
        auto got = install::run_privileged(payload.plan(), false, fake, 20s);
        // Below the 20 s deadline, so a run that ends only because time ran out fails here too.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << c.name;
        if (c.status) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().code();
            EXPECT_EQ(got->status, *c.status) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().code(), c.error) << c.name;
        }
    }
    payload.script("echo '{\"status\":\"PASS\"}'");
    ASSERT_TRUE(install::run_privileged(payload.plan(), false, fake, 20s));
    // With no ports the value after --allow-local-ports is an empty line. The fake root adds
    // --root and its folder at the very end.
    EXPECT_EQ(payload.args(),
              "install\n--id\nmain\n--user\nu\n--home\n/Users/u\n--uid\n1001\n--gid\n1001\n--payload\n" +
                  payload.dir.str() + "\n--allow-local-ports\n\n--root\n/r\n");
}

TEST(InstallRun, ModesAndRefusals) {
    StandinPayload payload;
    payload.script("echo '{\"status\":\"PLAN\",\"steps\":[\"s1\"]}'");

    ::testing::internal::CaptureStderr();
    auto dry = install::run_privileged(payload.plan(), false, AppMode(install_mode::DryRun{}), 20s);
    // Taken before the first assertion, because a fatal failure ahead of it would leave standard
    // error captured.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dry) << dry.error().code();
    EXPECT_EQ(dry->status, "PLAN");
    // The dry run prints the administrator command it stands for, but starts the program directly,
    // with --dry-run added.
    EXPECT_EQ(err, "[brenmoor dry-run] would run: osascript -e " + install::applescript(payload.plan(), false) + "\n");
    EXPECT_NE(payload.args().find("--dry-run\n"), std::string::npos) << payload.args();

    // No osascript on this system: the real mode fails cleanly.
    if (!fs::exists("/usr/bin/osascript")) {
        // Where osascript exists this part is skipped, so the test does not bring up a password
        // dialog.
        auto admin = install::run_privileged(payload.plan(), false, AppMode(install_mode::Admin{}), 20s);
        ASSERT_FALSE(admin);
        EXPECT_EQ(admin.error().code(), "SPAWN:NotFound");
    }

    InstallPlan missing = payload.plan();
    missing.program = payload.dir / "nothing";
    auto gone = install::run_privileged(missing, false, AppMode(install_mode::FakeRoot{"/r"}), 20s);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), "VASTELD_MISSING:" + missing.program.string());

    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas below capture nothing.
        void (*change)(InstallPlan&);
        const char* code;
    };
    // Each row spoils one field of a valid plan. The bell's string is split because a hex escape
    // would otherwise take in the b that follows. The leading blank is refused here although
    // install::plan trims it: the runner checks the address as given.
    const Case refusals[] = {
        {"bell in the user", [](InstallPlan& p) { p.user = "a\x07" "b"; }, "ARG_INVALID:user"},
        {"C1 control in the home", [](InstallPlan& p) { p.home = "/Users/\xc2\x85x"; }, "ARG_INVALID:home"},
        {"upper case id", [](InstallPlan& p) { p.id = "Main"; }, "ARG_INVALID:id"},
        {"plain http", [](InstallPlan& p) { p.api_base = "http://x"; }, "ARG_INVALID:api_base"},
        {"leading blank", [](InstallPlan& p) { p.api_base = " https://x"; }, "ARG_INVALID:api_base"},
        {"inner no-break space", [](InstallPlan& p) { p.api_base = "https://a\xc2\xa0" "b"; }, "ARG_INVALID:api_base"},
    };
    for (const auto& c : refusals) {
        InstallPlan p = payload.plan();
        c.change(p);
        ::unlink(payload.args_file().c_str());
        // The record of an earlier run was removed just above, so a file found afterwards would
        // mean that the program had started.
        auto got = install::run_privileged(p, false, AppMode(install_mode::FakeRoot{"/r"}), 20s);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().code(), c.code) << c.name;
        EXPECT_FALSE(fs::exists(payload.args_file())) << c.name << ": nothing ran";
    }
}

TEST(InstallRun, PastTheDeadlineTheWholeGroupIsKilled) {
    StandinPayload payload;
    const fs::path pid_file = payload.dir / "grandchild";
    // A grandchild that would outlive its parent unless its group is killed.
    payload.script("sleep 60 & echo $! > '" + pid_file.string() + "'; wait");
    const auto started = std::chrono::steady_clock::now();
    // The sleeper inherits the script's output and would hold it open for 60 s. Returning within
    // 10 s shows that the runner does not wait for it.
    auto got = install::run_privileged(payload.plan(), false, AppMode(install_mode::FakeRoot{"/r"}), 500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "TIMEOUT");
    const std::string pid = testing::slurp(pid_file);
    // std::stoi throws on empty text.
    ASSERT_FALSE(pid.empty());
    // Gone, or a zombie waiting for whoever adopted it.
    auto ended = [&] {
        const std::string stat = testing::proc_text("/proc/" + std::to_string(std::stoi(pid)) + "/stat");
        // The process name stands in parentheses and may itself contain one, so search from the
        // end. In "4242 (sleep) S 1" the last one is at index 11 and the state letter at 13.
        const auto close = stat.rfind(')');
        return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
    };
    bool gone = false;
    // A kill takes effect a little later, so look up to 100 times, 20 ms apart, about 2 s in all.
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ended();
        if (!gone) ::usleep(20000);
    }
    EXPECT_TRUE(gone) << "the sleeper " << pid << " still runs";
}

}  // namespace
}  // namespace vorlo
