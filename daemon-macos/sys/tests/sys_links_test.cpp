// Links planted below the home must never carry a root-owned change, or a
// read, to a file outside it: each path operation with a link at a middle
// folder and at the last component, the same under a folder/link swap race,
// and reads of a FIFO or a device that must fail at once instead of hanging.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "daemon-macos/sys/sys.hpp"
#include "sys_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {


// Everything about a tree a change could touch: kind, mode, owner, bytes or
// link target, by relative path.
std::map<std::string, std::string> snapshot(const fs::path& top) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                           std::to_string(st.st_gid) + " ";
        if (S_ISREG(st.st_mode)) what += slurp(e.path());
        if (S_ISLNK(st.st_mode)) what += fs::read_symlink(e.path()).string();
        out[fs::relative(e.path(), top).string()] = what;
    }
    return out;
}

// What an operation answered, in one word: "ok", the failure's code, or for
// a plain read the errno's name.
template <class T>
std::string outcome(const Result<T, Fail>& r) { return r.ok() ? "ok" : r.error().code; }
template <class T>
std::string read_outcome(const Result<T, Fail>& r) {
    if (r.ok()) return "ok";
    switch (r.error().err) {
        case ELOOP: return "ELOOP";
        case EINVAL: return "EINVAL";
        case ENOENT: return "ENOENT";
        default: return "errno " + std::to_string(r.error().err);
    }
}

using Op = std::function<std::string(Sys&, const fs::path&)>;

struct LinkCase {
    const char* name;
    Op op;
    bool on_folder;            // the path names a folder (else a file)
    const char* at_middle;     // outcome with a link at a folder on the way
    const char* at_last;       // outcome with the path itself a link (the
                               // operation's own code where it opens the
                               // target without following it)
};

const fs::path kSource = "/proc/self/cmdline";  // any readable file outside the tree

const LinkCase kCases[] = {
    {"write_atomic_root", [](Sys& s, const fs::path& p) { return outcome(s.write_atomic(p, "new", 0600, Owner::root_wheel())); },
     false, "PATH_UNSAFE_SYMLINK", "PATH_UNSAFE_SYMLINK"},
    {"write_atomic_user", [](Sys& s, const fs::path& p) { return outcome(s.write_atomic(p, "new", 0644, Owner::user())); },
     false, "PATH_UNSAFE_SYMLINK", "PATH_UNSAFE_SYMLINK"},
    {"install_file", [](Sys& s, const fs::path& p) {
         spit(p.parent_path().parent_path().parent_path() / "source", "payload");
         return outcome(s.install_file(p.parent_path().parent_path().parent_path() / "source", p, 0755, Owner::root_wheel()));
     },
     false, "PATH_UNSAFE_SYMLINK", "PATH_UNSAFE_SYMLINK"},
    {"set_mode", [](Sys& s, const fs::path& p) { return outcome(s.set_mode(p, 04777)); },
     false, "PATH_UNSAFE_SYMLINK", "PATH_UNSAFE_SYMLINK"},
    {"mark_file", [](Sys& s, const fs::path& p) { return outcome(s.mark_file(p, 4242, {0, 501})); },
     false, "PATH_UNSAFE_SYMLINK", "MARK_OPEN_FAILED"},
    {"set_group", [](Sys& s, const fs::path& p) { return outcome(s.set_group(p, 4242)); },
     false, "PATH_UNSAFE_SYMLINK", "PATH_UNSAFE_SYMLINK"},
    {"chmod_user_file", [](Sys& s, const fs::path& p) { return outcome(s.chmod_user_file(p, 0666)); },
     false, "PATH_UNSAFE_SYMLINK", "USER_FILE_UNREADABLE"},
    {"read_user_file", [](Sys& s, const fs::path& p) { return outcome(s.read_user_file(p, 1024)); },
     false, "PATH_UNSAFE_SYMLINK", "USER_FILE_NOT_REGULAR"},
    {"read", [](Sys& s, const fs::path& p) { return read_outcome(s.read(p)); }, false, "ELOOP", "ELOOP"},
    {"read_string", [](Sys& s, const fs::path& p) { return read_outcome(s.read_string(p)); }, false, "ELOOP", "ELOOP"},
    // Removing a link as the target removes the link itself, never what it names.
    {"remove_file", [](Sys& s, const fs::path& p) { return outcome(s.remove_file(p)); },
     false, "PATH_UNSAFE_SYMLINK", "ok"},
    {"remove_tree", [](Sys& s, const fs::path& p) { return outcome(s.remove_tree(p)); },
     true, "PATH_UNSAFE_SYMLINK", "ok"},
    {"ensure_dir", [](Sys& s, const fs::path& p) { return outcome(s.ensure_dir(p / "new", 0755, Owner::root_wheel())); },
     true, "PATH_UNSAFE_SYMLINK", "PATH_UNSAFE_SYMLINK"},
};

