#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon-macos/rpc/peer.hpp"
#include "testing/children.hpp"
#include "testing/temp_dir.hpp"

using namespace vorlo;

TEST(UidPolicy, Decisions) {
    struct Case {
        PeerInfo peer;
        std::optional<std::uint32_t> install_gid;
        std::optional<std::string> refusal;
    };
    using Ids = std::optional<std::vector<std::uint32_t>>;
    // The process's real, effective and saved groups are `gid` unless given.
    auto peer = [](std::uint32_t uid, std::uint32_t gid, Ids groups, Ids process_gids = {}) {
        PeerInfo p;
        p.uid = uid;
        p.gid = gid;
        p.pid = 321;
        p.groups = std::move(groups);
        p.process_gids = process_gids ? std::move(process_gids) : Ids(std::vector<std::uint32_t>{gid, gid, gid});
        return p;
    };
    const Ids none = std::vector<std::uint32_t>{};
    auto unread_ids = [](PeerInfo p) {
        p.process_gids.reset();
        return p;
    };
    const Case cases[] = {
        {peer(501, 20, std::vector<std::uint32_t>{}), std::nullopt, std::nullopt},
        {peer(502, 20, std::vector<std::uint32_t>{}), std::nullopt,
         "PEER_UID_MISMATCH: uid 502 is not the protected user 501"},
        {peer(0, 0, std::vector<std::uint32_t>{}), std::nullopt, "PEER_UID_MISMATCH: uid 0 is not the protected user 501"},
        // Without an install group the group list does not matter.
        {peer(501, 20, std::nullopt), std::nullopt, std::nullopt},
        {peer(501, 20, std::vector<std::uint32_t>{12, 61}), 700u, std::nullopt},
        {peer(501, 700, std::vector<std::uint32_t>{20}), 700u, "PEER_FENCED: pid 321 runs with the install group 700"},
        {peer(501, 20, std::vector<std::uint32_t>{12, 700}), 700u,
         "PEER_FENCED: pid 321 is a member of the install group 700"},
        {peer(501, 20, std::nullopt), 700u, "PEER_FENCED: the groups of pid 321 are unknown"},
        // Connected with another effective group, the install group still
        // real or saved: it can take it back at any time.
        {peer(501, 20, none, std::vector<std::uint32_t>{700, 20, 20, 20}), 700u,
         "PEER_FENCED: pid 321 holds the install group 700 as a real or saved group"},
        {peer(501, 20, none, std::vector<std::uint32_t>{20, 20, 700, 20}), 700u,
         "PEER_FENCED: pid 321 holds the install group 700 as a real or saved group"},
        {unread_ids(peer(501, 20, none)), 700u, "PEER_FENCED: the group ids of pid 321 are unknown"},
        {unread_ids(peer(501, 20, none)), std::nullopt, std::nullopt},
        // The uid is checked first.
        {peer(502, 700, std::vector<std::uint32_t>{}), 700u, "PEER_UID_MISMATCH: uid 502 is not the protected user 501"},
    };
    for (const auto& c : cases) {
        auto got = UidPolicy(501, c.install_gid).verify(c.peer);
        if (!c.refusal) {
            EXPECT_TRUE(got) << got.error();
        } else {
            ASSERT_FALSE(got) << *c.refusal;
            EXPECT_EQ(got.error(), *c.refusal);
        }
    }
}

// The ids by pid cost a read per connection: read only for a policy that
// looks at them, one with the install group.
TEST(UidPolicy, ReadsProcessIdsOnlyWithAnInstallGroup) {
    EXPECT_FALSE(UidPolicy(501).reads_process_gids());
    EXPECT_TRUE(UidPolicy(501, 700).reads_process_gids());
    InstallUidPolicy later(501);
    EXPECT_FALSE(later.reads_process_gids());
    later.set_install_gid(700);
    EXPECT_TRUE(later.reads_process_gids());
}

TEST(PeerInfo, OwnCredentialsOverSocketPair) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto info = peer::peer_info(fds[0]);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->uid, ::geteuid());
    EXPECT_EQ(info->gid, ::getegid());
    EXPECT_EQ(info->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(info->exe, std::filesystem::read_symlink("/proc/self/exe").string());
    ASSERT_TRUE(info->groups);
    std::vector<gid_t> own(static_cast<std::size_t>(::getgroups(0, nullptr)));
    ASSERT_GE(::getgroups(static_cast<int>(own.size()), own.data()), 0);
    EXPECT_EQ(info->groups->size(), own.size());
    gid_t real = 0, effective = 0, saved = 0;
    ASSERT_EQ(::getresgid(&real, &effective, &saved), 0);
    ASSERT_TRUE(info->process_gids);
    ASSERT_GE(info->process_gids->size(), 3u);
    EXPECT_EQ((std::vector<std::uint32_t>(info->process_gids->begin(), info->process_gids->begin() + 3)),
              (std::vector<std::uint32_t>{real, effective, saved}));
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(PeerInfo, NotASocketFails) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_FALSE(peer::peer_info(p[0]));
    ::close(p[0]);
    ::close(p[1]);
}

TEST(PidPath, UnknownProcesses) {
    EXPECT_EQ(peer::pid_path(0), std::nullopt);
    EXPECT_EQ(peer::pid_path(4000000000u), std::nullopt);
}

// An executable whose path is not UTF-8 is reported with each maximal
// invalid piece replaced by U+FFFD; valid multi-byte characters stay.
TEST(PidPath, PathThatIsNotUtf8IsDecodedWithReplacement) {
    vorlo::testing::TempDir tmp;
    const std::string dir = tmp.path().string();
    struct Case {
        std::string name;
        std::string want;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xE2\x82" "x", fffd + "x"},        // a cut-off three-byte sequence is one piece
        {"\xED\xA0\x80", fffd + fffd + fffd},  // a surrogate: each byte on its own
        {"\xC0\xAF", fffd + fffd},           // an overlong form
        {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"end\xF0\x9F", "end" + fffd},
    };
    for (const auto& c : cases) {
        const std::string exe = dir + "/" + c.name;
        std::filesystem::copy_file("/bin/sleep", exe);
        vorlo::testing::Child child({exe, "5"}, {});
        // Wait until the child has replaced its image.
        std::optional<std::string> got;
        for (int i = 0; i < 200; ++i) {
            got = peer::pid_path(static_cast<std::uint32_t>(child.pid()));
            if (got && got->rfind(dir, 0) == 0) break;
            ::usleep(10000);
        }
        child.stop();
        EXPECT_EQ(got, dir + "/" + c.want);
    }
}
