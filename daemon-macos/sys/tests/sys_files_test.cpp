// File operations in real mode on temporary paths, in dry-run and in fixture mode.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "daemon-macos/sys/sys.hpp"
#include "sys_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

// Owner and group are compared as one value, so a single expectation covers both.
struct Ids {
    unsigned uid, gid;
    bool operator==(const Ids&) const = default;
};

// Uses lstat, so for a link it gives the link's own ids. If lstat fails, the zeroed struct gives
// {0, 0}, the same as root:wheel; the failed expectation is what tells the two apart.
Ids ids_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid)};
}

// lchown changes a link itself and not its target. The return type has to be void for ASSERT_EQ to
// compile here.
void chown_to(const fs::path& p, unsigned uid, unsigned gid) { ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p; }

// Sorted because directory_iterator gives no fixed order. Hidden names are included, so a
// temporary file left by a write shows up in the comparisons that use this.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A real-mode Sys whose protected user (uid 501, gid 20) lives under the temp folder.
Sys real_sys(const TempDir& t) {
    // The home is made up front so that tests can put user paths below it. Without a root as first
    // argument, paths are used on the disk as they stand.
    fs::create_directories(t / "home");
    return make_sys(std::nullopt, false, SysUser{"alice", (t / "home").string(), 501, 20});
}


}  // namespace

TEST(SysRead, ReadingOperations) {
    TempDir t;
    Sys s = real_sys(t);
    spit(t / "f", "text");
    // The byte 0xff cannot occur in UTF-8, so this file can be read as bytes but not as text.
    spit(t / "bad", "\xff");
    ::chmod((t / "f").c_str(), 0640);
    fs::create_symlink(t / "missing", t / "dangling");
    fs::create_directory(t / "d");
    fs::create_directory_symlink(t / "d", t / "dlink");
    fs::create_symlink(t / "f", t / "flink");

    EXPECT_EQ(*s.read(t / "f"), "text");
    EXPECT_EQ(*s.read_string(t / "f"), "text");
    EXPECT_EQ(*s.read(t / "bad"), "\xff");
    ASSERT_FALSE(s.read_string(t / "bad").ok());
    // read returns the raw byte, while read_string refuses the same file with EILSEQ instead of
    // replacing the bad byte.
    EXPECT_EQ(s.read_string(t / "bad").error().err, EILSEQ);
    ASSERT_FALSE(s.read(t / "nope").ok());
    EXPECT_TRUE(s.read(t / "nope").error().not_found());
    // A read error holds just the system's text. Errors such as WRITE_FAILED put the path and a
    // colon before it.
    EXPECT_EQ(s.read(t / "nope").error().text, "No such file or directory (os error 2)");

    // The three answers describe the entry itself and do not follow links: a dangling link exists,
    // and a link to a folder or file is neither a folder nor a regular file.
    struct Case {
        std::string name;
        bool exists, dir, regular;
    };
    const Case cases[] = {
        {"f", true, false, true},       {"dangling", true, false, false}, {"d", true, true, false},
        {"dlink", true, false, false},  {"flink", true, false, false},    {"nope", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.exists(t / c.name), c.exists) << c.name;
        EXPECT_EQ(s.is_dir(t / c.name), c.dir) << c.name;
        EXPECT_EQ(s.is_regular_file(t / c.name), c.regular) << c.name;
    }
    // mode gives the permission bits without the file type, and an empty optional when there is
    // nothing at the path.
    EXPECT_EQ(s.mode(t / "f"), std::optional<std::uint32_t>(0640));
    EXPECT_EQ(s.mode(t / "nope"), std::nullopt);
    EXPECT_EQ(s.mode(t / "flink"), std::optional<std::uint32_t>(0777));  // the link itself
}

TEST(SysRead, ListDirSortedFullPaths) {
    TempDir t;
    Sys s = real_sys(t);
    fs::create_directories(t / "l");
    spit(t / "l/b", "");
    spit(t / "l/a", "");
    spit(t / "l/B", "");
    fs::create_directory(t / "l/c");
    // The order is by byte value, so "B" (0x42) comes before "a" (0x61). Folders and files are
    // mixed in one list.
    EXPECT_EQ(s.list_dir(t / "l"), (std::vector<fs::path>{t / "l/B", t / "l/a", t / "l/b", t / "l/c"}));
    // A missing folder gives an empty list and not an error, so callers cannot tell it from an
    // empty folder.
    EXPECT_TRUE(s.list_dir(t / "missing").empty());
    EXPECT_TRUE(s.list_dir(t / "l/a").empty());  // a file
}

TEST(SysWrite, AtomicWriteSetsModeAndOwner) {
    if (!running_as_root()) GTEST_SKIP() << "owner changes need root";
    TempDir t;
    Sys s = real_sys(t);
    fs::create_directories(t / "w");
    auto target = t / "w/settings.json";
    // root_group(501) means uid 0 with gid 501, which the ids check below confirms.
    ASSERT_TRUE(s.write_atomic(target, "one", 0640, Owner::root_group(501)).ok());
    EXPECT_EQ(slurp(target), "one");
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_EQ(ids_of(target), (Ids{0, 501}));

    // Replacing keeps nothing of the old file, also not a setgid mode.
    ASSERT_TRUE(s.write_atomic(target, "two", 02755, Owner::root_wheel()).ok());
    EXPECT_EQ(slurp(target), "two");
    // A change of owner or group can clear the setgid bit, so 02755 survives just when the mode is
    // set after the owner.
    EXPECT_EQ(mode_of(target), 02755u);
    EXPECT_EQ(ids_of(target), (Ids{0, 0}));
    // Empty content is a valid write: the file stays, with no bytes in it.
    ASSERT_TRUE(s.write_atomic(target, "", 0600, Owner::root_wheel()).ok());
    EXPECT_EQ(slurp(target), "");
    // After three writes the folder holds the target alone, so each temporary file was renamed or
    // removed.
    EXPECT_EQ(names_in(t / "w"), std::vector<std::string>{"settings.json"});
    // Steps belong to dry runs; a real write records none.
    EXPECT_TRUE(s.steps().empty());
}

