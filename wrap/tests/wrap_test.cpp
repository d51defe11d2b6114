// The wrap tools as processes: a process started through them keeps its
// group through bash -c and sh -c, and bad invocations end as a shell's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/children.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_user.hpp"

namespace fs = std::filesystem;
using vorlo::testing::RunResult;

namespace {

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin", "WRAP_TEST=kept"};

RunResult run(const std::vector<std::string>& argv) { return vorlo::testing::run_program(argv, kEnv, ""); }

// As the tests' unprivileged user, with no groups besides its own.
RunResult run_as_user(std::vector<std::string> argv) {
    const auto u = vorlo::testing::test_user();
    std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(u.uid),
                                     "--regid=" + std::to_string(u.gid), "--clear-groups", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return run(full);
}

// A folder the test user can reach, holding root-owned copies of programs
// setgid to a group the test user is not in.
class GroupedCopies : public ::testing::Test {
protected:
    static constexpr gid_t kGroup = 4711;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "giving a file a test group needs root";
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to act as the test user";
        ASSERT_NE(vorlo::testing::test_user().gid, kGroup);
        ::chmod(dir_.path().c_str(), 0755);
        dormit_ = copy(WRAP_DORMIT, "dormit", 02755);
        sarkel_setgid_ = copy(WRAP_SARKEL, "sarkel-setgid", 02755);
        sarkel_ = copy(WRAP_SARKEL, "sarkel", 0755);
        // A Claude executable as the marking leaves it: setgid, nothing else.
        marked_ = copy("/usr/bin/env", "marked-env", 02755);
        auto direct = run_as_user({dormit_, "id", "-g"});
        if (direct.out != std::to_string(kGroup) + "\n")
            GTEST_SKIP() << "the test user cannot run a setgid copy here (a nosuid mount, or a temporary folder it "
                            "cannot reach): "
                         << direct.out << direct.err;
    }

    std::string copy(const std::string& from, const std::string& name, mode_t mode) {
        const fs::path to = dir_ / name;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        EXPECT_EQ(::chown(to.c_str(), 0, kGroup), 0);
        EXPECT_EQ(::chmod(to.c_str(), mode), 0);
        return to.string();
    }

    vorlo::testing::TempDir dir_;
    std::string dormit_, sarkel_setgid_, sarkel_, marked_;
};

TEST_F(GroupedCopies, ShellsBelowTheToolsKeepTheGroup) {
    const std::string group = std::to_string(kGroup) + "\n";
    // The fault they close: a setgid program's shells drop the group.
    for (const char* shell : {"bash", "sh"})
        EXPECT_NE(run_as_user({marked_, shell, "-c", "id -g"}).out, group) << shell << " kept it without help";

    struct Case {
        const char* name;
        std::vector<std::string> argv;
    } cases[] = {
        {"dormit, bash", {dormit_, "bash", "-c", "id -g"}},
        {"dormit, sh", {dormit_, "sh", "-c", "id -g"}},
        {"dormit, a shell two deep", {dormit_, "sh", "-c", "bash -c 'id -g'"}},
        {"setgid sarkel, one command", {sarkel_setgid_, "bash -c 'id -g'"}},
        {"setgid sarkel, sh", {sarkel_setgid_, "id -g"}},
        {"setgid sarkel, an argument vector", {sarkel_setgid_, "bash", "-c", "id -g"}},
        // As Claude Code runs it: a marked Claude (effective group only)
        // starts the plain sarkel with its command.
        {"marked Claude through sarkel", {marked_, sarkel_, "bash -c 'id -g'"}},
        {"marked Claude through sarkel, sh", {marked_, sarkel_, "sh -c 'id -g'"}},
    };
    for (const auto& c : cases) {
        auto got = run_as_user(c.argv);
        EXPECT_EQ(got.out, group) << c.name << ": " << got.err;
        EXPECT_EQ(got.status, 0) << c.name;
    }
    // Real, effective and saved group alike: nothing can fall back.
    auto ids = run_as_user({dormit_, "sh", "-c", "grep '^Gid:' /proc/self/status"});
    EXPECT_EQ(ids.out, "Gid:\t4711\t4711\t4711\t4711\n") << ids.err;
}

TEST(WrapTools, InvocationsAsAShellAnswersThem) {
    vorlo::testing::TempDir dir;
    const fs::path plain = dir / "not-runnable";
    vorlo::testing::spit(plain, "data\n");
    ::chmod(plain.c_str(), 0644);
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string out, err;
    } cases[] = {
        {{WRAP_DORMIT}, 127, "", "dormit: usage: dormit PROGRAM [ARGUMENT...]\n"},
        {{WRAP_DORMIT, "/no/such/program"}, 127, "", "dormit: /no/such/program: No such file or directory\n"},
        {{WRAP_DORMIT, "no-such-program-here"}, 127, "", "dormit: no-such-program-here: No such file or directory\n"},
        {{WRAP_DORMIT, plain.string()}, 126, "", "dormit: " + plain.string() + ": Permission denied\n"},
        {{WRAP_DORMIT, "printf", "%s|", "a b", "c"}, 0, "a b|c|", ""},
        {{WRAP_DORMIT, "sh", "-c", "echo $WRAP_TEST; exit 4"}, 4, "kept\n", ""},
        {{WRAP_SARKEL}, 127, "", "sarkel: usage: sarkel COMMAND | sarkel PROGRAM ARGUMENT...\n"},
        {{WRAP_SARKEL, "echo $WRAP_TEST \"a  b\"; exit 3"}, 3, "kept a  b\n", ""},
        {{WRAP_SARKEL, "printf", "%s|", "a b", "$WRAP_TEST"}, 0, "a b|$WRAP_TEST|", ""},
        {{WRAP_SARKEL, "/no/such/program", "x"}, 127, "", "sarkel: /no/such/program: No such file or directory\n"},
        {{WRAP_SARKEL, plain.string(), "x"}, 126, "", "sarkel: " + plain.string() + ": Permission denied\n"},
    };
    for (const auto& c : cases) {
        auto got = run(c.argv);
        const std::string name = c.argv.size() > 1 ? c.argv[0] + " " + c.argv[1] : c.argv[0];
        EXPECT_EQ(got.status, c.status) << name;
        EXPECT_EQ(got.out, c.out) << name;
        EXPECT_EQ(got.err, c.err) << name;
    }
}

}  // namespace