class SysLinks : public ::testing::TestWithParam<LinkCase> {};

// home/ holds "mid" (a link to the outside folder) and "real/" (a folder whose
// "last" entry is a link to an outside file or folder). The outside tree,
// owned by root, must come out byte for byte and bit for bit as it went in.
TEST_P(SysLinks, LinkAtAMiddleFolderOrTheLastComponentChangesNothingOutside) {
    if (!running_as_root()) GTEST_SKIP() << "owner changes need root";
    const LinkCase& c = GetParam();
    TempDir t;
    const fs::path home = t / "home";
    const fs::path outside = t / "outside";
    spit(outside / "dir/file", "root's own");
    spit(outside / "dir/sub/deep", "deeper");
    ::chmod((outside / "dir/file").c_str(), 0644);
    fs::create_directories(home / "real");
    fs::create_directory_symlink(outside, home / "mid");
    if (c.on_folder) fs::create_directory_symlink(outside / "dir", home / "real/last");
    else fs::create_symlink(outside / "dir/file", home / "real/last");
    Sys s = make_sys(std::nullopt, false, SysUser{"alice", home.string(), 501, 20});
    const auto before = snapshot(outside);

    const fs::path middle = c.on_folder ? home / "mid/dir" : home / "mid/dir/file";
    EXPECT_EQ(c.op(s, middle), c.at_middle) << "through " << middle;
    EXPECT_EQ(snapshot(outside), before);

    EXPECT_EQ(c.op(s, home / "real/last"), c.at_last) << "at " << home / "real/last";
    EXPECT_EQ(snapshot(outside), before);
}

INSTANTIATE_TEST_SUITE_P(EveryPathOperation, SysLinks, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Exchanges a real folder and a link to the outside under one name, as fast as
// it can, while root-owned changes go to paths through that name.
TEST(SysLinkRace, FolderSwappedForALinkNeverLetsAChangeOut) {
    if (!running_as_root()) GTEST_SKIP() << "owner changes need root";
    TempDir t;
    const fs::path home = t / "home";
    const fs::path outside = t / "outside";
    spit(outside / "x/file", "root's own");
    spit(home / "r/x/file", "inside");
    fs::create_directory_symlink(outside, home / "alt");
    Sys s = make_sys(std::nullopt, false, SysUser{"alice", home.string(), 501, 20});
    const auto before = snapshot(outside);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string a = (home / "r").string(), b = (home / "alt").string();
        while (!stop.load()) {
#ifdef RENAME_EXCHANGE
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#else
            ::rename(a.c_str(), (home / "tmp").c_str());
            ::rename(b.c_str(), a.c_str());
            ::rename((home / "tmp").c_str(), b.c_str());
#endif
        }
    });
    for (int i = 0; i < 3000; ++i) {
        (void)s.write_atomic(home / "r/x/file", "changed", 0600, Owner::root_wheel());
        (void)s.set_mode(home / "r/x/file", 04777);
        (void)s.ensure_dir(home / "r/x/made", 0755, Owner::root_wheel());
        (void)s.remove_file(home / "r/x/file");
        (void)s.remove_tree(home / "r/x/made");
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(snapshot(outside), before);
}

// Reads that would block for ever on a FIFO, or never end on /dev/zero, fail
// at once: below the home a link is refused; elsewhere only regular files are read.
TEST(SysReads, FifoAndDeviceAreRefusedAtOnce) {
    TempDir t;
    const fs::path home = t / "home";
    fs::create_directories(home);
    ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", home / "zero");
    fs::create_symlink("/dev/zero", t / "zero");
    Sys s = make_sys(std::nullopt, false, SysUser{"alice", home.string(), 501, 20});

    struct Read {
        fs::path path;
        const char* expected;
    };
    const Read reads[] = {
        {home / "fifo", "EINVAL"}, {t / "fifo", "EINVAL"}, {home / "zero", "ELOOP"},
        {t / "zero", "EINVAL"},    {"/dev/zero", "EINVAL"},
    };
    for (const auto& r : reads) {
        auto done = std::async(std::launch::async, [&] {
            return std::make_pair(read_outcome(s.read(r.path)), read_outcome(s.read_string(r.path)));
        });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << r.path << " hangs";
        const auto [bytes, text] = done.get();
        EXPECT_EQ(bytes, r.expected) << r.path;
        EXPECT_EQ(text, r.expected) << r.path;
    }
    auto user = std::async(std::launch::async, [&] { return s.read_user_file(home / "fifo", 1024); });
    ASSERT_EQ(user.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(user.get().ok());
}

}  // namespace