TEST(SysWrite, RefusalsLeaveNothingBehind) {
    TempDir t;
    Sys s = real_sys(t);
    fs::create_directories(t / "w");
    spit(t / "w/real-target", "keep");
    fs::create_symlink(t / "w/real-target", t / "w/link");

    // The link points to an ordinary file in the same folder, so it is refused for being a link
    // and not for where it leads. The checks below show that neither the link nor its target was
    // changed.
    auto link = s.write_atomic(t / "w/link", "evil", 0644, Owner::root_wheel());
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error(), Fail("PATH_UNSAFE_SYMLINK", (t / "w/link").string()));
    EXPECT_TRUE(fs::is_symlink(t / "w/link"));
    EXPECT_EQ(slurp(t / "w/real-target"), "keep");

    auto dangling_target = t / "w/dangling";
    fs::create_symlink(t / "w/nowhere", dangling_target);
    EXPECT_EQ(s.write_atomic(dangling_target, "x", 0644, Owner::root_wheel()).error().code, "PATH_UNSAFE_SYMLINK");
    // A write that followed the dangling link would have created this file.
    EXPECT_FALSE(fs::exists(t / "w/nowhere"));

    // write_atomic does not make parent folders. The system's reason follows the full path that
    // was asked for.
    auto missing = s.write_atomic(t / "w/no/such/file", "x", 0644, Owner::root_wheel());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              Fail("WRITE_FAILED", (t / "w/no/such/file").string() + ": No such file or directory (os error 2)"));

    // The rename fails over a folder that is not empty: the temporary file goes.
    fs::create_directories(t / "w/dir/inner");
    // Root may write in this folder too, so a full folder is used to make the rename fail where
    // permission bits would not.
    auto over_dir = s.write_atomic(t / "w/dir", "x", 0644, Owner::root_wheel());
    ASSERT_FALSE(over_dir.ok());
    EXPECT_EQ(over_dir.error().code, "WRITE_FAILED");

    // The top folder has no file name to replace, so the error carries the bare path without a
    // system reason.
    auto top = s.write_atomic("/", "x", 0644, Owner::root_wheel());
    ASSERT_FALSE(top.ok());
    EXPECT_EQ(top.error(), Fail("WRITE_FAILED", "/"));

    // Everything listed was made by the test itself: the failed writes added no name, hidden ones
    // included.
    EXPECT_EQ(names_in(t / "w"), (std::vector<std::string>{"dangling", "dir", "link", "real-target"}));
}

TEST(SysWrite, UserPathsRefuseLinksAtEveryComponent) {
    if (!running_as_root()) GTEST_SKIP() << "owner changes need root";
    TempDir t;
    Sys s = real_sys(t);
    fs::create_directories(t / "home/Library/Application Support/Code/User");
    // This folder lies outside the home and belongs to root, so any write that gets through a link
    // shows in its content, owner or names.
    fs::create_directories(t / "elsewhere/User");
    spit(t / "elsewhere/User/settings.json", "root's own");

    // A plain user write lands with the user's owner.
    auto good = t / "home/Library/Application Support/Code/User/settings.json";
    // Owner::user() stands for the protected user given to make_sys, here uid 501 and gid 20.
    ASSERT_TRUE(s.write_atomic(good, "{}", 0644, Owner::user()).ok());
    EXPECT_EQ(ids_of(good), (Ids{501, 20}));
    EXPECT_EQ(mode_of(good), 0644u);

    // A link planted in a middle folder of the path.
    fs::create_directories(t / "home/Library/Application Support/Cursor");
    // The link is the last folder before the file, and the file behind it is a regular one. A
    // check of the final name alone would let this write through.
    fs::create_directory_symlink(t / "elsewhere/User", t / "home/Library/Application Support/Cursor/User");
    auto via_link = t / "home/Library/Application Support/Cursor/User/settings.json";
    auto r = s.write_atomic(via_link, "{\"evil\":1}", 0644, Owner::user());
    ASSERT_FALSE(r.ok());
    // The error names the whole path that was asked for, not the component that is the link.
    EXPECT_EQ(r.error(), Fail("PATH_UNSAFE_SYMLINK", via_link.string()));
    EXPECT_EQ(slurp(t / "elsewhere/User/settings.json"), "root's own");
    EXPECT_EQ(ids_of(t / "elsewhere/User/settings.json"), (Ids{0, 0}));
    // The temporary file belongs beside its target, so a followed link would have left one here
    // even if the rename had failed.
    EXPECT_EQ(names_in(t / "elsewhere/User"), std::vector<std::string>{"settings.json"});

    // A link right below the home.
    fs::create_directory_symlink(t / "elsewhere", t / "home/.config");
    EXPECT_EQ(s.write_atomic(t / "home/.config/User/x", "x", 0644, Owner::user()).error().code,
              "PATH_UNSAFE_SYMLINK");
    // Root's own files below the home are walked the same way.
    EXPECT_EQ(s.write_atomic(t / "home/.config/User/x", "x", 0600, Owner::root_wheel()).error().code,
              "PATH_UNSAFE_SYMLINK");
    // Covers both writes above: neither the user's nor root's one reached the folder behind the
    // link.
    EXPECT_FALSE(fs::exists(t / "elsewhere/User/x"));

    // A missing middle folder is no link, but still not created here.
    auto gap = s.write_atomic(t / "home/none/file", "x", 0644, Owner::user());
    // The code differs from the link case, so a caller can tell a folder that is not there from
    // one that is refused.
    EXPECT_EQ(gap.error(), Fail("WRITE_FAILED", (t / "home/none/file").string() + ": No such file or directory (os error 2)"));
}

