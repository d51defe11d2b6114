// "health.run" through the dispatcher: without a daemon, against a scripted
// one, the local port rule, progress and the cache.
#include <cstdlib>

#include <gtest/gtest.h>

#include "backend/health_records.hpp"
#include "backend/health_scan.hpp"
#include "backend/real_backend.hpp"
#include "backend_fixture.hpp"
#include "recording_hooks.hpp"
#include "testing/fake_daemon.hpp"
#include "testing/files.hpp"
#include "testing/proxy_free_env.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeDaemon;
using testing::FakeRequest;
using testing::FakeStep;

// What two scans moments apart agree on: the rows but "coexistence",
// whose process list changes as other tests start and end programs, and
// so the summary counted over it.
json steady(json report) {
    // The report is taken by value, so the caller's copy keeps its summary and its full row list.
    json rows = json::array();
    for (auto& row : report["rows"])
        if (row["id"] != "coexistence") rows.push_back(row);
    report["rows"] = rows;
    report.erase("summary");
    return report;
}

// A backend on its own home and data folders, started with hooks that record its events. The
// proxy-free environment is declared first, so it is in place before the backend is made and is
// the last member to be destroyed.
struct RunRig {
    testing::ProxyFreeEnv env;
    testing::BackendRig rig;
    std::shared_ptr<testing::RecordingHooks> hooks = std::make_shared<testing::RecordingHooks>();
    std::shared_ptr<RealBackend> b;

    explicit RunRig(const std::string& install_json = "") {
        // The folders and install.json have to exist before the backend is made and started, so
        // that what it finds at start-up is what the test wrote.
        fs::create_directories(rig.data());
        fs::create_directories(rig.config().home);
        if (!install_json.empty()) testing::spit(rig.data() / "install.json", install_json);
        b = rig.make();
        b->start(hooks);
    }
    fs::path home() const { return rig.config().home; }

    std::string answer_text;  // the last answer as it left, in its own key order

    // Runs one check-up and returns the answer as a json value. A failed call is recorded as a
    // test failure and yields null, so the caller's later checks fail as well.
    json run(const json& args) {
        auto got = b->call("health.run", args);
        EXPECT_TRUE(got);
        if (!got) return json();
        // The text is taken before the conversion below, which sorts the keys. Comparing the two
        // later shows whether the answer was already sorted when it left the backend.
        answer_text = got->dump();
        return json(*got);
    }
    // What the app's scan alone reports for this backend's facts.
    json app_only(bool english = false) const {
        // Only the home and the language are set. With no local port and no exit configured, this
        // is the report to expect whenever the daemon contributes nothing.
        health_scan::ScanRequest req;
        req.home = home();
        req.english = english;
        return health_scan::run(req).report.to_value();
    }
    // Payloads of the progress events alone, in the order they were recorded.
    std::vector<json> progress() const {
        std::vector<json> out;
        for (const auto& e : hooks->events())
            if (e.event == "progress") out.push_back(e.payload);
        return out;
    }
};

// A report the daemon could give: two rows.
json daemon_report() {
    // Titles start with "daemon" so that a test can tell these rows from the app's own rows with
    // the same id.
    auto row = [](const char* id, const char* level) {
        return json{{"id", id}, {"title", std::string("daemon ") + id}, {"level", level}, {"text", "daemon text"},
                    {"fix_available", false}, {"details", json::array({{{"label", "Process"}, {"value", "1"}}})}};
    };
    return json{{"summary", {{"level", "ok"}, {"text", "一切正常"}}},
                {"rows", json::array({row("entries", "ok"), row("fence_and_residue", "ok")})}};
}

// The check-up's requests only: the event subscriber has its own.
std::vector<FakeRequest> health_requests(FakeDaemon& d) {
    std::vector<FakeRequest> out;
    for (auto& r : d.requests())
        if (r.request.cmd == "health.run") out.push_back(r);
    return out;
}

// Points into the given report, so that report must outlive the result. The result is null when no
// row has the id, and callers that dereference it at once rely on the row being there.
const json* find_row(const json& report, std::string_view id) {
    for (const auto& r : report["rows"])
        if (r["id"] == id) return &r;
    return nullptr;
}

