#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "backend/update.hpp"
#include "os/thread.hpp"
#include "testing/fake_daemon.hpp"
#include "testing/peers.hpp"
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
        os::StopSignal stop;
        update::background_worker(weak, stop, [&](std::chrono::seconds s, const os::StopSignal&) {
            waits.push_back(s);
            downloads.push_back(rig.record()["download"]);
            // The stop too: a daemon's event thread may hold the backend a
            // moment longer than the drop.
            if (waits.size() == passes) {
                b.reset();
                stop.request();
            }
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
    // A daemon that takes every release it is asked about.
    const auto takes = [](const testing::FakeRequest& r) -> std::vector<testing::FakeStep> {
        return {testing::FakeDaemon::ok(r, json{{"error_code", nullptr}, {"ok", true}, {"version", "1.0.0"}})};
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
        testing::FakeDaemon daemon(rig.socket(), takes);
        WorkerRun w{rig};
        w.run(cfg, c.passes);
        EXPECT_EQ(w.waits, c.waits) << c.what;
        EXPECT_EQ(w.downloads, c.downloads) << c.what;
        if (c.source_bytes.empty()) {
            EXPECT_EQ(rig.record()["check"]["reason"], "FETCH:CONNECT") << c.what;
        }
    }
}

// What a pass leaves in the state: a package downloaded ahead to restart
// into, or a download that failed, named by its host and offered again.
TEST(UpdateWorker, ADownloadAheadIsShown) {
    const std::string down = "https://127.0.0.1:" + std::to_string(testing::free_port()) + "/Vorlo-1.0.0.pkg";
    struct Case {
        const char* what;
        std::string url;  // empty: the rig's local package
        json shown;
    };
    const Case cases[] = {
        {"downloaded", "",
         {{"available", true}, {"downloaded", true}, {"host", nullptr}, {"offer", "restart"}, {"reason", nullptr},
          {"version", "1.0.0"}}},
        {"package host down", down,
         {{"available", true}, {"downloaded", false}, {"host", "127.0.0.1"}, {"offer", "get"},
          {"reason", "DOWNLOAD:REQUEST"}, {"version", "1.0.0"}}},
    };
    for (const auto& c : cases) {
        testing::UpdateRig rig;
        testing::spit(rig.dir / "src.pkg", kPackageBytes);
        const std::string url = c.url.empty() ? "file://" + (rig.dir / "src.pkg").string() : c.url;
        rig.publish(release_doc("1.0.0", url, kPackageBytes).dump());
        auto b = rig.make_started();
        json shown;
        const os::StopSignal stop;
        update::background_worker(b, stop, [&](std::chrono::seconds, const os::StopSignal&) {
            shown = b->state()["update"];
            b.reset();
        });
        EXPECT_EQ(shown, c.shown) << c.what;
        EXPECT_EQ(rig.hooks->events().back().event, "state:changed") << c.what;
        EXPECT_EQ(rig.hooks->events().back().payload["update"], c.shown) << c.what;
    }
}

// A downloaded release found before the daemon answers is weighed as soon
// as it does, with a local question and no fetch: one it refuses is no
// longer offered; until then the worker asks again every few seconds.
TEST(UpdateWorker, AReleaseIsWeighedOnceTheDaemonAnswers) {
    using namespace std::chrono_literals;
    testing::UpdateRig rig;
    testing::spit(rig.dir / "src.pkg", kPackageBytes);
    rig.publish(release_doc("1.0.0", "file://" + (rig.dir / "src.pkg").string(), kPackageBytes).dump());
    auto b = rig.make_started();
    std::optional<testing::FakeDaemon> daemon;
    std::vector<std::chrono::seconds> waits;
    std::vector<json> offers;
    os::StopSignal stop;
    update::background_worker(b, stop, [&](std::chrono::seconds s, const os::StopSignal&) {
        waits.push_back(s);
        offers.push_back(b->state()["update"]["offer"]);
        if (waits.size() == 2) {
            daemon.emplace(rig.socket(), [](const testing::FakeRequest& r) -> std::vector<testing::FakeStep> {
                return {testing::FakeDaemon::ok(r, json{{"detail", "UPDATE_SUPERSEDED"},
                                                        {"error_code", "UPDATE_SIGNATURE_INVALID"},
                                                        {"ok", false}})};
            });
        }
        if (waits.size() == 3) {
            b.reset();
            stop.request();
        }
    });
    // Asked at the pass and once more, then refused: the rest of the day after the pass.
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{15s, 15s, 86400s - 30s}));
    EXPECT_EQ(offers, (std::vector<json>{"restart", "restart", "check"}));
    EXPECT_EQ(rig.server.hits("/release/latest.json"), 1);
    EXPECT_EQ(rig.record()["refused"]["reason"], "UPDATE_SUPERSEDED");
}