TEST(SysDirs, EnsureDirTwoLevels) {
    if (!running_as_root()) GTEST_SKIP() << "owner changes need root";
    TempDir t;
    Sys s = real_sys(t);
    ::umask(022);
    auto target = t / "mid/target";
    // Two levels are missing. The mode and owner passed in apply to the last one; "mid", made on
    // the way, gets 0755 and root:wheel, so others can still pass through it.
    ASSERT_TRUE(s.ensure_dir(target, 0700, Owner::root_group(501)).ok());
    EXPECT_EQ(mode_of(t / "mid"), 0755u);
    EXPECT_EQ(ids_of(t / "mid"), (Ids{0, 0}));
    EXPECT_EQ(mode_of(target), 0700u);
    EXPECT_EQ(ids_of(target), (Ids{0, 501}));

    // An existing folder is re-owned and re-moded.
    ::chmod(target.c_str(), 0777);
    // The folder starts as 0777 with group 501, so both the mode and the group have to change for
    // the checks below to hold.
    ASSERT_TRUE(s.ensure_dir(target, 0750, Owner::root_wheel()).ok());
    EXPECT_EQ(mode_of(target), 0750u);
    EXPECT_EQ(ids_of(target), (Ids{0, 0}));
}

TEST(SysDirs, EnsureDirRefusesNonFolders) {
    TempDir t;
    Sys s = real_sys(t);
    fs::create_directories(t / "real");
    fs::create_directory_symlink(t / "real", t / "link");
    spit(t / "file", "x");
    // Taken from the disk because the mode of a newly made folder depends on the umask.
    const unsigned before = mode_of(t / "real");

    // Following the link would have set the folder behind it to 0700.
    EXPECT_EQ(s.ensure_dir(t / "link", 0700, Owner::root_wheel()).error(),
              Fail("PATH_UNSAFE_SYMLINK", (t / "link").string()));
    EXPECT_EQ(mode_of(t / "real"), before);
    // A shared folder may be a link to a folder: the call succeeds and leaves both the link and
    // its target as they are.
    EXPECT_TRUE(s.ensure_shared_dir(t / "link").ok());
    EXPECT_TRUE(fs::is_symlink(t / "link"));
    EXPECT_EQ(mode_of(t / "real"), before);

    // A regular file in the place of the folder gets the same code as a link, although no link is
    // involved.
    EXPECT_EQ(s.ensure_dir(t / "file", 0700, Owner::root_wheel()).error().code, "PATH_UNSAFE_SYMLINK");
    // Here the file stands where a parent folder is needed, so mkdir itself fails with ENOTDIR,
    // which is 20.
    auto under_file = s.ensure_dir(t / "file/sub", 0700, Owner::root_wheel());
    EXPECT_EQ(under_file.error(),
              Fail("MKDIR_FAILED", (t / "file/sub").string() + ": Not a directory (os error 20)"));
}

TEST(SysDirs, EnsureDirPathSpellings) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    // Trailing "/" and "." pieces name the same folder: each ancestor is made once.
    struct Case {
        // path is the spelling passed in and made is relative to the temporary root. ancestor is
        // written as a real path, because both fs() and the ledger take it in that form.
        std::string path, made, ancestor;
    };
    const Case cases[] = {
        {"/a/b/", "a/b", "/a"},
        {"/c/./d", "c/d", "/c"},
        {"/e/f/.", "e/f", "/e"},
        {"/g//h//", "g/h", "/g"},
    };
    for (const auto& c : cases) {
        // For "/g//h//" the folder g/h is made with 0700, and its ancestor is "/g" with 0755. An
        // ancestor taken from the raw text would be "/g//h", the folder itself.
        auto r = s.ensure_dir(c.path, 0700, Owner::root_wheel());
        ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().display();
        EXPECT_TRUE(fs::is_directory(t / c.made)) << c.path;
        EXPECT_EQ(mode_of(t / c.made), 0700u) << c.path;
        EXPECT_EQ(mode_of(s.fs(c.ancestor)), 0755u) << c.path;
        // The ledger is looked up by the clean path, so an entry stored under an odd spelling
        // would not be found.
        EXPECT_EQ(ledger_owner(t.path(), c.ancestor), std::optional<std::string>("root:wheel")) << c.path;
    }

    // A link named with a trailing "/" is still the link, not its target.
    Sys real = real_sys(t);
    fs::create_directories(t / "victim");
    ::chmod((t / "victim").c_str(), 0750);
    fs::create_directory_symlink(t / "victim", t / "vlink");
    // The system follows a link when its name ends in a slash, so the slash has to go before the
    // check. The error shows the name without it.
    EXPECT_EQ(real.ensure_dir((t / "vlink").string() + "/", 0777, Owner::root_wheel()).error(),
              Fail("PATH_UNSAFE_SYMLINK", (t / "vlink").string()));
    // Still 0750 and not the 0777 that was asked for, so the call did not reach through the link.
    EXPECT_EQ(mode_of(t / "victim"), 0750u);
}

TEST(SysDirs, SharedDirLeavesExistingFolderAlone) {
    if (!running_as_root()) GTEST_SKIP() << "owner changes need root";
    TempDir t;
    Sys s = real_sys(t);
    fs::create_directories(t / "shared");
    ::chmod((t / "shared").c_str(), 0775);
    chown_to(t / "shared", 501, 20);
    // Mode 0775 and ids 501:20 differ from the 0755 root:wheel of a new shared folder, so any
    // change to the existing one would show.
    ASSERT_TRUE(s.ensure_shared_dir(t / "shared").ok());
    EXPECT_EQ(mode_of(t / "shared"), 0775u);
    EXPECT_EQ(ids_of(t / "shared"), (Ids{501, 20}));
    // When the folder is missing, it is made together with its parent.
    ASSERT_TRUE(s.ensure_shared_dir(t / "new/shared").ok());
    EXPECT_EQ(mode_of(t / "new/shared"), 0755u);
    EXPECT_EQ(ids_of(t / "new/shared"), (Ids{0, 0}));
}