TEST(HealthRun, WithoutADaemonTheAnswerIsTheAppsReport) {
    // Missing, null, mistyped or unknown arguments must neither fail the call nor alter the
    // report.
    for (const json& args : {json{{"level", "FULL"}}, json(nullptr), json(1), json::object(),
                             json{{"level", nullptr}}, json{{"level", 2}}}) {
        // A fresh rig for each argument keeps the recorded progress and the cache file down to a
        // single run.
        RunRig r;
        const json got = r.run(args);
        ASSERT_TRUE(got.is_object());
        EXPECT_EQ(got.size(), 2u);
        EXPECT_TRUE(got.contains("rows") && got.contains("summary")) << got.dump();
        EXPECT_EQ(steady(got), steady(r.app_only())) << args.dump();
        EXPECT_EQ(r.answer_text, got.dump()) << "keys sorted at every level";

        // Exactly two events: 20 percent with a text at the start, then 100 percent with an empty
        // text at the end.
        EXPECT_EQ(r.progress(), (std::vector<json>{{{"op", "health.run"}, {"percent", 20}, {"text", "正在检测…"}},
                                                   {{"op", "health.run"}, {"percent", 100}, {"text", ""}}}));
        // The cache holds the very report that was answered, wrapped with the day and a version
        // number.
        EXPECT_EQ(testing::slurp(r.rig.data() / "last-report.json"),
                  json({{"day", health::day_stamp()}, {"report", got}, {"v", 1}}).dump())
            << "compact, keys sorted";
        EXPECT_EQ(r.b->state()["pending"], json(nullptr)) << "the run's progress is over";
    }
}

TEST(HealthRun, ProgressAndTextsFollowTheLanguage) {
    RunRig r;
    // The language is changed after the backend has started and before the run, so the run has to
    // use the current setting rather than the one at start-up.
    ASSERT_TRUE(r.b->call("settings.set", {{"key", "language"}, {"value", "en"}}));
    const json got = r.run(json::object());
    EXPECT_EQ(steady(got), steady(r.app_only(true)));
    ASSERT_FALSE(r.progress().empty());
    EXPECT_EQ(r.progress().front()["text"], "Checking…");
}

TEST(HealthRun, TheDaemonIsAskedOnceAtTheLevelRead) {
    struct Case {
        json args;
        const char* level;
    };
    // Only an exact "full", as a string or as the one-key object {"full":null}, asks for the full
    // level. Other letter case, a trailing space, a number or no level at all falls back to
    // "quick".
    const Case cases[] = {
        {json::object(), "quick"},          {json{{"level", "FULL"}}, "quick"},
        {json{{"level", 1}}, "quick"},      {json{{"level", "full "}}, "quick"},
        {json{{"level", "full"}}, "full"},  {json{{"level", {{"full", nullptr}}}}, "full"},
        {json{{"level", "quick"}}, "quick"},
    };
    for (const auto& c : cases) {
        RunRig r;
        // The daemon appears only after the backend has started, so the backend has to find the
        // socket later than that.
        FakeDaemon d(r.rig.socket(), [](const FakeRequest& req) { return std::vector{FakeDaemon::ok(req, daemon_report())}; });
        r.run(c.args);
        auto reqs = health_requests(d);
        // Fatal, because the next check indexes the first request. It also rules out a second
        // request for the same run.
        ASSERT_EQ(reqs.size(), 1u) << c.args.dump();
        // No language was set in this rig, so the request carries the default, zh-CN.
        EXPECT_EQ(reqs[0].request.args, (json{{"level", c.level}, {"lang", "zh-CN"}})) << c.args.dump();
    }
}

