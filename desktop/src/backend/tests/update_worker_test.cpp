#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "backend/update.hpp"
#include "testing/ports.hpp"
#include "update_fixture.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::kPackageBytes;
using testing::release_doc;

// Runs the worker on the test's thread for `passes` passes: the sleeper
// records each wait and, after the last, lets the backend go, so the worker
// returns at the next pass.
struct WorkerRun {
    testing::UpdateRig& rig;
    std::vector<std::chrono::seconds> waits;
    std::vector<json> downloads;  // the record's "download" at each sleep

    void run(BackendConfig cfg, std::size_t passes) {
        auto b = rig.make_started(std::move(cfg));
        std::weak_ptr<RealBackend> weak = b;
        update::background_worker(weak, [&](std::chrono::seconds s) {
            waits.push_back(s);
            downloads.push_back(rig.record()["download"]);
            if (waits.size() == passes) b.reset();
        });
    }
};

TEST(UpdateWorker, FirstPasses) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        std::string source_bytes;  // what the package address serves; empty: offline
        std::size_t passes;
        std::vector<std::chrono::seconds> waits;
        std::vector<json> downloads;
    };
    const Case cases[] = {
        {"offline", "", 1, {3600s}, {{{"skipped", "NO_UPDATE"}}}},
        {"a broken digest", "the packagX", 2, {3600s, 3600s},
         {{{"ok", false}, {"error", "HASH_MISMATCH"}}, {{"ok", false}, {"error", "HASH_MISMATCH"}}}},
        {"downloaded, then already there", kPackageBytes, 2, {86400s, 86400s},
         {{{"ok", true}, {"version", "1.0.0"}}, {{"skipped", "ALREADY"}}}},
    };
    for (const auto& c : cases) {
        testing::UpdateRig rig;
        auto cfg = rig.update_config();
        if (c.source_bytes.empty()) {
            cfg.release_url = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/release/latest.json";
        } else {
            testing::spit(rig.dir / "src.pkg", c.source_bytes);
            rig.publish(release_doc("1.0.0", "file://" + (rig.dir / "src.pkg").string(), kPackageBytes).dump());
        }
        WorkerRun w{rig};
        w.run(cfg, c.passes);
        EXPECT_EQ(w.waits, c.waits) << c.what;
        EXPECT_EQ(w.downloads, c.downloads) << c.what;
        if (c.source_bytes.empty()) {
            EXPECT_EQ(rig.record()["check"]["reason"], "FETCH:CONNECT") << c.what;
        }
    }
}

TEST(UpdateWorker, ADownloadAheadIsShown) {
    testing::UpdateRig rig;
    testing::spit(rig.dir / "src.pkg", kPackageBytes);
    rig.publish(release_doc("1.0.0", "file://" + (rig.dir / "src.pkg").string(), kPackageBytes).dump());
    auto b = rig.make_started();
    json shown;
    update::background_worker(b, [&](std::chrono::seconds) {
        shown = b->state()["update"];
        b.reset();
    });
    EXPECT_EQ(shown, (json{{"available", true}, {"downloaded", true}, {"reason", nullptr}, {"version", "1.0.0"}}));
    EXPECT_EQ(rig.hooks->events().back().event, "state:changed");
    EXPECT_EQ(rig.hooks->events().back().payload["update"]["downloaded"], true);
}

TEST(UpdateWorker, ABackendDroppedDuringTheSleepGoesAtOnce) {
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool sleeping = false, wake = false;
    };
    auto gate = std::make_shared<Gate>();
    testing::UpdateRig rig;
    rig.publish(release_doc("0.1.7").dump());
    BackendSeams seams;
    seams.update_sleep = [gate](std::chrono::seconds) {
        std::unique_lock lock(gate->m);
        gate->sleeping = true;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->wake; });
    };
    auto cfg = rig.update_config();
    cfg.start_background_worker = true;
    auto b = rig.make_started(cfg, seams);
    seams = {};
    std::weak_ptr<RealBackend> weak = b;
    {
        std::unique_lock lock(gate->m);
        ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->sleeping; }));
    }
#ifdef __linux__
    // Linux keeps 15 bytes of a thread name.
    bool named = false;
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
        named = named || testing::slurp(task.path() / "comm") == "brenmoor-backgr\n";
    EXPECT_TRUE(named);
#endif
    b.reset();
    EXPECT_TRUE(weak.expired());  // freed at the drop, the worker still asleep
    {
        std::lock_guard lock(gate->m);
        gate->wake = true;
    }
    gate->cv.notify_all();
    // The worker finds the backend gone and ends, freeing its copy of the sleeper.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gate.use_count() > 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(gate.use_count(), 1);
    EXPECT_EQ(rig.record()["download"], (json{{"skipped", "NO_UPDATE"}}));
}

}  // namespace
}  // namespace vorlo
