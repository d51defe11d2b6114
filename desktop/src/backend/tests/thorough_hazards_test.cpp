// The thorough clean against what can go wrong under it: the Desktop swapped
// for a link while it works, a disk that fills up at each step, and no
// installer to be had. Whatever happens, nothing is written outside the home,
// and nothing is deleted without a record of the archive and an installer.
#include <sys/stat.h>

#include <optional>

#include <gtest/gtest.h>

#include "backend/thorough.hpp"
#include "texts/translate.hpp"
#include "clean_fixture.hpp"
#include "testing/files.hpp"
#include "testing/hostile.hpp"
#include "testing/peers.hpp"
#include "testing/ports.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::kFakeInstaller;
using testing::slurp;
using testing::spit;

// A home with Claude's data and a start-up file to comment out, and the
// context of a clean of it with the local installer stand-in.
struct Hazard {
    testing::TempDir tmp;
    fs::path home = tmp / "home";
    fs::path data = tmp / "data";
    fs::path outside = tmp / "outside";
    CleanContext ctx;
    // Runs at every progress report, with its percent.
    std::function<void(std::uint8_t)> at;

    Hazard() {
        fs::create_directories(outside);
        fs::create_directories(data);
        // Large enough that writing the archive spans many swaps.
        spit(home / ".claude/projects/history.jsonl", std::string(3 << 20, 'h'));
        spit(home / ".claude.json", "{}");
        spit(home / ".zshrc", "export ANTHROPIC_BASE_URL=http://relay\n");
        ctx.home = home;
        ctx.data_dir = data;
        ctx.installer_from_env = true;
        ctx.installer = kFakeInstaller;
        ctx.skip_system_steps = true;
        ctx.key.fill(7);
        ctx.progress = [this](std::uint8_t percent, std::string_view) {
            if (at) at(percent);
        };
    }

    std::vector<fs::path> desktop() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home / "Desktop", ec)) out.push_back(e.path());
        return out;
    }
    bool untouched() const {
        return fs::exists(home / ".claude/projects/history.jsonl") && fs::exists(home / ".claude.json") &&
               slurp(home / ".zshrc") == "export ANTHROPIC_BASE_URL=http://relay\n";
    }
};

// The swap starts once the clean has begun (its first report), as a hostile
// process would act on a clean already under way; a Desktop that is a link
// when the clean starts is the user's own choice and is followed.
TEST(ThoroughHazards, ADesktopSwappedForALinkChangesNothing) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Hazard h;
        fs::create_directories(h.home / "Desktop");
        const fs::path real_desktop = fs::canonical(h.home / "Desktop");
        testing::LinkSwapper swapper(h.home / "Desktop", h.outside);
        h.at = [&](std::uint8_t percent) {
            if (percent == 5) swapper.start();
            if (percent == 60) swapper.stop();
        };
        auto got = thorough::run(h.ctx);
        swapper.stop();
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_GT(swapper.swaps(), 0);
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(h.outside, ec));
        // The answer and the record name the file written, in the real folder.
        const fs::path archive = *got->backup_path;
        EXPECT_EQ(archive.parent_path(), real_desktop);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(archive)));
        EXPECT_EQ(json::parse(slurp(h.data / "last-thorough.json"))["path"], archive.string());
        EXPECT_TRUE(vlbak::verify(archive, h.ctx.key));
    }
}

TEST(ThoroughHazards, ADesktopThatIsALinkAtTheStartIsFollowed) {
    Hazard h;
    fs::create_directories(h.outside / "desk");
    fs::create_symlink(h.outside / "desk", h.home / "Desktop");
    auto got = thorough::run(h.ctx);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(fs::path(*got->backup_path).parent_path(), fs::canonical(h.outside / "desk"));
}