TEST(HealthRun, AReadableDaemonReportIsMerged) {
    RunRig r;
    FakeDaemon d(r.rig.socket(), [](const FakeRequest& req) { return std::vector{FakeDaemon::ok(req, daemon_report())}; });
    const json got = r.run(json::object());
    // The daemon gives two rows and the answer has five: its rows replace the app's rows of the
    // same id, and the app supplies the remaining ones.
    ASSERT_EQ(got["rows"].size(), 5u) << got.dump();
    EXPECT_EQ((*find_row(got, "entries"))["title"], "daemon entries");
    const json app = r.app_only();
    EXPECT_EQ(*find_row(got, "credentials"), *find_row(app, "credentials"));
    // What is cached is the merged report, not the app's part alone.
    EXPECT_EQ(testing::slurp(r.rig.data() / "last-report.json"),
              json({{"day", health::day_stamp()}, {"report", got}, {"v", 1}}).dump());
}

TEST(HealthRun, AnUnusableDaemonAnswerLeavesTheAppsReport) {
    json no_fix_flag = daemon_report();
    // Dropping one required key from one row makes the whole daemon report unreadable, so its
    // second, intact row must not be merged either.
    no_fix_flag["rows"][0].erase("fix_available");
    const std::vector<std::pair<const char*, testing::FakeScript>> cases = {
        {"a row without fix_available",
         [=](const FakeRequest& req) { return std::vector{FakeDaemon::ok(req, no_fix_flag)}; }},
        {"no result", [](const FakeRequest& req) { return std::vector{FakeDaemon::ok(req, nullptr)}; }},
        {"an error",
         [](const FakeRequest& req) {
             // The failure carries the id of the request, so it reaches the waiting call as its
             // answer.
             return std::vector{FakeStep::answer(
                 Response::failure(req.request.id, RpcError{ErrorCode::InternalError, "HEALTH_FAILED"}))};
         }},
        {"silence", [](const FakeRequest&) { return std::vector{FakeStep::close()}; }},
    };
    for (const auto& [name, script] : cases) {
        // The daemon's port is known, but without its report the probe is
        // never sent through it.
        RunRig r(R"({"port":47012})");
        FakeDaemon d(r.rig.socket(), script);
        EXPECT_EQ(steady(r.run(json::object())), steady(r.app_only())) << name;
        // Shows that the daemon really was asked; otherwise the app's report would also come out
        // if the request had never been sent.
        EXPECT_FALSE(health_requests(d).empty()) << name;
    }
}

// The same shell setting is judged twice, with install.json naming the same port both times. Only
// the presence of an answering daemon differs.
TEST(HealthRun, ASettingPointingAtTheEnginePortIsOursOnlyWithTheDaemon) {
    const std::uint16_t port = 47012;
    // Returns a copy, which lets the caller pass a temporary report. The result is null when the
    // detail is missing, and the is_object checks below catch that.
    auto setting = [](const json& report) -> json {
        for (const auto& d : (*find_row(report, "exit_and_dns"))["details"])
            if (d["label"] == "上网设置") return d;
        return nullptr;
    };
    {
        RunRig r(R"({"port":47012})");
        testing::spit(r.home() / ".zshrc", "export HTTPS_PROXY=http://127.0.0.1:" + std::to_string(port) + "\n");
        FakeDaemon d(r.rig.socket(), [](const FakeRequest& req) { return std::vector{FakeDaemon::ok(req, daemon_report())}; });
        const json s = setting(r.run(json::object()));
        ASSERT_TRUE(s.is_object());
        // The value must say that the setting points at this software.
        EXPECT_NE(s["value"].get<std::string>().find("指向本软件"), std::string::npos) << s.dump();
        EXPECT_EQ(s["level"], "ok");
        EXPECT_FALSE(s.contains("fix"));
    }
    {
        RunRig r(R"({"port":47012})");
        testing::spit(r.home() / ".zshrc", "export HTTPS_PROXY=http://127.0.0.1:" + std::to_string(port) + "\n");
        const json s = setting(r.run(json::object()));
        ASSERT_TRUE(s.is_object());
        // A known port is not enough: with no daemon behind it the setting leads nowhere, so it is
        // a warning with a fix that comments the line out.
        EXPECT_EQ(s["level"], "warn") << s.dump();
        EXPECT_EQ(s["fix"], (json{{"file", (r.home() / ".zshrc").string()}, {"kind", "comment_out_line"}, {"line", 1}}));
    }
}

}  // namespace
}  // namespace vorlo
