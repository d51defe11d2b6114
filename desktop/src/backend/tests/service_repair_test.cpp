// Repair while no daemon answers, in the fake-root mode: the keeper (or the
// install, with the job gone) starts the daemon again, and the answer says
// what answers then.
#include <gtest/gtest.h>

#include "backend/real_backend.hpp"
#include "backend_fixture.hpp"
#include "keeper_rig.hpp"
#include "recording_hooks.hpp"
#include "testing/fake_daemon.hpp"
#include "testing/scoped_env.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::StandInDaemon;

using testing::kJobPlist;

// The subscriber gives up at its first pause: only the repair's own calls
// reach the daemon.
class SilentPacer final : public Pacer {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::milliseconds) override {}
    bool pause(std::chrono::milliseconds, const std::atomic<bool>&) override { return false; }
};

State answering_state() {
    State s = testing::protected_state();
    s.exit = {ExitKind::Proxy, "proxy.example:8080", 40u, Route::Proxy, std::nullopt};
    return s;
}

// A fake root whose install is there (or, `job` false, only the app's record
// of it), the stand-in daemon in the payload and a started backend on it.
struct RepairRig {
    explicit RepairRig(bool job, std::function<void()> on_socket_wait = nullptr)
        : daemon(rig.dir), home("HOME", (root() / "Users/alice").string()), user("USER", "alice") {
        fs::create_directories(root() / "Users/alice");
        fs::create_directories(root() / testing::kStateFolder);
        if (job) testing::spit(root() / kJobPlist, "<plist/>");
        fs::create_directories(rig.data());
        if (!job) testing::spit(rig.data() / "install.json", R"({"at":1,"gid":null,"port":null,"steps":[],"warnings":[]})");
        auto config = rig.config();
        config.install_mode = install_mode::FakeRoot{root()};
        config.payload_dir = rig.dir.path();
        BackendSeams seams;
        seams.pacer = std::make_shared<SilentPacer>();
        seams.scan_installs = [](const fs::path&) { return std::vector<health::ClaudeInstall>{}; };
        seams.daemon_clock = std::make_shared<testing::SocketWaitClock>(std::move(on_socket_wait));
        b = RealBackend::create(config, seams);
        b->start(hooks);
    }
    fs::path root() const { return rig.dir / "root"; }
    std::optional<json> last(std::string_view event) const {
        std::optional<json> found;
        for (const auto& e : hooks->events())
            if (e.event == event) found = e.payload;
        return found;
    }

    testing::BackendRig rig;
    StandInDaemon daemon;
    testing::ScopedEnv home, user;
    std::shared_ptr<testing::RecordingHooks> hooks = std::make_shared<testing::RecordingHooks>();
    std::shared_ptr<RealBackend> b;
};

TEST(ServiceRepair, WithTheServiceSilentItStartsItAgainAndSaysWhatItFound) {
    struct Case {
        const char* name;
        bool job;
        bool answers;  // a daemon serves the socket once the new one has started
        const char* started_by;
    };
    const Case cases[] = {
        {"the keeper's daemon answers again", true, true, "keeper"},
        {"the keeper's daemon stays silent", true, false, "keeper"},
        {"the job gone: installed again, still silent", false, false, "install"},
    };
    for (const auto& c : cases) {
        std::optional<testing::FakeDaemon> serving;
        RepairRig* rig = nullptr;
        RepairRig r(c.job, [&] {
            if (!c.answers || serving) return;
            // The daemon the repair started, then a socket that answers.
            ASSERT_TRUE(rig->daemon.await_lines(c.job ? 3 : 1));
            serving.emplace(rig->rig.socket(), [](const testing::FakeRequest& req) {
                return std::vector<testing::FakeStep>{testing::FakeDaemon::ok(req, answering_state().to_value())};
            });
        });
        rig = &r;
        // With the job there the keeper started a daemon at once, which does
        // not answer.
        if (c.job) {
            ASSERT_TRUE(r.daemon.await_lines(1)) << c.name;
        }
        const auto before = r.b->keeper()->child_pid();

        auto got = r.b->call("health.fix", {{"item_id", "fence_and_residue"}});
        ASSERT_TRUE(got) << c.name << ": " << got.error().dump();
        const json answer = *got;
        EXPECT_EQ(answer["service"], (json{{"answering", c.answers}, {"started_by", c.started_by}})) << c.name;
        EXPECT_EQ(answer["ok"], c.answers) << c.name;
        EXPECT_EQ(answer["row"], nullptr) << c.name;
        if (c.answers) {
            EXPECT_EQ(answer["error_code"], nullptr) << c.name;
            EXPECT_EQ(answer["fixed"], json::array({"service"})) << c.name;
        } else {
            EXPECT_EQ(answer["error_code"], "DAEMON_NOT_RUNNING") << c.name;
            EXPECT_EQ(answer["detail"], "STILL_SILENT") << c.name;
            EXPECT_EQ(answer["failed"], (json::array({{{"fix_id", "service"}, {"reason", "STILL_SILENT"}}}))) << c.name;
        }
        // What the window and the tray show next is what was found.
        const auto shown = r.last("state:changed");
        ASSERT_TRUE(shown) << c.name;
        if (c.answers) {
            EXPECT_EQ((*shown)["light"], "protected") << shown->dump();
        } else {
            EXPECT_EQ((*shown)["exit"]["condition"], "service_silent") << shown->dump();
        }

        // A new daemon child, started after the one before ended.
        const auto now = r.b->keeper()->child_pid();
        ASSERT_TRUE(now) << c.name;
        EXPECT_NE(now, before) << c.name;
        ASSERT_TRUE(r.daemon.await_lines(c.job ? 3 : 1)) << c.name;
        const auto lines = r.daemon.lines();
        EXPECT_TRUE(lines.back().starts_with("start " + std::to_string(*now) + " run --id main")) << lines.back();
        if (c.job) {
            EXPECT_EQ(lines[1], "end " + std::to_string(*before)) << c.name;
        }

        const bool asked = r.last("consent:required").has_value();
        EXPECT_EQ(asked, !c.job) << c.name << ": the install's prompt only";
        if (!c.job) {
            EXPECT_TRUE(fs::exists(r.root() / kJobPlist)) << c.name;
            EXPECT_NE(testing::slurp(r.rig.data() / "install.json").find("\"port\":47100"), std::string::npos);
        }
    }
}

// A daemon that answers, or nothing the app installed: the row's own
// repair, which starts nothing.
TEST(ServiceRepair, LeavesARowThatIsNotAboutASilentServiceToItsOwnRepair) {
    {
        RepairRig r(true);
        ASSERT_TRUE(r.daemon.await_lines(1));
        testing::FakeDaemon answering(r.rig.socket(), [](const testing::FakeRequest& req) {
            return std::vector<testing::FakeStep>{testing::FakeDaemon::ok(req, answering_state().to_value())};
        });
        const auto child = r.b->keeper()->child_pid();
        EXPECT_FALSE(r.b->restart_silent_service());
        EXPECT_EQ(r.b->keeper()->child_pid(), child);
        EXPECT_EQ(r.daemon.lines().size(), 1u);
    }
    {
        RepairRig r(false);
        fs::remove(r.rig.data() / "install.json");
        EXPECT_FALSE(r.b->restart_silent_service());
        EXPECT_FALSE(r.b->keeper()->child_pid());
        EXPECT_FALSE(r.last("consent:required"));
    }
}

}  // namespace
}  // namespace vorlo
