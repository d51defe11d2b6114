/*
 * Creates the real backend over each rig's data folder and checks what creation took from the
 * files there: a port from install.json, the cached exit, and defaults when nothing is present.
 * The files have to be written before `make()`, since the tests read the result straight from the
 * state behind `lock_state()`. Further tests cover the answers to unknown commands, the rule that
 * the first hooks stay, and small helpers for errors, languages and time.
 */
#include "backend/real_backend.hpp"

#include <signal.h>

#include <cerrno>
#include <ctime>

#include <gtest/gtest.h>

#include "backend/answers.hpp"
#include "backend_fixture.hpp"
#include "os/unix_time.hpp"
#include "recording_hooks.hpp"
#include "testing/files.hpp"

namespace vorlo {
namespace {

using nlohmann::json;
using testing::spit;

TEST(RealBackendCreate, LocalPortFromInstallJson) {
    struct Case {
        std::string text;
        std::optional<std::uint16_t> want;
    };
    // Just a JSON integer from 0 to 65535 counts as a port: 65535 is kept, while 65536 gives no
    // port instead of wrapping round to 0. Zero itself is kept, so a reader of `local_port` can't
    // take "present" to mean "usable". Quoted numbers, fractions, a non-object document and broken
    // JSON leave the port empty without failing creation.
    const Case cases[] = {
        {R"({"port":47001,"user":"alice"})", 47001},
        {R"({"port":0})", 0},
        {R"({"port":65535})", 65535},
        {R"({"port":65536})", std::nullopt},
        {R"({"port":70000})", std::nullopt},
        {R"({"port":-1})", std::nullopt},
        {R"({"port":1.5})", std::nullopt},
        {R"({"port":"47001"})", std::nullopt},
        {R"({"port":null})", std::nullopt},
        {R"({"user":"alice"})", std::nullopt},
        {R"([47001])", std::nullopt},
        {R"({"port":47001)", std::nullopt},
    };
    for (const auto& c : cases) {
        testing::BackendRig rig;
        spit(rig.data() / "install.json", c.text);
        auto b = rig.make();
        EXPECT_EQ(b->lock_state()->local_port, c.want) << c.text;
    }
    testing::BackendRig none;
    EXPECT_FALSE(none.make()->lock_state()->local_port);
}

TEST(RealBackendCreate, ExitCache) {
    struct Case {
        std::string text;
        std::optional<Exit> want;
    };
    // An unknown field such as `other` is tolerated, but `kind` is required, case-sensitive and
    // may appear just once. The repeated `kind` case matters because nlohmann's ordinary parse
    // would quietly keep one of the two values.
    const Case cases[] = {
        {R"({"kind":"key","name":"Tokyo","latency_ms":42,"route":"hy2","expires":"2027-01-01"})",
         Exit{ExitKind::Key, "Tokyo", 42u, Route::Hy2, "2027-01-01"}},
        {R"({"kind":"proxy","other":1})", Exit{ExitKind::Proxy, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {R"({"name":"Tokyo"})", std::nullopt},
        {R"({"kind":"key","kind":"proxy"})", std::nullopt},
        {R"({"kind":"Key"})", std::nullopt},
        {"{", std::nullopt},
    };
    for (const auto& c : cases) {
        testing::BackendRig rig;
        spit(rig.data() / "exit-cache.json", c.text);
        EXPECT_EQ(rig.make()->lock_state()->exit_cache, c.want) << c.text;
    }
}

TEST(RealBackendCreate, FreshFolderGivesDefaults) {
    testing::BackendRig rig;
    auto b = rig.make();
    EXPECT_TRUE(std::filesystem::is_directory(rig.data()));
    EXPECT_EQ(b->last_report_path(), rig.data() / "last-report.json");
    EXPECT_EQ(b->client()->socket_path(), rig.socket());
    EXPECT_EQ(b->settings_store().snapshot(), Settings{});
    auto st = b->lock_state();
    EXPECT_FALSE(st->daemon_up);
    EXPECT_FALSE(st->uninstalled);
    EXPECT_FALSE(st->retire_legacy);
    EXPECT_FALSE(st->cached_state);
    EXPECT_FALSE(st->exit_cache);
}

TEST(RealBackendCreate, UnmakeableDataFolderStillBuilds) {
    testing::TempDir dir;
    spit(dir / "file", "x");
    BackendConfig c;
    // A regular file stands where the parent folder should be, so making the folder fails even for
    // root, which a permission bit would not ensure. Creation must survive that, and the failure
    // shows up when a setting is changed.
    c.data_dir = dir / "file" / "data";
    c.socket_path = dir / "d.sock";
    auto b = RealBackend::create(c);
    EXPECT_EQ(b->language(), "zh-CN");
    EXPECT_FALSE(b->call("settings.set", {{"key", "autostart"}, {"value", false}}));
}

TEST(RealBackend, FixedSlotsAndUnknownCommands) {
    testing::BackendRig rig;
    std::shared_ptr<Backend> b = rig.make();
    EXPECT_FALSE(b->is_mock());
    EXPECT_FALSE(b->mock_overrides().platform);
    EXPECT_FALSE(b->mock_overrides().tray_available);
    EXPECT_FALSE(b->scenario());
    EXPECT_TRUE(b->scenarios().empty());
    EXPECT_FALSE(b->set_scenario("x"));
    EXPECT_EQ(b->mock_clipboard_text(), "");
    b->on_ui_ready();
    b->on_focus(true);
    // The empty name and a name differing just in case both miss, and the error carries the code
    // alone, with no detail field.
    for (const char* cmd : {"", "settings.GET"}) {
        auto got = b->call(cmd, json::object());
        ASSERT_FALSE(got) << cmd;
        EXPECT_EQ(got.error(), (json{{"code", "UNKNOWN_COMMAND"}})) << cmd;
    }
}

TEST(RealBackend, SecondStartKeepsTheFirstHooks) {
    testing::BackendRig rig;
    auto b = rig.make();
    EXPECT_EQ(b->hooks(), nullptr);
    auto first = std::make_shared<testing::RecordingHooks>();
    auto second = std::make_shared<testing::RecordingHooks>();
    b->start(first);
    b->start(second);
    EXPECT_EQ(b->hooks(), first);
    // A count of 1 means the test's own pointer is the last owner, so the backend kept no copy of
    // the refused hooks.
    EXPECT_EQ(second.use_count(), 1) << "the second handle is dropped";
    ASSERT_TRUE(b->call("settings.set", {{"key", "autostart"}, {"value", true}}));
    EXPECT_EQ(first->autostart_calls(), std::vector<bool>{true});
    EXPECT_TRUE(second->autostart_calls().empty());
}

TEST(RealHelpers, SmallValues) {
    // nlohmann's default object sorts its keys, so `code` comes before `detail` in these dumps
    // whatever order they were set in.
    EXPECT_EQ(backend::err("UNKNOWN_COMMAND").dump(), R"({"code":"UNKNOWN_COMMAND"})");
    EXPECT_EQ(backend::err_with_detail("UNKNOWN_SETTING", "TYPE").dump(), R"({"code":"UNKNOWN_SETTING","detail":"TYPE"})");
    EXPECT_EQ(backend::err_with_owned_detail("X", std::string("y")).dump(), R"({"code":"X","detail":"y"})");
    EXPECT_EQ(language::pick<std::string_view>(Language::En, "中", "en"), "en");
    EXPECT_EQ(language::pick<std::string_view>(Language::ZhCn, "中", "en"), "中");
    EXPECT_EQ(answer::optional_text_value(std::nullopt), json(nullptr));
    EXPECT_EQ(answer::optional_text_value(std::string("a")), json("a"));
    const auto now = os::unix_now();
    EXPECT_GT(now, 1767225600);  // after 2026-01-01
    // time() reads the kernel's coarse clock, which may trail by a tick.
    EXPECT_LE(now, static_cast<std::int64_t>(std::time(nullptr)) + 1);
}

}  // namespace
}  // namespace vorlo
