// The check-up and the diagnostics export through the backend against the real
// daemon in its fixture mode.
#include "fixture_daemon.hpp"

namespace vorlo {
namespace {

TEST(FixtureDaemon, HealthRunCountsTheEnginePortAsOurs) {
    if (::getuid() != testing::test_user().uid) GTEST_SKIP() << "needs to run as the protected user";
    testing::ProxyFreeEnv env;
    DaemonRun d;
    d.start();
    ASSERT_TRUE(d.serving()) << d.output();
    testing::TempDir app;
    fs::create_directories(app / "data");
    testing::spit(app / "data/install.json", R"({"port":47012})");
    testing::spit(app / "home/.zshrc", "export HTTPS_PROXY=http://127.0.0.1:47012\n");
    auto b = backend_for(app, d.socket());

    auto answer = b->call("health.run", json{{"level", "quick"}});
    ASSERT_TRUE(answer);
    const json got = *answer;
    const json* setting = nullptr;
    for (const auto& row : got["rows"])
        if (row["id"] == "exit_and_dns")
            for (const auto& detail : row["details"])
                if (detail["label"] == "上网设置") setting = &detail;
    ASSERT_TRUE(setting) << got.dump();
    EXPECT_NE((*setting)["value"].get<std::string>().find("指向本软件"), std::string::npos) << setting->dump();
    EXPECT_EQ((*setting)["level"], "ok");
}

// The export carries the daemon's own part, however large its logs, and the
// daemon's run folder keeps nothing of it.
TEST(FixtureDaemon, DiagnosticsHoldTheDaemonsPartAndLeaveNoFile) {
    if (::getuid() != testing::test_user().uid) GTEST_SKIP() << "needs to run as the protected user";
    DaemonRun d;
    d.start();
    ASSERT_TRUE(d.serving()) << d.output();
    // An engine log of long lines: more than one frame could carry whole.
    std::string big;
    for (int i = 0; i < 400; ++i) big += std::to_string(i) + std::string(9000, 'e') + "\n";
    testing::spit(d.state("engine.log"), big);
    testing::TempDir app;
    fs::create_directories(app / "home/Desktop");
    auto b = backend_for(app, d.socket());

    auto answer = b->call("diag.export", json::object());
    ASSERT_TRUE(answer) << answer.error().dump();
    const json bundle = json::parse(testing::slurp((*answer)["path"].get<std::string>()), nullptr, false);
    ASSERT_TRUE(bundle.is_object());
    const json& daemon = bundle["daemon_diag"];
    ASSERT_TRUE(daemon.is_object()) << bundle.dump().substr(0, 400);
    EXPECT_EQ(daemon["brenmoor_diag"], 1);
    EXPECT_EQ(daemon["daemon"]["mode"], "fixture");
    EXPECT_EQ(daemon["engine_log_tail"].size(), 200u);
    EXPECT_TRUE(daemon["engine_log_tail"].back().get<std::string>().starts_with("399e"));
    EXPECT_EQ(daemon["cut"]["engine_log_tail"],
              (json{{"lines_in_file", 400}, {"lines_kept", 200}, {"lines_shortened", 200}}));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(d.root() / "var/run/brenmoor")) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"main.sock"});
}

// The app's home inside the fake root, as make run lays it out: its daemon
// child is given that same folder, so the one Claude in it is listed once,
// by the daemon too, and a rescan drops it once it is gone.
TEST(FixtureDaemon, OneClaudeInTheHomeListedOnceAndDroppedWhenGone) {
    if (::getuid() != testing::test_user().uid) GTEST_SKIP() << "needs to run as the protected user";
    testing::ProxyFreeEnv env;
    testing::ScopedEnv engine("VASTEL_SING_BOX", engine_program()), tz("TZ", "UTC");
    testing::TempDir root;
    testing::TempDir app;
    ::chmod(root.path().c_str(), 0755);
    // As make run lays it out: the daemon's /Users/alice.
    const fs::path home = root.path() / "Users/alice";
    const fs::path version = home / ".local/share/claude/versions/2.0.14";
    fs::create_directories(version.parent_path());
    fs::create_directories(home / ".local/bin");
    testing::spit(version, "#!/bin/sh\necho '2.0.14 (Claude Code)'\n");
    ::chmod(version.c_str(), 0755);
    fs::create_symlink(version, home / ".local/bin/claude");

    auto b = RealBackend::create(fake_root_config(root.path(), app, home));
    testing::write_receipt(root.path(), testing::free_port());
    // A plan names the home as the daemon sees it inside its root.
    b->spawn_daemon_child(InstallPlan{
        .program = vasteld_program(), .user = "alice", .home = b->mode().daemon_path(home)});
    ASSERT_TRUE(b->wait_for_daemon(60s))
        << testing::slurp(root.path() / kStateDir / "vasteld.log");

    // Per label, the lines naming the planted version.
    const auto lines = [](const json& report) {
        std::map<std::string, int> by_label;
        for (const auto& row : report["rows"])
            if (row["id"] == "entries")
                for (const auto& detail : row["details"])
                    if (detail["value"].get<std::string>().find("versions/2.0.14") != std::string::npos)
                        ++by_label[detail["label"].get<std::string>()];
        return by_label;
    };
    auto own = b->daemon_call(Command::HealthRun, json{{"level", "quick"}}, 60s);
    ASSERT_TRUE(own);
    EXPECT_FALSE(lines(*own).empty()) << "the daemon sees the app's home: " << own->dump()
                                      << testing::slurp(root.path() / kStateDir / "vasteld.log");
    // One install, one line, in the app's path form, at both levels: the
    // daemon names the version file from its side of the home, the app the
    // link to it.
    for (const char* level : {"quick", "full"}) {
        auto merged = b->call("health.run", json{{"level", level}});
        ASSERT_TRUE(merged);
        std::vector<std::string> install_lines;
        for (const auto& row : (*merged)["rows"])
            if (row["id"] == "entries")
                for (const auto& detail : row["details"])
                    if (detail["value"].get<std::string>().find("2.0.14") != std::string::npos)
                        install_lines.push_back(detail["label"].get<std::string>() + ": " +
                                                detail["value"].get<std::string>());
        ASSERT_EQ(install_lines.size(), 1u) << level << ": " << merged->dump();
        EXPECT_TRUE(install_lines[0].starts_with("原生: ~/.local/")) << install_lines[0];
    }

    fs::remove_all(home / ".local");
    auto again = b->call("health.run", json{{"level", "quick"}});
    ASSERT_TRUE(again);
    EXPECT_TRUE(lines(*again).empty()) << again->dump();
    b.reset();
}