TEST(SysDirs, UserDirsBelowHome) {
    if (!running_as_root()) GTEST_SKIP() << "owner changes need root";
    TempDir t;
    Sys s = real_sys(t);
    auto target = t / "home/Library/Brenmoor";
    // The user owns just the folder that was asked for. Library, made on the way, goes to root
    // with 0755, even though it lies in the home.
    ASSERT_TRUE(s.ensure_dir(target, 0700, Owner::user()).ok());
    EXPECT_EQ(mode_of(t / "home/Library"), 0755u);
    EXPECT_EQ(ids_of(t / "home/Library"), (Ids{0, 0}));
    EXPECT_EQ(mode_of(target), 0700u);
    EXPECT_EQ(ids_of(target), (Ids{501, 20}));
    // The second call finds the folder in place and changes its mode from 0700 to 0755.
    ASSERT_TRUE(s.ensure_dir(target, 0755, Owner::user()).ok());
    EXPECT_EQ(mode_of(target), 0755u);

    fs::create_directories(t / "victim");
    fs::create_directory_symlink(t / "victim", t / "home/Link");
    // The link is checked both as a middle component, here, and as the last one, in the next call.
    // Each time the error names the path that was asked for.
    auto a = s.ensure_dir(t / "home/Link/sub", 0700, Owner::user());
    EXPECT_EQ(a.error(), Fail("PATH_UNSAFE_SYMLINK", (t / "home/Link/sub").string()));
    auto b = s.ensure_dir(t / "home/Link", 0700, Owner::user());
    EXPECT_EQ(b.error(), Fail("PATH_UNSAFE_SYMLINK", (t / "home/Link").string()));
    // No "sub" was made behind the link, and the next check shows that its owner stayed root.
    EXPECT_TRUE(fs::is_empty(t / "victim"));
    EXPECT_EQ(ids_of(t / "victim"), (Ids{0, 0}));

    spit(t / "home/plain", "x");
    // Paths in the home give the same codes for a file in the way as paths outside it do.
    EXPECT_EQ(s.ensure_dir(t / "home/plain", 0700, Owner::user()).error().code, "PATH_UNSAFE_SYMLINK");
    EXPECT_EQ(s.ensure_dir(t / "home/plain/sub", 0700, Owner::user()).error(),
              Fail("MKDIR_FAILED", (t / "home/plain/sub").string() + ": Not a directory (os error 20)"));
}

TEST(SysDirs, RemoveDirIfEmpty) {
    TempDir t;
    Sys s = real_sys(t);
    fs::create_directories(t / "empty");
    fs::create_directories(t / "full/x");
    // The call returns nothing, so a full folder and a missing one are both passed over without a
    // report. Uninstall steps can thus run it on folders that others may still use.
    s.remove_dir_if_empty(t / "empty");
    s.remove_dir_if_empty(t / "full");
    s.remove_dir_if_empty(t / "missing");
    EXPECT_FALSE(fs::exists(t / "empty"));
    EXPECT_TRUE(fs::exists(t / "full/x"));
}

TEST(SysModes, MarkFile) {
    if (!running_as_root()) GTEST_SKIP() << "owner changes need root";
    TempDir t;
    Sys s = real_sys(t);
    // Octal modes before and after the mark.
    struct Case {
        unsigned mode, want;
    };
    // The mark adds 02000 and keeps the other bits: 04755 becomes 06755, 01755 becomes 03755, and
    // 02755 stays as it is because the bit is already set.
    const Case cases[] = {{0755, 02755}, {04755, 06755}, {0700, 02700}, {02755, 02755}, {01755, 03755}};
    for (const auto& c : cases) {
        auto f = t / "claude";
        spit(f, "#!/bin/sh\n");
        chown_to(f, 501, 33);
        ::chmod(f.c_str(), c.mode);
        // The second argument is the new group and the third the list of uids that may own the
        // file. On success the result is the group it had before, 33 here, which is needed to undo
        // the mark later.
        auto r = s.mark_file(f, 4242, {501, 0});
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(*r, 33u);
        // A change of group can clear setuid and setgid, so the 04755 case shows that setuid is
        // still there once the mark is done.
        EXPECT_EQ(mode_of(f), c.want) << std::oct << c.mode;
        EXPECT_EQ(ids_of(f), (Ids{501, 4242}));
        // The next mode starts from a new file, so no owner, group or bit carries over.
        fs::remove(f);
    }

    spit(t / "target", "x");
    fs::create_symlink(t / "target", t / "link");
    // Root owns the target and uid 0 is allowed, so the refusal is due to the link and not to the
    // owner.
    auto link = s.mark_file(t / "link", 4242, {0});
    EXPECT_EQ(link.error().code, "MARK_OPEN_FAILED");
    // Just the start of the text is fixed, as the system's reason for refusing a link comes after
    // the path.
    EXPECT_EQ(link.error().text.rfind((t / "link").string() + ": ", 0), 0u);
    EXPECT_EQ(ids_of(t / "target").gid, 0u);

    chown_to(t / "target", 502, 0);
    // The list holds 501 and 0, and the file belongs to 502. The uid that was found goes into the
    // error.
    EXPECT_EQ(s.mark_file(t / "target", 4242, {501, 0}).error(),
              Fail("PATH_OWNER_UNEXPECTED", (t / "target").string() + " owned by uid 502"));
    // An empty list allows no owner at all in real mode.
    EXPECT_EQ(s.mark_file(t / "target", 4242, {}).error().code, "PATH_OWNER_UNEXPECTED");
    EXPECT_EQ(ids_of(t / "target").gid, 0u);

    fs::create_directory(t / "folder");
    // A folder can be opened like a file, so its type needs a check of its own.
    EXPECT_EQ(s.mark_file(t / "folder", 4242, {0}).error(), Fail("PATH_NOT_REGULAR", (t / "folder").string()));
    EXPECT_EQ(s.mark_file(t / "missing", 4242, {0}).error(),
              Fail("MARK_OPEN_FAILED", (t / "missing").string() + ": No such file or directory (os error 2)"));
}

TEST(SysModes, SetModeAndGroup) {
    TempDir t;
    Sys s = real_sys(t);
    spit(t / "f", "x");
    // 0604 is a mode that no common umask gives a new file, so it must come from this call.
    ASSERT_TRUE(s.set_mode(t / "f", 0604).ok());
    EXPECT_EQ(mode_of(t / "f"), 0604u);
    EXPECT_EQ(s.set_mode(t / "missing", 0600).error(),
              Fail("CHMOD_FAILED", (t / "missing").string() + ": No such file or directory (os error 2)"));
}

