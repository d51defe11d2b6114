/*
 * Checks what engine-status.json holds and when it is written again. The clock is set by hand, so
 * the updated_at stamp in the file tells whether a given pass wrote it. write_engine_status writes
 * a change at once, an unchanged document after ten seconds, and anything when forced, while the
 * tick writes only changes. A write that failed isn't tried again until the document changes.
 */
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "core_test_util.hpp"
#include "testing/scoped_env.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;

struct StatusRig : testing::CoreRig {
    // Keeps the printed times at +00:00 on any machine. As a member it is set after the CoreRig
    // base is built and before the constructor's body runs, and it is undone with the rig.
    testing::ScopedEnv tz{"TZ", "UTC"};
    StatusRig() {
        // Made up front so that the tests can write the status file, or block its place, without
        // running the daemon's own setup.
        fs::create_directories(status_file().parent_path());
    }
    fs::path status_file() const { return fs(core->layout.state_dir() / "engine-status.json"); }
    std::string status() const { return testing::slurp(status_file()); }
    // Parses without exceptions: text that is no JSON object gives an empty string, so a test
    // fails on its comparison and not on a throw.
    std::string updated_at() const {
        auto doc = nlohmann::json::parse(status(), nullptr, false);
        return doc.is_object() ? doc.value("updated_at", "") : "";
    }
};

TEST(EngineStatus, DocumentBeforeAnyEngine) {
    StatusRig rig;
    rig.core->write_engine_status(true);
    // The core runs inside the test process, so the pid in the document is the test's own.
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(rig.status(),
              R"({"broker_healthy":false,"daemon":{"pid":)" + pid +
                  R"(,"started_at":"2026-01-01T00:00:00+00:00","version":"0.1.7"},"engine":null,)"
                  R"("exit":{"expires":null,"kind":"none","name":null,"route":null},)"
                  R"("fence":{"enabled":true,"engine_pass":true,"temp_allow_until":null},)"
                  R"("latency_ms":null,"probe_v4_ok":false,"probe_v6_ok_or_disabled":false,)"
                  R"("updated_at":"2026-01-01T00:00:00+00:00"})");
}

TEST(EngineStatus, RouteOfTheRecordedMode) {
    struct Case {
        std::optional<std::string> mode;
        nlohmann::json want;
    };
    // Only the part before the colon is reported, so "direct:en0" gives "direct". A "direct:" with
    // no interface after it, an unknown mode and a missing mode all give null.
    const Case cases[] = {
        {"direct:en0", "direct"}, {"hy2-direct", "hy2-direct"}, {"tcp", "tcp"},
        {"proxy", "proxy"},       {"direct:", nullptr},         {"warp", nullptr},
        {std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        StatusRig rig;
        rig.core->exit_record.kind = ExitKind::Key;
        rig.core->exit_record.mode = c.mode;
        EXPECT_EQ(rig.core->engine_status_json()["exit"]["route"], c.want) << c.mode.value_or("(none)");
    }
}

TEST(EngineStatus, UnchangedIsWrittenAgainEveryTenSeconds) {
    StatusRig rig;
    rig.core->write_engine_status(false);
    EXPECT_EQ(rig.updated_at(), "2026-01-01T00:00:00+00:00");
    // Both times lie inside the ten seconds, 9 being the last whole second before the limit.
    for (int s : {1, 9}) {
        rig.clock->set(testing::kT0 + s);
        rig.core->write_engine_status(false);
        EXPECT_EQ(rig.updated_at(), "2026-01-01T00:00:00+00:00") << s;
    }
    // The limit is inclusive: exactly ten seconds after the last write is enough.
    rig.clock->set(testing::kT0 + 10);
    rig.core->write_engine_status(false);
    EXPECT_EQ(rig.updated_at(), "2026-01-01T00:00:10+00:00");

    // A change is written on the pass that sees it; force writes regardless.
    rig.clock->set(testing::kT0 + 11);
    // Only one second has passed since the write at 10, so the new stamp can come only from the
    // changed field.
    rig.core->probe_v4_ok = true;
    rig.core->write_engine_status(false);
    EXPECT_EQ(rig.updated_at(), "2026-01-01T00:00:11+00:00");
    rig.clock->set(testing::kT0 + 12);
    rig.core->write_engine_status(true);
    EXPECT_EQ(rig.updated_at(), "2026-01-01T00:00:12+00:00");
}

// The tick's write: an unchanged document stays as written however long it
// stays unchanged; a change is written on the pass that sees it.
TEST(EngineStatus, TheTickWritesOnlyAChange) {
    StatusRig rig;
    rig.core->refresh_engine_status();
    EXPECT_EQ(rig.updated_at(), "2026-01-01T00:00:00+00:00");
    // 10 and 60 would bring a new write from write_engine_status(false), which is where the tick
    // differs.
    for (int s : {1, 10, 60}) {
        rig.clock->set(testing::kT0 + s);
        rig.core->tick();
        EXPECT_EQ(rig.updated_at(), "2026-01-01T00:00:00+00:00") << s;
    }
    rig.clock->set(testing::kT0 + 61);
    rig.core->probe_v4_ok = true;
    rig.core->tick();
    EXPECT_EQ(rig.updated_at(), "2026-01-01T00:01:01+00:00");
}

TEST(EngineStatus, AFailedWriteIsLoggedAndWaitsForAChange) {
    StatusRig rig;
    // A folder that isn't empty sits where the file goes, so neither opening it for writing nor
    // renaming a file over it can succeed.
    fs::create_directories(rig.status_file() / "in-the-way");
    rig.core->write_engine_status(false);
    // The second pass meets the same document a second later, so it must add no second log line.
    rig.clock->advance(1);
    rig.core->write_engine_status(false);
    const std::string log = rig.log_text();
    const auto first = log.find(" engine-status.json: ");
    // Has to stop the test here, because the position is used below as the start of the next
    // search.
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(" engine-status.json: ", first + 1), std::string::npos) << log;
    // Changes the document, which makes the next pass try the write again and log its failure
    // again.
    rig.core->fence.enabled = false;
    rig.core->write_engine_status(false);
    EXPECT_NE(rig.log_text().find(" engine-status.json: ", first + 1), std::string::npos);
}

}  // namespace
}  // namespace vorlo
