/*
 * Checks the vasteld command line from two sides. The first four tests run the built program as a
 * child process and compare its standard output, standard error and exit code, while the last
 * three call the library functions behind it directly. What may touch files is mostly pointed at a
 * temporary root through --root or a Sys, so paths such as /Users/owned are looked up under that
 * folder. The two tests that do without a root depend on who runs them and on which tools the
 * machine has, and skip themselves otherwise. Expected JSON is compared as exact text, so key
 * order and spacing count as part of the contract.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon-macos/cli/cli.hpp"
#include "testing/children.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using cli::read_receipt_doc;
using cli::record_user;
using cli::resolve_user;
using cli::usage_text;
using cli::UserSources;
using testing::spit;

// The arguments are taken by value because the program's path is inserted in front of them as
// argv[0]; a test's own table keeps its words unchanged. The child gets just these two variables,
// so a setting in the developer's shell can't change a result.
testing::RunResult vasteld(std::vector<std::string> args) {
    args.insert(args.begin(), VORLO_VASTELD);
    return testing::run_program(args, {"TZ=UTC", "PATH=/usr/bin:/bin"}, "");
}

// Builds the refusal line with its keys in alphabetical order, as the program prints them. The
// detail is pasted in without JSON escaping, so a case whose text holds a quote or a backslash has
// to escape it itself.
std::string usage(const std::string& detail) {
    return R"({"detail":")" + detail + R"(","error_code":"USAGE","status":"FAIL"})";
}

// A word the parser does not know, or none: the refusal points to --help.
std::string unknown(const std::string& detail) { return usage(detail + " (vasteld --help lists the commands and options)"); }

TEST(Cli, OneLineExitCodeAndNothingOnStandardError) {
    testing::TempDir root;
    const std::string r = root.str();
    const std::string version = R"({"daemon":"vasteld","platform":"macos","version":"0.1.7"})";
    struct Case {
        std::vector<std::string> args;
        std::string line;
        int code;
    };
    // The rows also pin which check speaks first. Numbers are checked even for version, which
    // ignores a malformed --id. A uid or gid has to fit 32 bits: 4294967295 passes, even with a
    // leading plus, and 4294967296 is refused. An install id may have 32 characters but not 33. An
    // unknown word is refused before a later --help is seen, and each byte that isn't UTF-8 comes
    // out as one replacement character, which keeps the line valid JSON.
    const Case cases[] = {
        {{}, unknown("missing command"), 2},
        {{"version"}, version, 0},
        {{"--version"}, version, 0},
        {{"version", "--id", "Not Valid"}, version, 0},
        {{"version", "--uid", "x"}, usage("--uid must be a number"), 2},
        {{"--dry-run"}, unknown("missing command"), 2},
        {{"status"}, usage("--id <install id> is required"), 2},
        {{"status", "--id"}, usage("--id needs a value"), 2},
        {{"run", "--id", "main", "--root"}, usage("--root needs a value"), 2},
        {{"version", "--uid", "-1"}, usage("--uid must be a number"), 2},
        {{"version", "--uid", "+"}, usage("--uid must be a number"), 2},
        {{"version", "--uid", ""}, usage("--uid must be a number"), 2},
        {{"version", "--gid", "4294967296"}, usage("--gid must be a number"), 2},
        {{"version", "--uid", "+4294967295", "--gid", "+0"}, version, 0},
        {{"version", "--port", "0"}, usage("--port must be 1-65535"), 2},
        {{"version", "--port", "65536"}, usage("--port must be 1-65535"), 2},
        {{"version", "--port", "65535"}, version, 0},
        {{"version", "--id=main"}, unknown("unknown argument --id=main"), 2},
        {{"version", "-help"}, unknown("unknown argument -help"), 2},
        {{"--Help"}, unknown("unknown argument --Help"), 2},
        {{"--bogus", "--help"}, unknown("unknown argument --bogus"), 2},
        {{"version", "\xff\xfe"}, unknown("unknown argument \xEF\xBF\xBD\xEF\xBF\xBD"), 2},
        // A value is taken whatever it looks like; the later word wins.
        {{"install", "status", "--id", "--dry-run"}, usage("INSTALL_ID_INVALID: --dry-run"), 2},
        {{"status", "--id", "main", "--id", "Main"}, usage("INSTALL_ID_INVALID: Main"), 2},
        {{"status", "--id", std::string(33, 'a')}, usage("INSTALL_ID_INVALID: " + std::string(33, 'a')), 2},
        {{"status", "--id", "-main"}, usage("INSTALL_ID_INVALID: -main"), 2},
        {{"status", "--id", "main", "--root", r + "/missing"},
         usage("--root " + r + "/missing: No such file or directory (os error 2)"), 2},
        {{"run", "--id", "main", "--root", r, "--uid", "0"},
         usage("PROTECTED_USER_UNRESOLVED: the daemon refuses to run for uid 0; pass --uid or write the install "
               "receipt first"),
         2},
        {{"run", "--id", "main", "--root", r, "--uid", "501", "--home", "relative"},
         usage("HOME_INVALID: relative"), 2},
        {{"run", "--dry-run", "--id", std::string(32, 'a'), "--root", r, "--uid", "501", "--home", "/Users/a"},
         R"({"detail":"the daemon loop is not started in dry-run","op":"run","status":"PLAN"})", 0},
    };
    for (const auto& c : cases) {
        std::string what;
        for (const auto& a : c.args) what += a + " ";
        const auto got = vasteld(c.args);
        EXPECT_EQ(got.out, c.line + "\n") << what;
        EXPECT_EQ(got.status, c.code) << what;
        EXPECT_EQ(got.err, "") << what;
    }
    // Checked once after all rows, since those that pass --root with an existing folder share this
    // one; Library is where the receipt would be written.
    EXPECT_FALSE(fs::exists(root / "Library")) << "a refused or planned run wrote nothing";
}

// Help wins over a complete command as well as standing alone, and always exits 0. The expected
// text comes from usage_text() linked into the test, so the program and the library have to agree
// on it.
TEST(Cli, HelpPrintsTheUsageWhereverItIsAsked) {
    testing::TempDir root;
    const std::vector<std::vector<std::string>> lines = {
        {"--help"},
        {"-h"},
        {"help"},
        {"status", "--id", "main", "--root", root.str(), "-h"},
        {"--help", "uninstall"},
        {"run", "--help", "--uid", "501"},
    };
    for (const auto& args : lines) {
        std::string what;
        for (const auto& a : args) what += a + " ";
        const auto got = vasteld(args);
        EXPECT_EQ(got.status, 0) << what;
        EXPECT_EQ(got.out, usage_text() + "\n") << what;
        EXPECT_EQ(got.err, "") << what;
    }
    // Every command word and option the parser knows is in the text.
    const std::string text = usage_text();
    // The search puts a space before each word, because many are part of another: "version" would
    // be found in "--version", "run" in "--dry-run" and "-h" in "--help", hiding a missing entry.
    for (const char* word : {"plan", "install", "status", "verify", "uninstall", "retire", "patrol", "run",
                             "version", "--version", "--id", "--uid", "--gid", "--user", "--home", "--root",
                             "--port", "--payload", "--api-base", "--dry-run", "--retire-v5", "--v5", "--others",
                             "--once", "--help", "-h"}) {
        EXPECT_NE(text.find(std::string(" ") + word), std::string::npos) << word;
    }
    EXPECT_FALSE(fs::exists(root / "Library"));
}

TEST(Cli, PatrolAndRunNeedRootOutsideAFixture) {
    if (::geteuid() == 0) GTEST_SKIP() << "runs as root";
    for (const char* cmd : {"patrol", "run"}) {
        // Id, uid and home are all given so that no usage refusal, which exits with 2, comes
        // before the root check, which exits with 1. Without --root the command is meant for the
        // real machine.
        const auto got = vasteld({cmd, "--id", "main", "--uid", "501", "--home", "/Users/a"});
        EXPECT_EQ(got.out, "{\"error_code\":\"RUN_AS_ROOT_REQUIRED\",\"status\":\"FAIL\"}\n") << cmd;
        EXPECT_EQ(got.status, 1);
    }
}

TEST(Cli, AnUninstallWhoseToolsCannotStartFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "the machine's uninstall needs root";
    // Only where none of them exists does the run stop before it changes
    // anything of this machine.
    for (const char* tool : {"/bin/launchctl", "/usr/bin/dscl", "/usr/sbin/dseditgroup", "/sbin/pfctl"}) {
        if (fs::exists(tool)) GTEST_SKIP() << tool << " is there";
    }
    const auto got = vasteld({"uninstall", "--id", "main", "--uid", "501", "--home", "/Users/nobody-here"});
    EXPECT_EQ(got.status, 1) << got.out;
    // With exceptions turned off, unreadable output gives a discarded value, which is_object()
    // rejects, so the failure message can show what was printed.
    const auto report = nlohmann::json::parse(got.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << got.out;
    EXPECT_EQ(report["status"], "FAIL");
    EXPECT_EQ(report["error_code"], "REMOVE_FAILED");
    const std::string detail = report["detail"].get<std::string>();
    EXPECT_NE(detail.find("/bin/launchctl: No such file or directory"), std::string::npos) << detail;
    // Searches the whole output and not just the detail, so a failed run can't claim success in
    // another key.
    EXPECT_EQ(got.out.find("Brenmoor removed"), std::string::npos) << got.out;
}

// Each field is resolved on its own: option, then receipt, then environment for name and home,
// then fixed defaults. A uid or gid found in neither option nor receipt comes from the owner of
// the chosen home, and when that home can't be read, from the fallback uid, here 900, and group
// 20.
TEST(Cli, ProtectedUserSourceBySource) {
    testing::TempDir root;
    fs::create_directories(root / "Users/owned");
    // Only root can give the folder away. Otherwise it keeps the owner it was created with, so the
    // expected ids are read back from disk instead of being written into the table.
    const bool can_chown = ::geteuid() == 0 && ::chown((root / "Users/owned").c_str(), 612, 34) == 0;
    struct stat st {};
    ASSERT_EQ(::stat((root / "Users/owned").c_str(), &st), 0);
    const std::uint32_t home_uid = st.st_uid, home_gid = st.st_gid;

    const nlohmann::json full = {{"user", "rec"}, {"home", "/Users/rec"}, {"uid", 700}, {"gid_user", 70}};
    const nlohmann::json wrong = {{"user", 5}, {"home", nullptr}, {"uid", "700"}, {"gid_user", -1}};
    // Mixes sources within one user: uid 701 comes from the receipt, while the missing gid_user
    // falls through to the group of /Users/owned.
    const nlohmann::json uid_only = {{"uid", 701}, {"home", "/Users/owned"}};
    Args opts;
    opts.user = "opt";
    opts.home = "/Users/opt";
    opts.uid = 800;
    opts.gid = 80;
    UserSources env{"envuser", "/Users/owned", 900, root.path()};
    UserSources bare{std::nullopt, std::nullopt, 900, root.path()};
    struct Case {
        const char* what;
        Args args;
        std::optional<nlohmann::json> receipt;
        UserSources sources;
        SysUser want;
    };
    const Case cases[] = {
        {"options first", opts, full, env, {"opt", "/Users/opt", 800, 80}},
        {"then the receipt", {}, full, env, {"rec", "/Users/rec", 700, 70}},
        {"then the environment and the home's owner", {}, std::nullopt, env,
         {"envuser", "/Users/owned", home_uid, home_gid}},
        {"keys of the wrong shape count as missing", {}, wrong, env, {"envuser", "/Users/owned", home_uid, home_gid}},
        {"a uid without gid_user: the home's group", {}, uid_only, env, {"envuser", "/Users/owned", 701, home_gid}},
        {"nothing at all", {}, std::nullopt, bare, {"unknown", "/var/empty", 900, 20}},
        {"an unreadable home", {}, nlohmann::json{{"home", "/Users/missing"}}, bare,
         {"unknown", "/Users/missing", 900, 20}},
    };
    for (const auto& c : cases) {
        const SysUser got = resolve_user(c.args, c.receipt, c.sources);
        EXPECT_EQ(got.name, c.want.name) << c.what;
        EXPECT_EQ(got.home, c.want.home) << c.what;
        EXPECT_EQ(got.uid, c.want.uid) << c.what;
        EXPECT_EQ(got.gid, c.want.gid) << c.what;
    }
    // Confirms that the folder really had a foreign owner, so the rows above told the home's owner
    // apart from the user running the tests.
    if (can_chown) {
        EXPECT_EQ(home_uid, 612u);
    }
}

TEST(Cli, ReceiptDocumentUnderTheRoot) {
    testing::TempDir root;
    const fs::path file = root / "Library/Application Support/Brenmoor/main/install.json";
    EXPECT_FALSE(read_receipt_doc(root.path(), "main"));
    // A receipt that doesn't parse reads the same as an absent one: no document, and no error for
    // the caller to handle.
    spit(file, "{not json");
    EXPECT_FALSE(read_receipt_doc(root.path(), "main"));
    // One key is enough. The document comes back as parsed, without a check that the rest of a
    // receipt is there.
    spit(file, R"({"uid": 5})");
    auto doc = read_receipt_doc(root.path(), "main");
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["uid"], 5);
}

TEST(Cli, RecordingTheUserInTheReceipt) {
    testing::TempDir root;
    auto sys = Sys::create(root.path(), false, SysUser{"alice", "/Users/alice", 501, 20});
    ASSERT_TRUE(sys.ok());
    auto lay = Layout::create("main", "/Users/alice");
    ASSERT_TRUE(lay.ok());
    const fs::path file = sys->fs(lay->receipt());

    record_user(*sys, *lay);  // no receipt: nothing happens
    EXPECT_FALSE(fs::exists(file));

    // The old uid is text, to show that it is replaced whatever its type. The gid of 600 has to
    // survive, because the user's own group, 20, goes under gid_user; keys that record_user
    // doesn't set, such as port and helpers, are carried over.
    spit(file, R"({"version":"0.1.7","id":"main","port":47001,"gid":600,"uid":"old","helpers":{"sarkel":"b","dormit":"a"}})");
    record_user(*sys, *lay);
    EXPECT_EQ(testing::slurp(file),
              "{\n  \"gid\": 600,\n  \"gid_user\": 20,\n  \"helpers\": {\n    \"dormit\": \"a\",\n    \"sarkel\": \"b\"\n"
              "  },\n  \"home\": \"/Users/alice\",\n  \"id\": \"main\",\n  \"port\": 47001,\n  \"uid\": 501,\n"
              "  \"user\": \"alice\",\n  \"version\": \"0.1.7\"\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits in the comparison, so the rewritten
    // receipt has to be readable and writable by its owner and nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A null document parses but holds no keys, so it becomes an object with just the four user
    // keys.
    spit(file, "null");
    record_user(*sys, *lay);
    EXPECT_EQ(testing::slurp(file),
              "{\n  \"gid_user\": 20,\n  \"home\": \"/Users/alice\",\n  \"uid\": 501,\n  \"user\": \"alice\"\n}");
    // Text that doesn't parse is left byte for byte as it was, so a damaged receipt isn't replaced
    // by one holding only the user.
    spit(file, "{broken");
    record_user(*sys, *lay);
    EXPECT_EQ(testing::slurp(file), "{broken");
}

}  // namespace
}  // namespace vorlo
