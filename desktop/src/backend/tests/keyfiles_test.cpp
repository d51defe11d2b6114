// Reading key files in the app and finding them in the download and
// messenger folders of a test home.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "backend/keyfiles.hpp"
#include "testing/files.hpp"
#include "testing/key_files.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

const CivilDate kToday{2026, 6, 1};
const std::string kBound = "US1-VL-20261030-01.conf";

std::string wg_quick() {
    return "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.0.0.2\n\n"
           "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = vpn.example.com:51820\n";
}

std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

std::string expiring(const std::string& date) {
    std::string text = testing::key_file();
    const std::string from = "# Expires = 2026-12-31";
    return text.replace(text.find(from), from.size(), "# Expires = " + date);
}

// A key file padded with blank lines at its end to exactly `size` bytes.
std::string key_file_of_size(std::size_t size) {
    std::string text = testing::key_file();
    text.append(size - text.size(), '\n');
    return text;
}

void set_mtime(const fs::path& p, std::time_t seconds, long nanos = 0) {
    const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(KeyFiles, LoadIdentityFile) {
    testing::TempDir dir;
    struct Case {
        std::string what;
        std::function<fs::path()> make;  // the path to load
        CivilDate today;
        Result<std::pair<std::string, std::optional<std::string>>> want;  // name and expiry, or the code
    };
    auto file = [&](std::string name, std::string bytes) {
        return [&dir, name, bytes] {
            testing::spit(dir / name, bytes);
            return dir / name;
        };
    };
    using Summary = std::pair<std::string, std::optional<std::string>>;
    const Summary u1{"U1", "2026-12"};
    const Case cases[] = {
        {"bound to its device by the name", file(kBound, testing::key_file()), kToday, u1},
        {"a name that binds nothing", file("identity.conf", testing::key_file()), kToday, u1},
        {"its own exit name", file("named.conf", testing::key_file("# Name = Office\n")), kToday,
         Summary{"Office", "2026-12"}},
        // The device is the name before its last ".": this one names none.
        {"another device before the first dot", file("US1-VL-20261030-02.x.conf", testing::key_file()), kToday, u1},
        {"byte-order mark and CRLF", file("bom.conf", "\xEF\xBB\xBF" + crlf(testing::key_file())), kToday, u1},
        {"expired", file("old.conf", testing::key_file()), CivilDate{2027, 1, 1},
         unexpected(std::string("IDENTITY_EXPIRED"))},
        {"renamed to another device", file("US1-VL-20261030-02.conf", testing::key_file()), kToday,
         unexpected(std::string("IDENTITY_DEVICE_MISMATCH"))},
        {"encrypted", file("US1-VL-20261030-01.conf.enc", testing::key_file()), kToday,
         unexpected(std::string("IDENTITY_ENCRYPTED_UNSUPPORTED"))},
        {"missing", [&] { return dir / "missing.conf"; }, kToday, unexpected(std::string("IDENTITY_FILE_NAME_INVALID"))},
        {"a link to a valid file",
         [&] {
             testing::spit(dir / "target.conf", testing::key_file());
             fs::create_symlink(dir / "target.conf", dir / "link.conf");
             return dir / "link.conf";
         },
         kToday, unexpected(std::string("IDENTITY_FORMAT_INVALID"))},
        {"a folder",
         [&] {
             fs::create_directory(dir / "folder.conf");
             return dir / "folder.conf";
         },
         kToday, unexpected(std::string("IDENTITY_FORMAT_INVALID"))},
        {"a FIFO",
         [&] {
             ::mkfifo((dir / "fifo.conf").c_str(), 0600);
             return dir / "fifo.conf";
         },
         kToday, unexpected(std::string("IDENTITY_FORMAT_INVALID"))},
        {"exactly the limit", file("full.conf", key_file_of_size(65536)), kToday, u1},
        {"one byte over", file("over.conf", key_file_of_size(65537)), kToday,
         unexpected(std::string("IDENTITY_FORMAT_INVALID"))},
        {"plain WireGuard", file("Home.VPN.conf", wg_quick()), kToday, Summary{"Home.VPN", std::nullopt}},
        // Refused for what is in it, with the WireGuard reader's code.
        {"broken WireGuard", file("bad.conf", "[Interface]\nPrivateKey = short\n[Peer]\n"), kToday,
         unexpected(std::string("TUNNEL_WG_KEY_INVALID"))},
        {"no key file at all", file("notes.txt", "hello\n"), kToday, unexpected(std::string("IDENTITY_FORMAT_INVALID"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = c.make();
        auto got = keyfiles::load_identity_file(path, c.today);
        ASSERT_EQ(got.ok(), c.want.ok()) << (got ? got->name : got.error());
        if (!got) {
            EXPECT_EQ(got.error(), c.want.error());
            continue;
        }
        EXPECT_EQ(got->path, path.string());
        EXPECT_EQ(got->name, c.want->first);
        EXPECT_EQ(got->expires, c.want->second);
        // The text as read, a byte-order mark left out.
        std::string bytes = testing::slurp(path);
        if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
        EXPECT_EQ(got->content, bytes);
    }
}

TEST(KeyFiles, ErrorClassesAndTheFailureAnswer) {
    const std::pair<const char*, ErrorCode> cases[] = {
        {"IDENTITY_EXPIRED", ErrorCode::KeyExpired},
        {"IDENTITY_NAME_INVALID", ErrorCode::KeyNameInvalid},
        {"IDENTITY_DEVICE_MISMATCH", ErrorCode::KeyNameInvalid},
        {"IDENTITY_FILE_NAME_INVALID", ErrorCode::KeyNameInvalid},
        {"IDENTITY_ENCRYPTED_UNSUPPORTED", ErrorCode::KeyNameInvalid},
        {"IDENTITY_FORMAT_INVALID", ErrorCode::KeyInvalidSignature},
        {"IDENTITY_HEADER_MISSING_DEVICE", ErrorCode::KeyInvalidSignature},
        {"identity_expired", ErrorCode::KeyInvalidSignature},
        {"", ErrorCode::KeyInvalidSignature},
    };
    for (const auto& [code, want] : cases) EXPECT_EQ(keyfiles::classify_identity_error(code), want) << code;
    EXPECT_EQ(keyfiles::import_failure(ErrorCode::KeyExpired),
              (ordered_json{{"ok", false}, {"error_code", "KEY_EXPIRED"}, {"name", nullptr}, {"expires", nullptr}}));
}

TEST(KeyFiles, LocalDateFollowsTheTimeZone) {
    const std::int64_t t = 1798761600 - 3600;  // 2026-12-31T23:00:00Z
    testing::ScopedEnv tz("TZ", "UTC");
    EXPECT_EQ(keyfiles::local_date(t), (CivilDate{2026, 12, 31}));
    tz.set("Asia/Shanghai");
    EXPECT_EQ(keyfiles::local_date(t), (CivilDate{2027, 1, 1}));
}

std::vector<std::string> paths_of(const ordered_json& found) {
    std::vector<std::string> out;
    for (const auto& f : found) out.push_back(f.at("path").get<std::string>());
    return out;
}

TEST(DetectFiles, WhatCountsAsAKeyFile) {
    testing::TempDir home;
    const fs::path dl = home / "Downloads";
    struct Entry {
        std::string name;
        std::string bytes;
        bool found;
    };
    const Entry entries[] = {
        {"plain.conf", testing::key_file(), true},
        {"bom-cr.conf", "\xEF\xBB\xBF" + crlf(testing::key_file()), true},
        // The key-file parser trims blanks around the header, so these load.
        {"blanks.conf", "  # Harrow-Vane-Identity: v2 \n" + testing::key_file().substr(27), true},
        {"empty.conf", "", false},
        {"wireguard.conf", wg_quick(), false},
        {"expired.conf", expiring("2026-05-31"), false},
        {"US1-VL-20261030-02.conf", testing::key_file(), false},  // the wrong device
        {"header-only.conf", "# Harrow-Vane-Identity: v2\n", false},
    };
    std::time_t t = 1780000000;
    for (const auto& e : entries) {
        testing::spit(dl / e.name, e.bytes);
        set_mtime(dl / e.name, t--);  // listed newest first in this order
    }
    testing::spit(home / "elsewhere/target.conf", testing::key_file());
    fs::create_symlink(home / "elsewhere/target.conf", dl / "link.conf");
    ASSERT_EQ(::mkfifo((dl / "fifo.conf").c_str(), 0600), 0);
    fs::create_directories(dl / "sub.conf");
    testing::spit(dl / "sub.conf/inner.conf", testing::key_file());

    const ordered_json found = keyfiles::detect_files(home.path(), kToday);
    std::vector<std::string> want;
    for (const auto& e : entries) {
        if (e.found) want.push_back((dl / e.name).string());
    }
    EXPECT_EQ(paths_of(found), want);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0],
              (ordered_json{{"path", (dl / "plain.conf").string()}, {"name", "U1"}, {"expires", "2026-12"}}));
}

TEST(DetectFiles, FoldersInOrderAndTheNewestFirst) {
    testing::TempDir home;
    const fs::path wechat = home / "Library/Containers/com.tencent.xinWeChat/Data";
    const fs::path support = wechat / "Library/Application Support/com.tencent.xinWeChat";
    const std::vector<fs::path> folders = {
        home / "Downloads",
        home / "Desktop",
        support / "a1/Message/MessageTemp/b1/File",
        support / "a1/Message/MessageTemp/b2/File",
        support / "a2/Message/MessageTemp/b0/File",
        wechat / "Documents/xwechat_files/c1/msg/file",
        home / "Library/Containers/com.tencent.qq/Data/Documents",
        home / "Downloads/QQ",
    };
    std::vector<std::string> want;
    // Written in reverse so that neither creation nor name order is the answer.
    for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
        testing::spit(*f / "older.conf", testing::key_file());
        testing::spit(*f / "newer.conf", testing::key_file());
        set_mtime(*f / "older.conf", 1780000000, 5);
        set_mtime(*f / "newer.conf", 1780000000, 6);
    }
    for (const auto& f : folders) {
        want.push_back((f / "newer.conf").string());
        want.push_back((f / "older.conf").string());
    }
    // Not searched: another WeChat layout level, a file where a folder is
    // looked for.
    testing::spit(support / "a1/Message/File/k.conf", testing::key_file());
    testing::spit(wechat / "Documents/xwechat_files/c2", "not a folder");
    EXPECT_EQ(paths_of(keyfiles::detect_files(home.path(), kToday)), want);
}

TEST(DetectFiles, OnlyTheNewest400OfAFolder) {
    testing::TempDir home;
    const fs::path dl = home / "Downloads";
    for (int i = 0; i < 500; ++i) {
        const fs::path p = dl / ("k" + std::to_string(i) + ".conf");
        testing::spit(p, testing::key_file());
        set_mtime(p, 1780000000 + i);
    }
    const auto got = paths_of(keyfiles::detect_files(home.path(), kToday));
    ASSERT_EQ(got.size(), 400u);
    EXPECT_EQ(got.front(), (dl / "k499.conf").string());
    EXPECT_EQ(got.back(), (dl / "k100.conf").string());
}

TEST(DetectFiles, NothingFoundIsAnEmptyArray) {
    testing::TempDir home;
    EXPECT_EQ(keyfiles::detect_files(home.path(), kToday), ordered_json::array());
    testing::spit(home / "Downloads/readme.txt", "hello\n");
    EXPECT_EQ(keyfiles::detect_files(home.path(), kToday), ordered_json::array());
}

TEST(DirListings, SubfoldersSortedAndFilesWithTheirTimes) {
    testing::TempDir dir;
    fs::create_directories(dir / "b");
    fs::create_directories(dir / "a");
    fs::create_directory_symlink(dir / "a", dir / "c-link");
    testing::spit(dir / "file", "x");
    testing::spit(dir / "empty", "");
    testing::spit(dir / "big", std::string(65537, 'x'));
    fs::create_symlink(dir / "file", dir / "file-link");
    EXPECT_EQ(keyfiles::list_dir_entries(dir.path()),
              (std::vector<fs::path>{dir / "a", dir / "b", dir / "c-link"}));
    EXPECT_TRUE(keyfiles::list_dir_entries(dir / "missing").empty());
    EXPECT_EQ(keyfiles::existing_entries({dir / "file", dir / "b", dir / "missing", dir / "c-link"}),
              (std::vector<fs::path>{dir / "b", dir / "c-link"}));

    set_mtime(dir / "file", 1780000000, 42);
    const auto timed = keyfiles::entries_with_mtime(dir.path());
    ASSERT_EQ(timed.size(), 1u);
    EXPECT_EQ(timed[0].path, dir / "file");
    EXPECT_EQ(timed[0].mtime.tv_sec, 1780000000);
    EXPECT_EQ(timed[0].mtime.tv_nsec, 42);
}

}  // namespace
}  // namespace vorlo