TEST(SysUserFiles, ReadUserFile) {
    if (!running_as_root()) GTEST_SKIP() << "owner changes need root";
    TempDir t;
    Sys s = real_sys(t);
    // The test runs as root, so this file belongs to uid 0 without a chown.
    spit(t / "root-owned", "12345");
    spit(t / "user-owned", "12345");
    spit(t / "foreign", "12345");
    chown_to(t / "user-owned", 501, 20);
    chown_to(t / "foreign", 502, 20);
    fs::create_symlink(t / "root-owned", t / "link");

    // The limit is inclusive: 5 bytes pass with a limit of 5 and fail with 4. Both root and the
    // user are accepted as owner.
    EXPECT_EQ(*s.read_user_file(t / "root-owned", 5), "12345");
    EXPECT_EQ(*s.read_user_file(t / "user-owned", 5), "12345");
    EXPECT_EQ(s.read_user_file(t / "user-owned", 4).error(), Fail("USER_FILE_TOO_LARGE", (t / "user-owned").string()));
    // The limit of 100 is far above the size, so the owner is the sole reason for this refusal.
    EXPECT_EQ(s.read_user_file(t / "foreign", 100).error(),
              Fail("USER_FILE_OWNER_UNEXPECTED", (t / "foreign").string() + " owned by uid 502"));
    // Root could read the target, so it is the link itself that is refused. open_user_file gives
    // another code for the same case.
    EXPECT_EQ(s.read_user_file(t / "link", 100).error(), Fail("USER_FILE_NOT_REGULAR", (t / "link").string()));
    EXPECT_EQ(s.read_user_file(t.path(), 100).error().code, "USER_FILE_NOT_REGULAR");
    EXPECT_EQ(s.read_user_file(t / "missing", 100).error(),
              Fail("USER_FILE_UNREADABLE", (t / "missing").string() + ": No such file or directory (os error 2)"));

    // Fixture mode skips the owner check only.
    Sys fx = make_sys(t.path(), false);
    // The same foreign file that real mode refused is read here, with its owner still 502. The
    // link and size checks below still apply, and their errors show the path as asked for, without
    // the temporary root.
    EXPECT_EQ(*fx.read_user_file("/foreign", 5), "12345");
    EXPECT_EQ(fx.read_user_file("/link", 5).error(), Fail("USER_FILE_NOT_REGULAR", "/link"));
    EXPECT_EQ(fx.read_user_file("/foreign", 4).error(), Fail("USER_FILE_TOO_LARGE", "/foreign"));
}

TEST(SysUserFiles, OpenUserFileChecksTheHandleItKeeps) {
    if (!running_as_root()) GTEST_SKIP() << "owner changes need root";
    TempDir t;
    Sys s = real_sys(t);
    spit(t / "mine", "12345");
    spit(t / "foreign", "12345");
    spit(t / "root-owned", "12345");
    chown_to(t / "mine", 501, 20);
    chown_to(t / "foreign", 502, 20);
    fs::create_symlink(t / "mine", t / "link");
    // Opening a FIFO to read normally waits for a writer. None comes here, so an open that waits
    // would hang the test. The user owns it, which leaves its type as the reason to refuse it.
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    chown_to(t / "fifo", 501, 20);

    // The result holds the open descriptor and the size, so the caller can go on without using the
    // name again.
    auto opened = s.open_user_file(t / "mine");
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(opened->size, 5u);
    // Whatever takes the name afterwards, the handle reads the checked file.
    fs::remove(t / "mine");
    fs::create_symlink(t / "foreign", t / "mine");
    char buf[8] = {};
    // Reads from offset 0 wherever the handle stands. The buffer has room for 8 bytes, so a count
    // of 5 also shows that the file ends there.
    EXPECT_EQ(::pread(opened->fd.get(), buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "12345");

    EXPECT_EQ(s.open_user_file(t / "foreign").error(),
              Fail("USER_FILE_OWNER_UNEXPECTED", (t / "foreign").string() + " owned by uid 502"));
    // Unlike a file root may read, a package must come from the user.
    EXPECT_EQ(s.open_user_file(t / "root-owned").error().code, "USER_FILE_OWNER_UNEXPECTED");
    // A link gets the code of a file that cannot be opened, the same as the missing one below, and
    // not the code for a wrong type.
    EXPECT_EQ(s.open_user_file(t / "link").error().code, "USER_FILE_UNREADABLE");
    EXPECT_EQ(s.open_user_file(t / "fifo").error(), Fail("USER_FILE_NOT_REGULAR", (t / "fifo").string()));
    EXPECT_EQ(s.open_user_file(t.path()).error().code, "USER_FILE_NOT_REGULAR");
    EXPECT_EQ(s.open_user_file(t / "missing").error().code, "USER_FILE_UNREADABLE");

    // Fixture mode skips the owner check only.
    Sys fx = make_sys(t.path(), false);
    // Both files were refused in real mode for their owners, 502 and 0.
    EXPECT_EQ(fx.open_user_file("/foreign")->size, 5u);
    EXPECT_EQ(fx.open_user_file("/root-owned")->size, 5u);
    EXPECT_EQ(fx.open_user_file("/fifo").error(), Fail("USER_FILE_NOT_REGULAR", "/fifo"));
}

TEST(SysUserFiles, ChmodUserFile) {
    if (!running_as_root()) GTEST_SKIP() << "owner changes need root";
    TempDir t;
    Sys s = real_sys(t);
    spit(t / "mine", "k");
    spit(t / "roots", "k");
    chown_to(t / "mine", 501, 20);
    fs::create_symlink(t / "mine", t / "link");
    ::chmod((t / "mine").c_str(), 0644);

    ASSERT_TRUE(s.chmod_user_file(t / "mine", 0600).ok());
    EXPECT_EQ(mode_of(t / "mine"), 0600u);
    // Root's own files are refused as well: the user, uid 501, has to be the owner.
    EXPECT_EQ(s.chmod_user_file(t / "roots", 0600).error(),
              Fail("USER_FILE_OWNER_UNEXPECTED", (t / "roots").string() + " owned by uid 0"));
    // 0666 differs from the mode of the target, so a followed link would show in the next check.
    EXPECT_EQ(s.chmod_user_file(t / "link", 0666).error().code, "USER_FILE_UNREADABLE");
    EXPECT_EQ(mode_of(t / "mine"), 0600u);
    // Root owns this folder, so the owner check would fail too. The code shows that the type is
    // looked at first.
    EXPECT_EQ(s.chmod_user_file(t / "home", 0600).error(), Fail("PATH_NOT_REGULAR", (t / "home").string()));
}

TEST(SysRemove, FilesAndTrees) {
    TempDir t;
    Sys s = real_sys(t);
    fs::create_directories(t / "outside");
    spit(t / "outside/keep", "k");
    spit(t / "f", "x");
    fs::create_symlink(t / "outside/keep", t / "flink");
    fs::create_directories(t / "tree/a/b");
    spit(t / "tree/a/b/c", "x");
    // This link leads out of the tree, to a folder whose content must outlive the removal.
    fs::create_directory_symlink(t / "outside", t / "tree/a/out");

    // Removing what is not there counts as done, so a removal can be repeated.
    EXPECT_TRUE(s.remove_file(t / "missing").ok());
    ASSERT_TRUE(s.remove_file(t / "f").ok());
    EXPECT_FALSE(fs::exists(t / "f"));
    // The link goes and its target stays, as the two checks below show.
    ASSERT_TRUE(s.remove_file(t / "flink").ok());
    EXPECT_FALSE(fs::is_symlink(t / "flink"));
    EXPECT_EQ(slurp(t / "outside/keep"), "k");
    // A folder is an error for remove_file, even when it could be removed as a tree. The tree
    // stays in place for the call further down.
    auto dir = s.remove_file(t / "tree");
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().code, "REMOVE_FAILED");

    EXPECT_TRUE(s.remove_tree(t / "missing").ok());
    // The link inside the tree is removed as an entry and not entered, so outside/keep is still
    // there.
    ASSERT_TRUE(s.remove_tree(t / "tree").ok());
    EXPECT_FALSE(fs::exists(t / "tree"));
    EXPECT_EQ(slurp(t / "outside/keep"), "k");
    // remove_tree also takes a path that is a single file.
    spit(t / "single", "x");
    ASSERT_TRUE(s.remove_tree(t / "single").ok());
    EXPECT_FALSE(fs::exists(t / "single"));
}

