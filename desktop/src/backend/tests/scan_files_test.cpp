/*
 * Exercises the helpers of the configuration scan that read capped files, parse lenient JSON,
 * classify environment names, collect settings and list files by extension. The reading tests
 * write files under a fixture home, read them, and compare both the returned text and the notes
 * left in a ConfigFindings, since a read can return text and still leave a note. Lists are
 * flattened to text by show(), so one comparison covers the fields it prints and their order.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "backend/config_scan.hpp"
#include "scan_fixture.hpp"

namespace vorlo::health_scan {
namespace {

namespace fs = std::filesystem;
using test::ScanFixture;
using test::show;
using V = std::vector<std::string>;
// show() prints a row as its enum number, so notes under this row end in "row 4" and the one under
// ExitAndDns ends in "row 3".
constexpr auto Row = HealthRowId::Coexistence;

TEST(ReadCapped, CapsAndSilentCases) {
    ScanFixture fx;
    // Exactly at the cap of 16 bytes, which is no overrun; the next file is one byte longer and is
    // cut and noted.
    fx.write("exact", std::string(16, 'a'));
    fx.write("over", std::string(16, 'a') + "b");
    fx.write("bad", "ok\xff");
    fs::create_directories(fx.home / "folder");
    fx.write("file", "x");

    ConfigFindings f;
    EXPECT_EQ(read_capped(f, Row, fx.home / "exact", 16), std::string(16, 'a'));
    EXPECT_EQ(read_capped(f, Row, fx.home / "over", 16), std::string(16, 'a'));
    // The byte 0xff is not valid UTF-8 and comes back as U+FFFD, three bytes long.
    EXPECT_EQ(read_capped(f, Row, fx.home / "bad", 16), "ok\xef\xbf\xbd");
    // A folder and a missing file give no text and leave no note, while a path that runs through a
    // regular file gives no text but is noted.
    EXPECT_EQ(read_capped(f, Row, fx.home / "folder", 16), std::nullopt);
    EXPECT_EQ(read_capped(f, Row, fx.home / "missing", 16), std::nullopt);
    EXPECT_EQ(read_capped(f, HealthRowId::ExitAndDns, fx.home / "file/below", 16), std::nullopt);
    EXPECT_EQ(show(f.not_observable), (V{fx.file("over") + " (> 0 KB) | row 4",
                                         fx.file("file/below") + " (not a directory) | row 3"}));

    ConfigFindings big;
    // One byte over a cap of 2048 gives "> 2 KB"; the cap of 16 above gave "> 0 KB", so the note
    // states whole kilobytes.
    fx.write("big", std::string(2048 + 1, 'c'));
    EXPECT_EQ(read_capped(big, Row, fx.home / "big", 2048)->size(), 2048u);
    EXPECT_EQ(show(big.not_observable), V{fx.file("big") + " (> 2 KB) | row 4"});
}

// Root reads every file, so the check runs in a child that became nobody.
TEST(ReadCapped, UnreadableFileIsNoted) {
    ScanFixture fx;
    fx.write("locked", "secret");
    // Mode 0 denies the owner too. The two folders are then set to 0755 so that another user can
    // reach the file; otherwise the refusal could come from the path above it.
    ASSERT_EQ(::chmod(fx.file("locked").c_str(), 0), 0);
    ::chmod(fx.tmp.path().c_str(), 0755);
    ::chmod(fx.home.c_str(), 0755);
    // The outcome is reduced to one string so that it can pass through a pipe from a child process
    // as easily as it is returned here.
    auto note = [&] {
        ConfigFindings f;
        auto text = read_capped(f, Row, fx.home / "locked", 100);
        return text ? std::string("read") : f.not_observable.empty() ? std::string("none") : f.not_observable[0].path;
    };
    std::string got;
    if (::geteuid() != 0) {
        got = note();
    } else {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(p[0]);
            // The group is changed first, because after setuid the process no longer has the right
            // to change it.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            auto s = note();
            // The child leaves through _exit on each path, so it runs no destructors or exit
            // handlers and the fixture's clean-up stays with the parent.
            if (::write(p[1], s.data(), s.size()) < 0) ::_exit(3);
            ::_exit(0);
        }
        ::close(p[1]);
        // With the parent's own write end closed, read returns 0 once the child has ended; left
        // open, it would keep this loop waiting for good.
        char buf[4096];
        ssize_t n;
        while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
        ::close(p[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Exit code 2 means that the change of user failed and 3 that the write did; either would
        // make the collected text meaningless.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(got, fx.file("locked") + " (permission denied)");
}

// An entry read by name in its open folder reads as its path does, with the
// type its listing gave, whatever happened to the entry since the listing.
TEST(ReadEntry, ReadsAsItsPathReads) {
    using T = os::EntryType;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // makes `dir / "e"`
        // The type passed to both reads, which may be stale: a case can make a link or a FIFO and
        // still call it a file.
        T listed;
    };
    const Case cases[] = {
        {"a file", [](const fs::path& d) { vorlo::testing::spit(d / "e", "text"); }, T::File},
        {"past the cap", [](const fs::path& d) { vorlo::testing::spit(d / "e", std::string(17, 'a')); }, T::File},
        {"invalid UTF-8", [](const fs::path& d) { vorlo::testing::spit(d / "e", "ok\xff"); }, T::File},
        {"a link", [](const fs::path& d) {
             vorlo::testing::spit(d / "t", "target");
             fs::create_symlink(d / "t", d / "e");
         }, T::Link},
        {"a link since listed as a file", [](const fs::path& d) {
             vorlo::testing::spit(d / "t", "target");
             fs::create_symlink(d / "t", d / "e");
         }, T::File},
        {"a FIFO since listed as a file", [](const fs::path& d) { ::mkfifo((d / "e").c_str(), 0600); }, T::File},
        {"gone since listed", [](const fs::path&) {}, T::File},
        {"a folder", [](const fs::path& d) { fs::create_directories(d / "e"); }, T::Folder},
        {"of unknown type", [](const fs::path& d) { vorlo::testing::spit(d / "e", "text"); }, T::Unknown},
    };
    for (const auto& c : cases) {
        // The folder is named with and without a trailing slash, and path_of must give the same
        // path with a single separator for both.
        for (const char* dir : {"d", "d/"}) {
            SCOPED_TRACE(std::string(c.name) + " in " + dir);
            ScanFixture fx;
            fs::create_directories(fx.home / "d");
            c.make(fx.home / "d");
            const ListedFolder folder(fx.home / dir);
            ASSERT_TRUE(folder.fd);
            EXPECT_EQ(folder.path_of("e"), (fx.home / dir / "e").native());
            // Separate findings keep the notes of the two reads apart, so a note left by just one
            // of them shows up as a difference.
            ConfigFindings by_name, by_path;
            EXPECT_EQ(read_entry(by_name, Row, folder, "e", 16, c.listed),
                      read_capped(by_path, Row, fx.home / dir / "e", 16, c.listed));
            EXPECT_EQ(show(by_name.not_observable), show(by_path.not_observable));
        }
    }
    // A folder that cannot be opened again is read by paths.
    ScanFixture fx;
    const ListedFolder gone(fx.home / "none");
    EXPECT_FALSE(gone.fd);
    ConfigFindings f;
    EXPECT_EQ(read_entry(f, Row, gone, "e", 16, os::EntryType::File), std::nullopt);
    EXPECT_TRUE(f.not_observable.empty());
}

// Comments, trailing commas and one leading byte order mark are accepted, but not inside strings,
// where the same characters are plain text. A repeated key takes its last value, and an unpaired
// surrogate becomes U+FFFD. Numbers too large for a double become infinity, and
// 18446744073709551616, one past the largest unsigned 64-bit integer, is expected as a
// floating-point number.
TEST(ParseJsonLenient, AsTheEditorsAndTheDaemonReadIt) {
    struct Case {
        std::string_view in;
        std::optional<nlohmann::json> want;
    } cases[] = {
        {R"({"a": 1})", nlohmann::json{{"a", 1}}},
        {"{\"a\": 1, // note\n \"b\": [1, 2, ], /* x */ }", nlohmann::json{{"a", 1}, {"b", {1, 2}}}},
        {R"({"u": "http://x/*y*/", "q": "a\",//"})", nlohmann::json{{"u", "http://x/*y*/"}, {"q", "a\",//"}}},
        {R"({"a": 1, "a": 2})", nlohmann::json{{"a", 2}}},
        {"{\"a\": 1} // trailing", nlohmann::json{{"a", 1}}},
        {"[1, // last\n]", nlohmann::json::array({1})},
        {"[\",]\", ]", nlohmann::json::array({",]"})},
        {"\xEF\xBB\xBF{\"a\": 1}", nlohmann::json{{"a", 1}}},
        {"{// a lone CR ends it\r\"a\": 1}", nlohmann::json{{"a", 1}}},
        {"{\"a\": \"\\ud800\\u0041\", \"b\": \"\\udc00\"}", nlohmann::json{{"a", "\xEF\xBF\xBD" "A"}, {"b", "\xEF\xBF\xBD"}}},
        {"{\"a\": 1e999, \"b\": -1e999, \"c\": 1e-999, \"d\": 2.5, \"e\": -7}",
         nlohmann::json{{"a", std::numeric_limits<double>::infinity()}, {"b", -std::numeric_limits<double>::infinity()},
                        {"c", 0.0}, {"d", 2.5}, {"e", -7}}},
        {"{\"a\": 18446744073709551616}", nlohmann::json{{"a", 18446744073709551616.0}}},
        {"  // no value\n", std::nullopt},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{}", std::nullopt},
        {"{\"a\": \"line\nbreak\"}", std::nullopt},
        {R"({"a": 1 /)", std::nullopt},
        {"{\"a\": /* open", std::nullopt},
        {"[1, , 2]", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    // Text without a value, a second byte order mark, a raw line break in a string, an unclosed
    // comment and a doubled comma all give nullopt, not an exception.
    for (const auto& c : cases) EXPECT_EQ(parse_json_lenient(c.in), c.want) << c.in;
}

TEST(EnvNames, NamesAndKinds) {
    for (std::string_view ok : {"_", "A", "http_proxy", "X_1"}) EXPECT_TRUE(is_env_name(ok)) << ok;
    // Digits are refused only in first place, as X_1 passes above; the last entry is a non-ASCII
    // letter in UTF-8.
    for (std::string_view bad : {"", "1A", "A-B", "A B", "A=", "\xc3\xa9"}) EXPECT_FALSE(is_env_name(bad)) << bad;

    struct Case {
        std::string_view name;
        std::optional<SettingKind> want;
    } cases[] = {
        {"https_proxy", SettingKind::Proxy},       {"All_Proxy", SettingKind::Proxy},
        {"ANTHROPIC_BASE_URL", SettingKind::ApiBase}, {"anthropic_auth_token", SettingKind::Key},
        {"ANTHROPIC_API_KEY", SettingKind::Key},   {"claude_config_dir", SettingKind::ConfigFolder},
        {"NO_PROXY", std::nullopt},                {"HTTP_PROXY_X", std::nullopt},
    };
    // Case is ignored but the whole name must match, so All_Proxy is a proxy while HTTP_PROXY_X is
    // nothing.
    for (const auto& c : cases) EXPECT_EQ(env_kind(c.name), c.want) << c.name;
}

TEST(PushSetting, TrimsAndDropsEmptyValues) {
    std::vector<NetworkSetting> list;
    // This value is a space, a tab and a no-break space (c2 a0), so nothing is left after trimming
    // and no entry is added.
    push_setting(list, SettingSource::DevTool, SettingKind::Proxy, "k", "f", std::nullopt, " \t\xc2\xa0", true);
    push_setting(list, SettingSource::DevTool, SettingKind::Proxy, "k", "f", 4, "  http://p \n", true);
    EXPECT_EQ(show(list), V{test::setting("k", "f", "http://p", 4, true, SettingKind::Proxy, SettingSource::DevTool)});
}

TEST(FilesByExtension, ExactExtensionSorted) {
    ScanFixture fx;
    // std::filesystem gives ".json" no extension and "c.json.bak" the extension ".bak"; "d.JSON"
    // fails because case counts. Files are written out of order to show the sorting.
    for (auto name : {"b.json", "a.json", "c.json.bak", ".json", "d.JSON", "e.plist", "f.fish"}) fx.write(std::string("d/") + name, "");
    EXPECT_EQ(json_files(fx.home / "d"), (std::vector<fs::path>{fx.home / "d/a.json", fx.home / "d/b.json"}));
    EXPECT_EQ(plist_files(fx.home / "d"), std::vector<fs::path>{fx.home / "d/e.plist"});
    EXPECT_EQ(fish_files(fx.home / "d"), std::vector<fs::path>{fx.home / "d/f.fish"});
    // A missing folder gives an empty list, and only the error code tells it from a folder without
    // matches.
    std::error_code ec;
    EXPECT_TRUE(json_files(fx.home / "none", &ec).empty());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace vorlo::health_scan