// A disk that fills up just before each write of the clean (a cap on the
// size of any file written, so each write fails as on a full disk): the
// clean stops, nothing of Claude's is deleted, the start-up file is as it
// was, and no temporary file is left.
TEST(ThoroughHazards, AFullDiskAtEachStepDeletesNothing) {
    struct Case {
        std::uint8_t full_at;  // the report after which the disk is full
        ErrorCode code;
        bool archive_stays;
        bool recorded;
    } cases[] = {
        {15, ErrorCode::BackupVerifyFailed, false, false},  // the archive
        {35, ErrorCode::CleanInterrupted, true, false},     // last-thorough.json
        {45, ErrorCode::CleanInterrupted, true, true},      // the start-up file's rewrite
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.full_at));
        Hazard h;
        std::optional<testing::FileSizeCap> full;
        h.at = [&](std::uint8_t percent) {
            if (percent == c.full_at) full.emplace(16);
        };
        auto got = thorough::run(h.ctx);
        full.reset();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, c.code) << got.error().text;
        EXPECT_TRUE(h.untouched());
        EXPECT_FALSE(testing::temp_left_beside(h.home / ".zshrc"));
        EXPECT_FALSE(fs::exists(h.data / "last-thorough.tmp"));
        EXPECT_EQ(fs::exists(h.data / "last-thorough.json"), c.recorded);
        EXPECT_EQ(h.desktop().size(), c.archive_stays ? 1u : 0u);
        EXPECT_EQ(got.error().backup_path.has_value(), c.archive_stays);
    }
}

// The install script cannot be had: Claude Code and its data stay, the
// archive written stays and the failure says why; only a download that
// reached no server counts as offline.
TEST(ThoroughHazards, NoInstallerNoRemoval) {
    testing::HttpServer page("<html><body>502 Bad Gateway</body></html>\n");
    struct Case {
        const char* what;
        bool from_env;
        std::string installer;
        ErrorCode code;
        const char* text;
    };
    const Case cases[] = {
        {"no server", false, "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/install.sh",
         ErrorCode::Offline, "download: CONNECT"},
        {"a server answering a web page", false, "http://127.0.0.1:" + std::to_string(page.port()) + "/install.sh",
         ErrorCode::InternalError, "download: not an installer script"},
        {"a local script that is not there", true, "/nonexistent/install.sh", ErrorCode::InternalError,
         "installer: no script at /nonexistent/install.sh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Hazard h;
        h.ctx.installer_from_env = c.from_env;
        h.ctx.installer = c.installer;
        spit(h.home / ".local/bin/claude", "old");
        auto got = thorough::run(h.ctx);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, c.code);
        EXPECT_EQ(got.error().text, c.text);
        EXPECT_TRUE(h.untouched());
        EXPECT_EQ(slurp(h.home / ".local/bin/claude"), "old");
        ASSERT_TRUE(got.error().backup_path);
        EXPECT_TRUE(vlbak::verify(*got.error().backup_path, h.ctx.key));
    }
}

// The command's answer to the same: what stopped it, in its own words, and
// the archive kept; a restore afterwards finds that archive through the
// record and gives the files back.
TEST(ThoroughHazards, TheAnswerNamesTheFailureAndTheArchiveKept) {
    testing::CleanRig rig;
    const fs::path script = rig.tmp / "no-such-script.sh";
    testing::ScopedEnv installer{"BRENMOOR_CLAUDE_INSTALLER", script.string()};
    spit(rig.home / ".claude.json", "{\"numStartups\": 3}");
    auto got = rig.backend->call("clean.run", {{"mode", "thorough"}});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ((*got)["ok"], false);
    EXPECT_EQ((*got)["error_code"], "INTERNAL_ERROR");
    EXPECT_EQ((*got)["detail"], "installer: no script at " + script.string());
    ASSERT_TRUE((*got)["backup_path"].is_string()) << got->dump();
    EXPECT_TRUE(fs::exists((*got)["backup_path"].get<std::string>()));
    // The detail is the machine's; the summary gives the reason in words.
    EXPECT_EQ((*got)["summary"],
              copy::translate("zh-CN", "clean.t.kept_no_installer",
                              {{"reason", copy::translate("zh-CN", "clean.why.no_script")}}));
    EXPECT_EQ((*got)["summary"].get<std::string>().find("没联网"), std::string::npos);
    EXPECT_EQ(slurp(rig.home / ".claude.json"), "{\"numStartups\": 3}");
    EXPECT_EQ(json::parse(slurp(rig.data / "last-thorough.json"))["path"], (*got)["backup_path"]);

    spit(rig.home / ".claude.json", "changed since");
    auto restored = rig.backend->call("clean.restore", json::object());
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ((*restored)["ok"], true) << restored->dump();
    EXPECT_EQ(slurp(rig.home / ".claude.json"), "{\"numStartups\": 3}");
}

}  // namespace
}  // namespace vorlo