TEST(SysInstall, InstallFile) {
    TempDir t;
    Sys s = real_sys(t);
    spit(t / "payload/dormit", "binary");
    fs::create_directories(t / "out");
    ASSERT_TRUE(s.install_file(t / "payload/dormit", t / "out/dormit", 0755, Owner::root_wheel()).ok());
    EXPECT_EQ(slurp(t / "out/dormit"), "binary");
    EXPECT_EQ(mode_of(t / "out/dormit"), 0755u);
    // The error names the source and has its own code, which sets it apart from a failed write of
    // the target.
    EXPECT_EQ(s.install_file(t / "payload/none", t / "out/x", 0755, Owner::root_wheel()).error(),
              Fail("PAYLOAD_READ_FAILED", (t / "payload/none").string() + ": No such file or directory (os error 2)"));

    // The source is not mapped into a fixture root; the target is.
    TempDir root;
    Sys fx = make_sys(root.path(), false);
    fs::create_directories(root / "usr/local/libexec");
    // The payload is read from its real place, while the target lands below the root. The mode is
    // set on the disk, setgid included, and the owner goes to the ledger.
    ASSERT_TRUE(fx.install_file(t / "payload/dormit", "/usr/local/libexec/dormit", 02755, Owner::root_group(701)).ok());
    EXPECT_EQ(slurp(root / "usr/local/libexec/dormit"), "binary");
    EXPECT_EQ(mode_of(root / "usr/local/libexec/dormit"), 02755u);
    EXPECT_EQ(ledger_owner(root.path(), "/usr/local/libexec/dormit"), std::optional<std::string>("root:701"));

    // A dry run still reads the source, so a missing one fails the plan.
    Sys dry = make_sys(std::nullopt, true);
    EXPECT_EQ(dry.install_file(t / "payload/none", "/x", 0755, Owner::root_wheel()).error().code,
              "PAYLOAD_READ_FAILED");
    ASSERT_TRUE(dry.install_file(t / "payload/dormit", "/usr/local/x", 0755, Owner::root_wheel()).ok());
    // The step gives the mode as four octal digits and the owner by name. Writing it down needs no
    // folder /usr/local on this machine.
    EXPECT_EQ(dry.steps(), std::vector<std::string>{"write /usr/local/x (0755 root:wheel)"});
}