// A full check-up tests the channel as the connection test does: through
// the stand-in engine and a real SOCKS5 proxy to the stand-in internet. The
// channel row then says what the test found, and the summary counts only
// the rows that need something.
TEST(FixtureDaemon, AFullCheckUpTestsTheChannel) {
    if (::getuid() != testing::test_user().uid) GTEST_SKIP() << "needs to run as the protected user";
    testing::ProxyFreeEnv env;
    std::optional<testing::Microsocks> socks(std::in_place, testing::free_port(), "vorlo", "s3cret-Pw");
    ASSERT_TRUE(socks->ready());
    const std::uint16_t target = testing::free_port();
    testing::Child internet({staged_program("VORLO_PROBE_TARGET", VORLO_PROBE_TARGET), "127.0.0.1", std::to_string(target)}, {});
    ASSERT_TRUE(testing::wait_port(target, false, 20s));
    DaemonRun d;
    d.add_env("VASTEL_PROBE_TARGET=127.0.0.1:" + std::to_string(target));
    d.receipt();
    d.start();
    ASSERT_TRUE(d.serving()) << d.output();
    testing::TempDir app;
    auto b = backend_for(app, d.socket());
    // The daemon holds the exit (and its engine) from here.
    auto set = b->daemon_call(Command::ExitSetProxy,
                              json{{"url", "socks5://127.0.0.1:" + std::to_string(socks->port())},
                                   {"user", "vorlo"},
                                   {"pass", "s3cret-Pw"}},
                              60s);
    ASSERT_TRUE(set && (*set)["ok"] == true) << (set ? set->dump() : set.error().detail()) << d.log();
    // As the page does on start: the app now knows the daemon's state.
    ASSERT_TRUE(b->call("state.get", json::object()));

    const auto exit_row = [](const json& report) {
        for (const auto& row : report["rows"])
            if (row["id"] == "exit_and_dns") return row;
        return json();
    };
    const auto summary_counts_rows_not_ok = [](const json& report) {
        int n = 0;
        for (const auto& row : report["rows"]) n += row["level"] != "ok";
        const std::string text = report["summary"]["text"];
        EXPECT_EQ(text, n == 0 ? std::string("一切正常") : "有 " + std::to_string(n) + " 项" +
                                                      (report["summary"]["level"] == "error" ? "需要处理" : "要处理"))
            << report.dump();
    };

    auto full = b->call("health.run", json{{"level", "full"}});
    ASSERT_TRUE(full);
    json row = exit_row(*full);
    EXPECT_EQ(row["level"], "ok") << row.dump() << d.log();
    EXPECT_EQ(row["text"], "隔离通道正常（这次没有观察网址查询）") << row.dump();
    bool address = false;
    for (const auto& detail : row["details"]) {
        if (detail["label"] == "通道地址") address = detail["value"] == "127.0.0.x" && detail["level"] == "ok";
        // Lookups were not observed: that line has no verdict to colour.
        if (detail["label"] == "网址查询") {
            EXPECT_FALSE(detail.contains("level")) << row.dump();
        }
    }
    EXPECT_TRUE(address) << row.dump();
    EXPECT_NE(d.log().find(" exit.test: ok "), std::string::npos) << d.log();
    summary_counts_rows_not_ok(*full);

    // A quick check-up reads the last probe.
    auto quick = b->call("health.run", json{{"level", "quick"}});
    ASSERT_TRUE(quick);
    EXPECT_EQ(exit_row(*quick)["text"], "隔离通道正常（这次没有观察网址查询）") << quick->dump();
    summary_counts_rows_not_ok(*quick);

    // The proxy goes away: the next full check-up finds the channel down.
    socks.reset();
    auto down = b->call("health.run", json{{"level", "full"}});
    ASSERT_TRUE(down);
    row = exit_row(*down);
    EXPECT_EQ(row["level"], "error") << row.dump() << d.log();
    EXPECT_EQ(row["text"], "连不上隔离通道") << row.dump();
    summary_counts_rows_not_ok(*down);
    b.reset();
}

}  // namespace
}  // namespace vorlo