TEST(UpdateWorker, ABackendDroppedDuringTheSleepEndsItsWorker) {
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool sleeping = false;
    };
    auto gate = std::make_shared<Gate>();
    testing::UpdateRig rig;
    rig.publish(release_doc("0.1.7").dump());
    BackendSeams seams;
    // A day's sleep, as the real one, that only the stop ends.
    seams.update_sleep = [gate](std::chrono::seconds, const os::StopSignal& stop) {
        {
            std::lock_guard lock(gate->m);
            gate->sleeping = true;
        }
        gate->cv.notify_all();
        stop.wait_for(std::chrono::hours(24));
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
    const auto named = [] {
        bool found = false;
        for (const auto& task : fs::directory_iterator("/proc/self/task"))
            found = found || testing::slurp(task.path() / "comm") == "brenmoor-backgr\n";
        return found;
    };
    EXPECT_TRUE(named());
#endif
    b.reset();
    EXPECT_TRUE(weak.expired());
    // Woken and joined at the drop: its copy of the sleeper is gone already.
    EXPECT_EQ(gate.use_count(), 1);
#ifdef __linux__
    EXPECT_FALSE(named());
#endif
    EXPECT_EQ(rig.record()["download"], (json{{"skipped", "NO_UPDATE"}}));
}

// A release server that sends its head and then one byte every 100 ms, far
// slower than the document's announced length needs; it ends when the client
// hangs up (or when the test stops it).
class TrickleServer {
public:
    TrickleServer()
        : server_([this](int fd) {
              (void)testing::recv_head(fd, std::chrono::seconds(10));
              ++requests_;
              bool ok = testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{");
              while (ok) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
                  ok = testing::send_all(fd, " ");
              }
              ::close(fd);
          }) {}
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/release/latest.json"; }
    int requests() const { return requests_.load(); }

private:
    std::atomic<int> requests_{0};
    testing::TcpServer server_;
};

// The app quitting while its worker's first pass is inside a transfer that
// would take hours: the transfer ends, the worker is joined, and nothing of
// the pass cut short is recorded. (The worker holds the backend during a
// pass, so only the stop, not a drop, can end one early: the app stops the
// backend as it quits.)
TEST(UpdateWorker, QuittingDuringASlowTransferEndsTheWorker) {
    TrickleServer trickle;
    testing::UpdateRig rig;
    auto cfg = rig.update_config();
    cfg.release_url = trickle.url();
    cfg.start_background_worker = true;
    auto b = rig.make_started(cfg);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (trickle.requests() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(trickle.requests(), 1);
    std::weak_ptr<RealBackend> weak = b;
    auto ended = std::async(std::launch::async, [&b] {
        b->stop_threads();
        b.reset();
    });
    // Bounded generously; what counts is that it ends, not how soon.
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(rig.record().contains("check")) << rig.record().dump();
    EXPECT_FALSE(rig.record().contains("download")) << rig.record().dump();
#ifdef __linux__
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
        EXPECT_NE(testing::slurp(task.path() / "comm"), "brenmoor-backgr\n");
#endif
}

}  // namespace
}  // namespace vorlo