TEST(SysDryRun, RecordsStepsAndChangesNothing) {
    TempDir t;
    fs::create_directories(t / "existing-dir");
    spit(t / "file", "keep");
    ::chmod((t / "file").c_str(), 0644);
    const std::string p = t.path().string();
    // A dry run without a fixture root looks at the real paths to plan its steps, so the state of
    // these files decides what is recorded.
    Sys s = make_sys(std::nullopt, true, SysUser{"alice", p + "/home", 501, 20});

    // Two folders are missing, but the plan has one step, for the folder that was asked for.
    ASSERT_TRUE(s.ensure_dir(t / "new/dir", 0700, Owner::root_group(501)).ok());
    ASSERT_TRUE(s.ensure_dir(t / "existing-dir", 0700, Owner::root_wheel()).ok());  // no step
    ASSERT_TRUE(s.ensure_shared_dir(t / "existing-dir").ok());                      // no step
    ASSERT_TRUE(s.ensure_shared_dir(t / "shared").ok());
    s.remove_dir_if_empty(t / "existing-dir");
    s.remove_dir_if_empty(t / "missing");  // no step
    ASSERT_TRUE(s.write_atomic(t / "file", "new", 0600, Owner::user()).ok());
    ASSERT_TRUE(s.set_mode(t / "file", 0755).ok());
    ASSERT_TRUE(s.set_group(t / "file", 501).ok());
    // The set_group above was just written down, so the file still has the group it was made with
    // and not 501.
    auto prev = s.mark_file(t / "file", 701, {0});
    ASSERT_TRUE(prev.ok());
    EXPECT_EQ(*prev, static_cast<std::uint32_t>(::getegid()));
    // A missing file is accepted, since an earlier step of the plan may be the one to create it.
    // Its mode is taken as 0755, which gives 2755 in the steps.
    ASSERT_TRUE(s.mark_file(t / "missing", 701, {0}).ok());
    ASSERT_TRUE(s.chmod_user_file(t / "file", 0600).ok());
    // Unlike mark_file, this call needs the file to be there even in a dry run, and it records no
    // step when it fails.
    EXPECT_EQ(s.chmod_user_file(t / "missing", 0600).error(), Fail("PATH_NOT_REGULAR", p + "/missing"));
    ASSERT_TRUE(s.remove_file(t / "file").ok());
    ASSERT_TRUE(s.remove_file(t / "missing").ok());  // no step
    ASSERT_TRUE(s.remove_tree(t / "existing-dir").ok());
    ASSERT_TRUE(s.remove_tree(t / "missing").ok());  // no step
    // The check is recorded as a step but not run, so the answer is skipped and not a pass.
    EXPECT_EQ(s.pf_syntax_check("block all"), PfCheck::skipped("dry-run"));

    // Steps stand in the order of the calls. A mark gives two, group before mode. Its chmod is
    // worked out from the disk: 0644 plus 02000 is 2644, although a chmod to 0755 was planned
    // before it.
    EXPECT_EQ(s.steps(), (std::vector<std::string>{
                             "mkdir " + p + "/new/dir (0700 root:501)",
                             "mkdir " + p + "/shared (0755 root:wheel)",
                             "rmdir (if empty) " + p + "/existing-dir",
                             "write " + p + "/file (0600 alice:staff)",
                             "chmod 0755 " + p + "/file",
                             "chgrp 501 " + p + "/file",
                             "chgrp 701 " + p + "/file",
                             "chmod 2644 " + p + "/file",
                             "chgrp 701 " + p + "/missing",
                             "chmod 2755 " + p + "/missing",
                             "chmod 0600 " + p + "/file",
                             "remove " + p + "/file",
                             "remove -r " + p + "/existing-dir",
                             "run /sbin/pfctl -nf - (parse check)",
                         }));
    // The remaining checks compare the disk with its state before the calls: content, mode and
    // folders are as they were.
    EXPECT_EQ(slurp(t / "file"), "keep");
    EXPECT_EQ(mode_of(t / "file"), 0644u);
    EXPECT_TRUE(fs::is_directory(t / "existing-dir"));
    EXPECT_FALSE(fs::exists(t / "new"));
    EXPECT_FALSE(fs::exists(t / "shared"));
}

TEST(SysFixture, OwnersAndGroupsRecordedNotApplied) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    // Ids of the running process. Files in a fixture keep them, which is why these tests need no
    // root.
    const Ids me{static_cast<unsigned>(::geteuid()), static_cast<unsigned>(::getegid())};

    // Four levels are missing. The last one gets 0700 and those above it 0755, as in real mode.
    ASSERT_TRUE(s.ensure_dir("/Library/Application Support/Brenmoor/main", 0700, Owner::root_wheel()).ok());
    EXPECT_EQ(mode_of(t / "Library/Application Support/Brenmoor/main"), 0700u);
    EXPECT_EQ(mode_of(t / "Library"), 0755u);
    ASSERT_TRUE(s.write_atomic("/Library/Application Support/Brenmoor/main/fence.json", "{}", 0600,
                               Owner::root_group(501))
                    .ok());
    EXPECT_EQ(slurp(t / "Library/Application Support/Brenmoor/main/fence.json"), "{}");
    EXPECT_EQ(ids_of(t / "Library/Application Support/Brenmoor/main/fence.json"), me);
    EXPECT_EQ(ledger_owner(t.path(), "/Library/Application Support/Brenmoor/main/fence.json"),
              std::optional<std::string>("root:501"));
    EXPECT_EQ(ledger_owner(t.path(), "/Library"), std::optional<std::string>("root:wheel"));
    // The ledger has one line for each path, with a tab between path and owner. Ancestors come
    // before what they hold, because lines are added as things are made.
    EXPECT_EQ(slurp(t / ".vastel-fixture/owners.tsv"),
              "/Library\troot:wheel\n"
              "/Library/Application Support\troot:wheel\n"
              "/Library/Application Support/Brenmoor\troot:wheel\n"
              "/Library/Application Support/Brenmoor/main\troot:wheel\n"
              "/Library/Application Support/Brenmoor/main/fence.json\troot:501\n");
    // A second write with another owner: the ledger answers the later one.
    ASSERT_TRUE(s.write_atomic("/Library/Application Support/Brenmoor/main/exit.json", "{}", 0600,
                               Owner::root_wheel())
                    .ok());
    // The ledger is added to and not rewritten, so exit.json now has two lines, and the lookup has
    // to take the last.
    ASSERT_TRUE(s.write_atomic("/Library/Application Support/Brenmoor/main/exit.json", "{}", 0600,
                               Owner::root_group(501))
                    .ok());
    EXPECT_EQ(ledger_owner(t.path(), "/Library/Application Support/Brenmoor/main/exit.json"),
              std::optional<std::string>("root:501"));
    // Removed by hand so that the listing below is down to fence.json.
    fs::remove(t / "Library/Application Support/Brenmoor/main/exit.json");
    // The temporary name never reaches the ledger, and no temporary file stays.
    EXPECT_EQ(names_in(t / "Library/Application Support/Brenmoor/main"), std::vector<std::string>{"fence.json"});

    // Marks: the group goes to the side file, the mode to the disk.
    spit(t / "usr/local/bin/claude", "#!/bin/sh\n");
    ::chmod((t / "usr/local/bin/claude").c_str(), 0755);
    // An empty owner list is refused in real mode but passes here, as a fixture does not check
    // owners.
    auto prev = s.mark_file("/usr/local/bin/claude", 701, {});
    ASSERT_TRUE(prev.ok());
    // No group has been recorded yet, so the one on the disk is returned.
    EXPECT_EQ(*prev, me.gid);
    EXPECT_EQ(mode_of(t / "usr/local/bin/claude"), 02755u);
    EXPECT_EQ(s.file_group("/usr/local/bin/claude"), std::optional<std::uint32_t>(701));
    EXPECT_EQ(ids_of(t / "usr/local/bin/claude"), me);
    // Now the recorded 701 is returned, although the file on the disk still has the group of the
    // process.
    EXPECT_EQ(*s.mark_file("/usr/local/bin/claude", 702, {}), 701u);
    // No file to chmod: the group was already recorded, nothing is rolled back.
    EXPECT_EQ(s.mark_file("/usr/local/bin/none", 701, {}).error().code, "CHMOD_FAILED");

    // User files: only the regular-file check.
    fs::create_symlink(t / "usr/local/bin/claude", t / "usr/local/bin/link");
    // The new mode replaces the old one whole, so the setgid bit from the mark is gone too.
    ASSERT_TRUE(s.chmod_user_file("/usr/local/bin/claude", 0700).ok());
    EXPECT_EQ(mode_of(t / "usr/local/bin/claude"), 0700u);
    // Here a link gets PATH_NOT_REGULAR, where real mode answers USER_FILE_UNREADABLE.
    EXPECT_EQ(s.chmod_user_file("/usr/local/bin/link", 0700).error(), Fail("PATH_NOT_REGULAR", "/usr/local/bin/link"));

    // Reads, lists and removals act on the mapped paths, but show real paths;
    // the group side files are the fixture's own and not listed.
    EXPECT_EQ(s.list_dir("/usr/local/bin"),
              (std::vector<fs::path>{"/usr/local/bin/claude", "/usr/local/bin/link"}));
    ASSERT_TRUE(s.remove_file("/usr/local/bin/link").ok());
    // The path is mapped before the removal, so this takes the usr folder below the temporary root
    // and not the machine's own.
    ASSERT_TRUE(s.remove_tree("/usr").ok());
    EXPECT_FALSE(fs::exists(t / "usr"));
    EXPECT_TRUE(s.steps().empty());
}

TEST(SysFixture, UserWritesUnderMappedHome) {
    TempDir t;
    Sys s = make_sys(t.path(), false);  // home /Users/alice, not yet in the root
    // Four folders are made. Just the last goes to the user; /Users, the home and Library are
    // recorded as root:wheel, as in real mode.
    ASSERT_TRUE(s.ensure_dir("/Users/alice/Library/Brenmoor", 0700, Owner::user()).ok());
    EXPECT_EQ(ledger_owner(t.path(), "/Users"), std::optional<std::string>("root:wheel"));
    EXPECT_EQ(ledger_owner(t.path(), "/Users/alice"), std::optional<std::string>("root:wheel"));
    EXPECT_EQ(mode_of(t / "Users/alice"), 0755u);
    EXPECT_EQ(ledger_owner(t.path(), "/Users/alice/Library"), std::optional<std::string>("root:wheel"));
    // The ledger shows the user by name, with gid 20 written as staff.
    EXPECT_EQ(ledger_owner(t.path(), "/Users/alice/Library/Brenmoor"), std::optional<std::string>("alice:staff"));
    EXPECT_EQ(mode_of(t / "Users/alice/Library/Brenmoor"), 0700u);
    ASSERT_TRUE(s.write_atomic("/Users/alice/Library/Brenmoor/x.json", "1", 0644, Owner::user()).ok());
    EXPECT_EQ(ledger_owner(t.path(), "/Users/alice/Library/Brenmoor/x.json"), std::optional<std::string>("alice:staff"));

    fs::create_directories(t / "elsewhere");
    fs::create_directory_symlink(t / "elsewhere", t / "Users/alice/Library/Evil");
    // The refusal of links works on the mapped path, but the error shows the path that was passed
    // in.
    EXPECT_EQ(s.write_atomic("/Users/alice/Library/Evil/x.json", "1", 0644, Owner::user()).error(),
              Fail("PATH_UNSAFE_SYMLINK", "/Users/alice/Library/Evil/x.json"));
    EXPECT_EQ(s.ensure_dir("/Users/alice/Library/Evil/sub", 0700, Owner::user()).error(),
              Fail("PATH_UNSAFE_SYMLINK", "/Users/alice/Library/Evil/sub"));
    // Covers both calls above: neither a file nor a folder was made behind the link.
    EXPECT_TRUE(fs::is_empty(t / "elsewhere"));
}

TEST(SysFixture, FailedLedgerAppendFailsTheWrite) {
    TempDir t;
    fs::create_directories(t / "etc");
    // A file where the ledger's folder has to be makes the append fail even for root, whom
    // permission bits would not stop.
    spit(t / ".vastel-fixture", "not a folder");
    Sys s = make_sys(t.path(), false);
    auto r = s.write_atomic("/etc/x", "x", 0600, Owner::root_wheel());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "FIXTURE_WRITE_FAILED");
    // The failed write leaves neither the target nor a temporary file, so no file stays without
    // its owner on record.
    EXPECT_TRUE(fs::is_empty(t / "etc"));
}

TEST(SysPf, SyntaxCheckWithoutPfctl) {
    // The results below depend on the tool being absent, so a machine that has it skips the test.
    if (fs::exists("/sbin/pfctl")) GTEST_SKIP() << "this machine has pfctl";
    TempDir t;
    Sys real = make_sys(std::nullopt, false);
    // In real mode a missing pfctl counts as a refusal, so rules that could not be checked are not
    // taken as good. A fixture answers skipped and gives the reason.
    EXPECT_EQ(real.pf_syntax_check("pass all\n"), PfCheck::rejected("pfctl -nf refused the rules"));
    EXPECT_TRUE(real.steps().empty());

    Sys fx = make_sys(t.path(), false);
    EXPECT_EQ(fx.pf_syntax_check("pass all\n"), PfCheck::skipped("no /sbin/pfctl"));
    // Called twice to show that the log below gains a line per check and is not overwritten.
    EXPECT_EQ(fx.pf_syntax_check("pass all\n"), PfCheck::skipped("no /sbin/pfctl"));
    EXPECT_EQ(slurp(t / ".vastel-fixture/pfctl-check.log"), "SKIPPED no /sbin/pfctl\nSKIPPED no /sbin/pfctl\n");
}
