#include "engine/supervisor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../src/supervisor/files.hpp"  // the supervisor's own helpers, for the tests only
#include "../src/supervisor/ports.hpp"
#include "os/io.hpp"
#include "os/spawn.hpp"
#include "testing/eventually.hpp"
#include "testing/files.hpp"
#include "testing/peers.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::slurp;
using testing::spit;

bool pid_alive(std::uint32_t pid) { return kill(static_cast<pid_t>(pid), 0) == 0; }

// Waits until the state folder's engine has written `needle` to its log.
bool log_has(const fs::path& log, const std::string& needle) {
    return testing::eventually([&] { return slurp(log).find(needle) != std::string::npos; });
}

EngineSpec quick_spec(const std::string& program, const std::string& dir) {
    EngineSpec spec = EngineSpec::make(program, dir);
    spec.port_wait = 10s;
    spec.stop_grace = 2s;
    return spec;
}

RenderedConfig proxy_config(const std::string& address, std::uint16_t port) {
    auto proxy = proxy::parse_user_proxy(address);
    EXPECT_TRUE(proxy) << address;
    auto cfg = render::render_proxy(*proxy, RenderParams{10, {1, 13}, port});
    EXPECT_TRUE(cfg) << cfg.error();
    return std::move(*cfg);
}

// Sends a CONNECT through the engine's port to the target and one GET over
// the tunnel; the whole reply.
std::string fetch_through(std::uint16_t engine_port, bool v6, std::uint16_t target_port) {
    int fd = testing::tcp_connect(engine_port, v6);
    if (fd < 0) return "no connection";
    std::string target = "127.0.0.1:" + std::to_string(target_port);
    testing::send_all(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    std::string head = testing::recv_head(fd);
    if (head.rfind("HTTP/1.1 200", 0) != 0 && head.rfind("HTTP/1.0 200", 0) != 0) {
        close(fd);
        return "refused: " + head;
    }
    testing::send_all(fd, "GET / HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n");
    std::string reply = testing::recv_all(fd);
    close(fd);
    return reply;
}

TEST(EngineSpecDefaults, PathsAndDurations) {
    EngineSpec spec = EngineSpec::make("/opt/sing-box", "/var/state");
    EXPECT_EQ(spec.log_path, fs::path("/var/state/engine.log"));
    EXPECT_EQ(spec.lock_path, fs::path("/var/state/engine.lock"));
    EXPECT_EQ(spec.port_wait, 8s);
    EXPECT_EQ(spec.stop_grace, 5s);
    EXPECT_EQ(spec.backoff.base, 1s);
    EXPECT_EQ(spec.backoff.max, 30s);
    EXPECT_EQ(spec.backoff.stable_run, 60s);
    EXPECT_EQ(spec.check_wait, 10s);
}

TEST(EngineStatusRecord, FreshEngineAndBlockReasons) {
    testing::TempDir dir;
    Engine engine(EngineSpec::make(VORLO_FAKE_ENGINE, dir.path()));
    EXPECT_EQ(engine.status().to_json().dump(),
              R"({"broker_healthy":false,"error_code":null,"listen_port":0,"mode":null,)"
              R"("next_restart_in_ms":null,"port_refuses":false,"restarts":0,"state":"stopped"})");

    struct Case {
        BlockReason reason;
        const char* name;
        const char* error_code;  // nullptr: null
    };
    const Case cases[] = {
        {BlockReason::UpstreamUnreachable, "upstream_unreachable", "PROXY_UNREACHABLE"},
        {BlockReason::AuthRejected, "auth_rejected", "PROXY_AUTH_REJECTED"},
        {BlockReason::ConfigInvalid, "config_invalid", nullptr},
        {BlockReason::EngineCrashed, "engine_crashed", nullptr},
    };
    for (const auto& c : cases) {
        engine.block(c.reason);
        auto j = engine.status().to_json();
        EXPECT_EQ(j["state"], "blocked");
        EXPECT_EQ(j["reason"], c.name);
        EXPECT_FALSE(j.contains("pid"));
        if (c.error_code)
            EXPECT_EQ(j["error_code"], c.error_code);
        else
            EXPECT_TRUE(j["error_code"].is_null());
        EXPECT_EQ(j["broker_healthy"], false);
    }
    EXPECT_EQ(EngineState::running(4711).to_json().dump(), R"({"pid":4711,"state":"running"})");
}

TEST(EngineRun, StandInRelaysThroughRenderedProxiesAndStops) {
    testing::HttpServer target("reply bytes through the engine\n");
    testing::Microsocks socks(testing::free_port(), "alice", "socks-pass-1");
    testing::Tinyproxy http(testing::free_port(), "bob", "http-pass-22");
    ASSERT_TRUE(socks.ready());
    ASSERT_TRUE(http.ready());

    struct Case {
        std::string address;
    };
    const Case cases[] = {
        {"socks5://alice:socks-pass-1@127.0.0.1:" + std::to_string(socks.port())},
        {"http://bob:http-pass-22@localhost:" + std::to_string(http.port())},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        EngineSpec spec = quick_spec(VORLO_SING_BOX, dir.path());
        // The daemon's grace: the stop must come from TERM within it.
        spec.stop_grace = 3s;
        Engine engine(spec);
        std::uint16_t port = testing::free_port();
        auto started = engine.start(proxy_config(c.address, port));
        ASSERT_TRUE(started) << c.address << ": " << started.error().code << " " << started.error().text;
        ASSERT_TRUE(engine.state().is_running());
        std::uint32_t pid = engine.state().pid;
        EXPECT_EQ(engine.poll(), EngineState::running(pid));

        EXPECT_EQ(slurp(dir.str() + "/engine.lock"), std::to_string(getpid()) + "\n");
        struct stat st {};
        ASSERT_EQ(stat((dir.str() + "/engine.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        for (bool v6 : {false, true}) {
            std::string reply = fetch_through(port, v6, target.port());
            EXPECT_NE(reply.find("\r\n\r\nreply bytes through the engine\n"), std::string::npos) << c.address << reply;
        }

        auto status = engine.status().to_json();
        EXPECT_EQ(status["state"], "running");
        EXPECT_EQ(status["pid"], pid);
        EXPECT_EQ(status["listen_port"], port);
        EXPECT_EQ(status["port_refuses"], false);
        EXPECT_EQ(status["mode"], "proxy");
        EXPECT_EQ(status["broker_healthy"], true);
        EXPECT_TRUE(status["next_restart_in_ms"].is_null());

        engine.stop();
        EXPECT_EQ(engine.state(), EngineState::stopped());
        EXPECT_FALSE(pid_alive(pid));
        // Its last line, written on TERM: a child killed after the grace
        // never writes it (the log is whole once stop() returned).
        EXPECT_NE(slurp(dir.str() + "/engine.log").find("sing-box stopped"), std::string::npos) << c.address;
        EXPECT_TRUE(supervisor::port_refuses(port));
        EXPECT_EQ(slurp(dir.str() + "/engine.log").find("-pass-"), std::string::npos);
    }
}

TEST(EngineLock, SecondEngineOnOneFolderIsRefused) {
    testing::TempDir dir;
    Engine first(quick_spec(VORLO_FAKE_ENGINE, dir.path()));
    std::uint16_t port = testing::free_port();
    ASSERT_TRUE(first.start(proxy_config("socks5://127.0.0.1:9", port)));

    Engine second(quick_spec(VORLO_FAKE_ENGINE, dir.path()));
    auto refused = second.start(proxy_config("socks5://127.0.0.1:9", testing::free_port()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "ENGINE_ALREADY_RUNNING");
    EXPECT_TRUE(refused.error().text.empty());
    EXPECT_EQ(second.state(), EngineState::stopped());
    EXPECT_TRUE(first.state().is_running());
    EXPECT_EQ(slurp(dir.str() + "/engine.lock"), std::to_string(getpid()) + "\n");

    // Restarting under the held lock works, and the new child replaces the old.
    std::uint32_t old_pid = first.state().pid;
    ASSERT_TRUE(first.start(proxy_config("socks5://127.0.0.1:9", port)));
    EXPECT_NE(first.state().pid, old_pid);
    EXPECT_FALSE(pid_alive(old_pid));
}

// What a supervisor killed with its child running leaves: the child on the
// port, its record, and a free lock. The next supervisor stops that child
// (SIGKILL once it outlives its grace) before it starts its own; a recorded
// pid that runs anything else is left alone.
TEST(EngineLock, AChildLeftByAKilledSupervisorIsStoppedFirst) {
    struct Case {
        const char* order;  // for the left child
        bool ours;          // started with the supervisor's own command line
    };
    const Case cases[] = {{"listen", true}, {"ignore-term", true}, {"listen", false}};
    for (const auto& c : cases) {
        testing::TempDir dir;
        spit(dir.str() + "/fake-run.txt", c.order);
        const std::uint16_t port = testing::free_port();
        EngineSpec spec = quick_spec(VORLO_FAKE_ENGINE, dir.path());
        os::SpawnSpec as_left;
        as_left.program = VORLO_FAKE_ENGINE;
        as_left.args = {"run", "-c", "stdin", "--disable-color", "-D", dir.str()};
        if (!c.ours) as_left.args.back() = dir.str() + "/elsewhere";
        as_left.env = {"PATH=/usr/bin:/bin"};
        as_left.cwd = dir.path();
        as_left.in = os::Stdio::pipe();
        const std::uint16_t left_port = c.ours ? port : testing::free_port();
        auto left = os::spawn(as_left);
        ASSERT_TRUE(left) << left.error().display();
        ASSERT_TRUE(os::write_all(left->stdin_pipe.get(), proxy_config("socks5://127.0.0.1:9", left_port).json));
        left->stdin_pipe.reset();
        testing::eventually([&] { return supervisor::port_accepts(os::SocketAddress::loopback_v4(left_port)); });
        ASSERT_TRUE(supervisor::port_accepts(os::SocketAddress::loopback_v4(left_port))) << c.order;
        spit(spec.pid_path.string(), std::to_string(left->pid()) + "\n");

        Engine engine(spec);
        auto claimed = engine.claim();
        ASSERT_TRUE(claimed) << claimed.error().display();
        EXPECT_EQ(*claimed, c.ours ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(left->pid()))
                                   : std::nullopt)
            << c.order;
        EXPECT_FALSE(fs::exists(spec.pid_path)) << c.order;
        if (c.ours) {
            auto gone = left->wait(os::Deadline::after(30s));
            ASSERT_TRUE(gone) << c.order;
            EXPECT_EQ(WTERMSIG(*gone), std::string(c.order) == "ignore-term" ? SIGKILL : SIGTERM);
        } else {
            auto running = left->try_wait();
            ASSERT_TRUE(running);
            EXPECT_FALSE(running->has_value());
        }

        spit(dir.str() + "/fake-run.txt", "listen");
        ASSERT_TRUE(engine.start(proxy_config("socks5://127.0.0.1:9", port))) << c.order;
        EXPECT_EQ(slurp(spec.pid_path), std::to_string(engine.state().pid) + "\n") << c.order;
        engine.stop();
        EXPECT_FALSE(fs::exists(spec.pid_path)) << c.order;
    }
}

TEST(EngineCheck, RefusalIsRedactedJoinedLoggedAndBlocksRestarts) {
    testing::TempDir dir;
    std::string long_line = std::string(598, 'a') + "\xE4\xB8\xAD" + std::string(99, 'b');  // 700 bytes
    struct Case {
        std::string stderr_text;
        std::string want;
    };
    const Case cases[] = {
        {"line one with s3cret-pass\n\n   \nline two\r\nline three\nline four\nline five\n",
         "line one with <redacted> | line two | line three | line four"},
        {long_line + "\n", std::string(598, 'a')},
        {"", ""},
        {"\xFF bad byte {\"password\":\"other\"}", "\xEF\xBF\xBD bad byte {\"password\":\"<redacted>\"}"},
        {"  indented stays \r\n\r\n\t\nlast without a line feed\r", "  indented stays  | last without a line feed\r"},
        {"1\n2\n3\n4\n5 s3cret-pass\n", "1 | 2 | 3 | 4"},
    };
    for (const auto& c : cases) {
        spit(dir.str() + "/fake-check.txt", c.stderr_text);
        Engine engine(quick_spec(VORLO_FAKE_ENGINE, dir.path()));
        auto refused = engine.start(proxy_config("socks5://u:s3cret-pass@127.0.0.1:9", testing::free_port()));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "CONFIG_INVALID");
        EXPECT_EQ(refused.error().text, c.want);
        EXPECT_TRUE(engine.state().is_blocked(BlockReason::ConfigInvalid));
        EXPECT_NE(slurp(dir.str() + "/engine.log")
                      .find("vastel-engine: configuration refused by sing-box check: " + c.want + "\n"),
                  std::string::npos);
        EXPECT_FALSE(engine.maybe_restart(Clock::now() + 1h));
    }
    EXPECT_EQ(slurp(dir.str() + "/engine.log").find("s3cret-pass"), std::string::npos);
}

TEST(EngineCheck, StandInRefusesAnUnknownOutbound) {
    testing::TempDir dir;
    Engine engine(quick_spec(VORLO_SING_BOX, dir.path()));
    RenderedConfig cfg = proxy_config("socks5://127.0.0.1:9", testing::free_port());
    auto at = cfg.json.find("\"type\":\"socks\"");
    ASSERT_NE(at, std::string::npos);
    cfg.json.replace(at, 14, "\"type\":\"carrier-pigeon\"");
    auto refused = engine.start(cfg);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "CONFIG_INVALID");
    EXPECT_FALSE(refused.error().text.empty());
    EXPECT_TRUE(engine.state().is_blocked(BlockReason::ConfigInvalid));
}

TEST(EngineCheck, CheckerThatCannotRunIsACrashNotARefusal) {
    testing::TempDir dir;
    EngineSpec spec = quick_spec(dir.str() + "/no-such-program", dir.path());
    spec.backoff.base = 100ms;
    spec.backoff.max = 1s;
    Engine engine(spec);
    auto failed = engine.start(proxy_config("socks5://127.0.0.1:9", testing::free_port()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "ENGINE_IO");
    EXPECT_EQ(failed.error().text, "entity not found");
    EXPECT_TRUE(engine.state().is_blocked(BlockReason::EngineCrashed));
    EXPECT_EQ(slurp(dir.str() + "/engine.log").find("configuration refused"), std::string::npos);
}

TEST(EngineCheck, CheckerThatNeverEndsIsKilledAndCountsAsACrash) {
    const char* orders[] = {"hang", "hang-unread", "close-and-hang"};
    for (const char* order : orders) {
        testing::TempDir dir;
        spit(dir.str() + "/fake-check-order.txt", order);
        EngineSpec spec = quick_spec(VORLO_FAKE_ENGINE, dir.path());
        // Long enough for a loaded machine to start the checker and let it
        // write its pid, so the test can see it was not left behind.
        spec.check_wait = 1s;
        Engine engine(spec);
        RenderedConfig cfg = proxy_config("socks5://127.0.0.1:9", testing::free_port());
        cfg.json += std::string(1 << 20, ' ');  // more than a pipe holds
        auto begun = Clock::now();
        auto failed = engine.start(cfg);
        auto took = Clock::now() - begun;
        ASSERT_FALSE(failed) << order;
        EXPECT_EQ(failed.error().code, "ENGINE_IO") << order;
        EXPECT_EQ(failed.error().text, "timed out") << order;
        EXPECT_GE(took, spec.check_wait) << order;
        EXPECT_LT(took, spec.check_wait + 5s) << order;
        EXPECT_TRUE(engine.state().is_blocked(BlockReason::EngineCrashed)) << order;
        std::string pid_text = slurp(dir.str() + "/fake-check.pid");
        ASSERT_FALSE(pid_text.empty()) << order;
        EXPECT_FALSE(pid_alive(static_cast<std::uint32_t>(std::stoul(pid_text)))) << order << ": checker left behind";
        EXPECT_EQ(slurp(dir.str() + "/engine.log").find("configuration refused"), std::string::npos);
    }

    // Under the back-off a hanging checker is one more failed restart, and a
    // later attempt runs once the checker behaves.
    testing::TempDir dir;
    spit(dir.str() + "/fake-run.txt", "crash-after 100");
    EngineSpec spec = quick_spec(VORLO_FAKE_ENGINE, dir.path());
    // Room for the checks that pass on a loaded machine; the hanging one
    // waits it out once.
    spec.check_wait = 2s;
    spec.backoff.base = 50ms;
    Engine engine(spec);
    ASSERT_TRUE(engine.start(proxy_config("socks5://127.0.0.1:9", testing::free_port())));
    testing::eventually([&] { return engine.poll().is_blocked(BlockReason::EngineCrashed); });
    ASSERT_EQ(engine.restarts(), 1u);
    spit(dir.str() + "/fake-check-order.txt", "hang");
    auto failed = engine.maybe_restart(Clock::now() + 1s);
    ASSERT_TRUE(failed && !*failed);
    EXPECT_EQ(failed->error().code, "ENGINE_IO");
    EXPECT_TRUE(engine.state().is_blocked(BlockReason::EngineCrashed));
    EXPECT_EQ(engine.backoff(), 100ms);
    ASSERT_TRUE(engine.next_restart());
    fs::remove(dir.str() + "/fake-check-order.txt");
    spit(dir.str() + "/fake-run.txt", "listen");
    auto again = engine.maybe_restart(*engine.next_restart());
    ASSERT_TRUE(again && *again) << again->error().code;
    EXPECT_TRUE(engine.state().is_running());
}

TEST(EngineCheck, ChatteringCheckerDoesNotDeadlockOnALargeConfiguration) {
    // The checker fills its error pipe before it reads a configuration larger
    // than its input pipe: both pipes must be served at once.
    struct Case {
        long chatter;
    };
    const Case cases[] = {{200000}, {3000000}};
    for (const auto& c : cases) {
        testing::TempDir dir;
        spit(dir.str() + "/fake-check-order.txt", "chatter " + std::to_string(c.chatter));
        Engine engine(quick_spec(VORLO_FAKE_ENGINE, dir.path()));
        RenderedConfig cfg = proxy_config("socks5://127.0.0.1:9", testing::free_port());
        cfg.json += std::string(1 << 20, ' ');
        auto refused = engine.start(cfg);
        ASSERT_FALSE(refused) << c.chatter;
        EXPECT_EQ(refused.error().code, "CONFIG_INVALID") << c.chatter;
        std::string line = "checker complaint " + std::string(80, 'c');
        EXPECT_EQ(refused.error().text, line + " | " + line + " | " + line + " | " + line);
        EXPECT_TRUE(engine.state().is_blocked(BlockReason::ConfigInvalid));
    }
}

TEST(EngineStart, ChildExitingDuringStartGivesItsStatus) {
    struct Case {
        const char* order;
        std::string want;
    };
    const Case cases[] = {
        {"exit 1", "sing-box exited during start (exit status: 1)"},
        {"exit 0", "sing-box exited during start (exit status: 0)"},
        {"signal 9", "sing-box exited during start (signal: 9 (SIGKILL))"},
        {"signal 15", "sing-box exited during start (signal: 15 (SIGTERM))"},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        spit(dir.str() + "/fake-run.txt", c.order);
        Engine engine(quick_spec(VORLO_FAKE_ENGINE, dir.path()));
        auto failed = engine.start(proxy_config("socks5://127.0.0.1:9", testing::free_port()));
        ASSERT_FALSE(failed) << c.order;
        EXPECT_EQ(failed.error().code, "ENGINE_START_FAILED");
        EXPECT_EQ(failed.error().text, c.want);
        EXPECT_TRUE(engine.state().is_blocked(BlockReason::EngineCrashed));
        EXPECT_EQ(engine.restarts(), 0u);
    }
}

TEST(EngineStart, PortMustOpenOnBothAddressesInTime) {
    testing::TempDir dir;
    spit(dir.str() + "/fake-run.txt", "v4-only");
    EngineSpec spec = quick_spec(VORLO_FAKE_ENGINE, dir.path());
    spec.port_wait = 600ms;
    Engine engine(spec);
    std::uint16_t port = testing::free_port();
    auto begun = Clock::now();
    auto failed = engine.start(proxy_config("socks5://127.0.0.1:9", port));
    ASSERT_FALSE(failed);
    EXPECT_GE(Clock::now() - begun, 600ms);
    EXPECT_EQ(failed.error().code, "ENGINE_START_FAILED");
    EXPECT_EQ(failed.error().text, "local port did not open in time");
    EXPECT_TRUE(engine.state().is_blocked(BlockReason::EngineCrashed));
    EXPECT_TRUE(supervisor::port_refuses(port));  // the child is gone
}

TEST(EngineStart, BusyPortIsRefusedBeforeAnySpawn) {
    testing::TempDir dir;
    spit(dir.str() + "/fake-run.txt", "listen");
    std::uint16_t port = testing::free_port();
    // Hold the port on ::1 only.
    int holder = socket(AF_INET6, SOCK_STREAM, 0);
    auto a = os::SocketAddress::loopback_v6(port);
    ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&a.storage), a.length), 0);
    ASSERT_EQ(listen(holder, 4), 0);
    Engine engine(quick_spec(VORLO_FAKE_ENGINE, dir.path()));
    auto failed = engine.start(proxy_config("socks5://127.0.0.1:9", port));
    close(holder);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "PORT_UNAVAILABLE");
    EXPECT_TRUE(engine.state().is_blocked(BlockReason::EngineCrashed));
}

TEST(EngineStart, UnwritableConfigurationStopsTheChild) {
    testing::TempDir dir;
    spit(dir.str() + "/fake-run.txt", "exit-unread 0");
    Engine engine(quick_spec(VORLO_FAKE_ENGINE, dir.path()));
    RenderedConfig cfg = proxy_config("socks5://127.0.0.1:9", testing::free_port());
    cfg.json += std::string(4 << 20, ' ');  // far more than a pipe holds
    auto failed = engine.start(cfg);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "ENGINE_START_FAILED");
    EXPECT_EQ(failed.error().text, "configuration could not be written to sing-box");
    EXPECT_TRUE(engine.state().is_blocked(BlockReason::EngineCrashed));
}

TEST(EngineStart, ChildThatNeverReadsItsConfigurationIsStoppedInTime) {
    testing::TempDir dir;
    spit(dir.str() + "/fake-run.txt", "hang-unread");
    EngineSpec spec = quick_spec(VORLO_FAKE_ENGINE, dir.path());
    spec.port_wait = 400ms;
    Engine engine(spec);
    RenderedConfig cfg = proxy_config("socks5://127.0.0.1:9", testing::free_port());
    cfg.json += std::string(4 << 20, ' ');
    auto begun = Clock::now();
    auto failed = engine.start(cfg);
    // The write gives up at port_wait and the stop takes at most the grace;
    // the margin is for a loaded machine, far below a start that hangs.
    EXPECT_LT(Clock::now() - begun, spec.port_wait + spec.stop_grace + 5s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "ENGINE_START_FAILED");
    EXPECT_EQ(failed.error().text, "configuration could not be written to sing-box");
    EXPECT_TRUE(engine.state().is_blocked(BlockReason::EngineCrashed));
}

TEST(EngineStart, FailureAfterStoppingARunningChildIsNotRunning) {
    testing::TempDir dir;
    Engine engine(quick_spec(VORLO_FAKE_ENGINE, dir.path()));
    std::uint16_t port = testing::free_port();
    ASSERT_TRUE(engine.start(proxy_config("socks5://127.0.0.1:9", port)));
    std::uint32_t pid = engine.state().pid;

    // The log can no longer be opened: the restart fails after the old
    // child was stopped.
    fs::remove(dir.str() + "/engine.log");
    fs::create_directory(dir.str() + "/engine.log");
    auto failed = engine.start(proxy_config("socks5://127.0.0.1:9", port));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "ENGINE_IO");
    EXPECT_EQ(failed.error().text, "is a directory");
    EXPECT_FALSE(pid_alive(pid));
    EXPECT_TRUE(engine.state().is_blocked(BlockReason::EngineCrashed));
    EXPECT_EQ(engine.status().to_json()["broker_healthy"], false);
}

TEST(EngineStart, ChildInheritsOnlyItsStandardStreams) {
    testing::TempDir dir;
    spit(dir.str() + "/fake-run.txt", "print-fds");
    int leaky = open((dir.str() + "/leaky").c_str(), O_CREAT | O_WRONLY, 0600);  // no close-on-exec
    ASSERT_GE(leaky, 0);
    Engine engine(quick_spec(VORLO_FAKE_ENGINE, dir.path()));
    ASSERT_TRUE(engine.start(proxy_config("socks5://127.0.0.1:9", testing::free_port())));
    EXPECT_TRUE(log_has(dir.str() + "/engine.log", "open fds:"));
    engine.stop();
    close(leaky);
    EXPECT_NE(slurp(dir.str() + "/engine.log").find("open fds: 0 1 2\n"), std::string::npos)
        << slurp(dir.str() + "/engine.log");
}

TEST(EngineLog, SecretsAreHiddenEvenWhenTheEnginePrintsThem) {
    testing::TempDir dir;
    spit(dir.str() + "/fake-run.txt", "echo-config");
    Engine engine(quick_spec(VORLO_FAKE_ENGINE, dir.path()));
    RenderedConfig cfg = proxy_config("socks5://someone:long-secret-value@127.0.0.1:9", testing::free_port());
    cfg.secrets.emplace_back("abc");   // too short to hide
    cfg.secrets.emplace_back("wxyz");  // just long enough
    cfg.json.insert(cfg.json.size() - 1, R"(,"note":"abc wxyz")");
    ASSERT_TRUE(engine.start(cfg));
    EXPECT_TRUE(log_has(dir.str() + "/engine.log", "note"));
    engine.stop();
    std::string log = slurp(dir.str() + "/engine.log");
    EXPECT_EQ(log.find("long-secret-value"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("note":"abc <redacted>")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("username":"<redacted>")"), std::string::npos) << log;
}

TEST(EngineLog, SecretHoldingALineFeedOrTrailingBlanksIsHiddenWhole) {
    const std::string feed_pass = "first-half\nsecond-half", blank_pass = "tail-pass  \t";
    testing::TempDir dir;
    spit(dir.str() + "/fake-run.txt", "print-file");
    spit(dir.str() + "/fake-print.txt", "WARN auth " + feed_pass + " refused\nWARN retry " + blank_pass +
                                            "\nWARN ends with " + blank_pass);
    Engine engine(quick_spec(VORLO_FAKE_ENGINE, dir.path()));
    RenderedConfig cfg = proxy_config("socks5://127.0.0.1:9", testing::free_port());
    cfg.secrets.emplace_back(feed_pass);
    cfg.secrets.emplace_back(blank_pass);
    ASSERT_TRUE(engine.start(cfg));
    EXPECT_TRUE(log_has(dir.str() + "/engine.log", "retry"));
    engine.stop();
    std::string log = slurp(dir.str() + "/engine.log");
    for (const char* part : {"first-half", "second-half", "tail-pass"}) {
        EXPECT_EQ(log.find(part), std::string::npos) << log;
    }
    EXPECT_NE(log.find("WARN auth <redacted> refused\nWARN retry <redacted>\nWARN ends with <redacted>\n"),
              std::string::npos)
        << log;
}

TEST(EngineLog, LineLongerThanTheLimitNeverSplitsASecret) {
    testing::TempDir dir;
    spit(dir.str() + "/fake-run.txt", "long-password");
    Engine engine(quick_spec(VORLO_FAKE_ENGINE, dir.path()));
    ASSERT_TRUE(engine.start(proxy_config("socks5://someone:long-secret-value@127.0.0.1:9", testing::free_port())));
    // The pieces pass 1 MiB, so the log moves to ".1" after the second one.
    ASSERT_TRUE(log_has(dir.str() + "/engine.log.1", "<redacted>\n"));
    engine.stop();
    std::string log = slurp(dir.str() + "/engine.log.1") + slurp(dir.str() + "/engine.log");
    EXPECT_GT(std::count(log.begin(), log.end(), '\n'), 1) << "the long line is written in pieces";
    for (size_t at; (at = log.find("<redacted>")) != std::string::npos;) log.erase(at, 10);
    // Any split leaves at least 9 bytes of the value on one side.
    EXPECT_EQ(log.find("long-sec"), std::string::npos) << log.substr(log.find("long-sec") - 40, 120);
    EXPECT_EQ(log.find("et-value"), std::string::npos);
}

TEST(EngineLog, StandInDebugLineIsRedacted) {
    testing::TempDir dir;
    Engine engine(quick_spec(VORLO_SING_BOX, dir.path()));
    RenderedConfig cfg = proxy_config("socks5://debug-user:debug-secret-9@127.0.0.1:9", testing::free_port());
    auto at = cfg.json.find("\"level\":\"warn\"");
    ASSERT_NE(at, std::string::npos);
    cfg.json.replace(at, 14, "\"level\":\"debug\"");
    ASSERT_TRUE(engine.start(cfg));
    EXPECT_TRUE(log_has(dir.str() + "/engine.log", "<redacted>"));
    engine.stop();
    EXPECT_EQ(slurp(dir.str() + "/engine.log").find("debug-secret-9"), std::string::npos);
}

TEST(EngineLog, RotatesPastOneMebibyte) {
    testing::TempDir dir;
    spit(dir.str() + "/fake-run.txt", "spam 1300000");
    Engine engine(quick_spec(VORLO_FAKE_ENGINE, dir.path()));
    ASSERT_TRUE(engine.start(proxy_config("socks5://127.0.0.1:9", testing::free_port())));
    ASSERT_TRUE(log_has(dir.str() + "/engine.log.1", "chatter"));
    engine.stop();
    auto old_size = fs::file_size(dir.str() + "/engine.log.1");
    auto new_size = fs::file_size(dir.str() + "/engine.log");
    EXPECT_GT(old_size, 1048576u);
    EXPECT_LT(old_size, 1048576u + 200);
    EXPECT_GT(new_size, 0u);
    EXPECT_LT(new_size, 1048576u);
    struct stat st {};
    ASSERT_EQ(stat((dir.str() + "/engine.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(EngineStop, ChildIgnoringSigtermIsKilledAfterTheGrace) {
    testing::TempDir dir;
    spit(dir.str() + "/fake-run.txt", "ignore-term");
    EngineSpec spec = quick_spec(VORLO_FAKE_ENGINE, dir.path());
    spec.stop_grace = 400ms;
    Engine engine(spec);
    ASSERT_TRUE(engine.start(proxy_config("socks5://127.0.0.1:9", testing::free_port())));
    std::uint32_t pid = engine.state().pid;
    auto begun = Clock::now();
    engine.stop();
    auto took = Clock::now() - begun;
    // Not before the grace; the upper bound only catches a stop that never
    // escalates.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, spec.stop_grace + 10s);
    EXPECT_FALSE(pid_alive(pid));
    EXPECT_EQ(engine.state(), EngineState::stopped());
}

TEST(EngineRestart, BackoffDoublesToItsCapAndAStableRunResetsIt) {
    testing::TempDir dir;
    spit(dir.str() + "/fake-run.txt", "crash-after 150");
    EngineSpec spec = quick_spec(VORLO_FAKE_ENGINE, dir.path());
    spec.backoff.base = 10ms;
    spec.backoff.max = 70ms;
    spec.backoff.stable_run = 10s;
    Engine engine(spec);
    ASSERT_TRUE(engine.start(proxy_config("socks5://127.0.0.1:9", testing::free_port())));

    auto wait_crash = [&] {
        testing::eventually([&] { return engine.poll().is_blocked(BlockReason::EngineCrashed); });
        return engine.state().is_blocked(BlockReason::EngineCrashed);
    };
    const std::chrono::milliseconds want[] = {10ms, 20ms, 40ms, 70ms, 70ms};
    for (std::size_t i = 0; i < std::size(want); ++i) {
        ASSERT_TRUE(wait_crash()) << i;
        EXPECT_EQ(engine.backoff(), want[i]) << i;
        EXPECT_EQ(engine.restarts(), i + 1);
        ASSERT_TRUE(engine.next_restart());
        EXPECT_FALSE(engine.maybe_restart(*engine.next_restart() - 1ms)) << "not due yet";
        auto restarted = engine.maybe_restart(*engine.next_restart());
        ASSERT_TRUE(restarted);
        ASSERT_TRUE(*restarted) << restarted->error().code;
        EXPECT_TRUE(engine.state().is_running());
        EXPECT_FALSE(engine.next_restart());
    }

    // With a short stable run every crash counts as the first.
    testing::TempDir dir2;
    spit(dir2.str() + "/fake-run.txt", "crash-after 150");
    spec = quick_spec(VORLO_FAKE_ENGINE, dir2.path());
    spec.backoff.base = 10ms;
    spec.backoff.stable_run = 100ms;
    Engine stable(spec);
    ASSERT_TRUE(stable.start(proxy_config("socks5://127.0.0.1:9", testing::free_port())));
    for (int i = 0; i < 3; ++i) {
        testing::eventually([&] { return stable.poll().is_blocked(BlockReason::EngineCrashed); });
        EXPECT_EQ(stable.backoff(), 10ms) << i;
        auto restarted = stable.maybe_restart(Clock::now() + 1s);
        ASSERT_TRUE(restarted && *restarted);
    }
}

TEST(EngineRestart, FailedRestartDoublesTheDelayWithoutCountingARestart) {
    testing::TempDir dir;
    spit(dir.str() + "/fake-run.txt", "crash-after 100");
    EngineSpec spec = quick_spec(VORLO_FAKE_ENGINE, dir.path());
    spec.backoff.base = 50ms;
    spec.backoff.max = 1s;
    Engine engine(spec);
    std::uint16_t port = testing::free_port();
    ASSERT_TRUE(engine.start(proxy_config("socks5://127.0.0.1:9", port)));
    testing::eventually([&] { return engine.poll().is_blocked(BlockReason::EngineCrashed); });
    ASSERT_EQ(engine.restarts(), 1u);
    EXPECT_EQ(engine.backoff(), 50ms);

    spit(dir.str() + "/fake-run.txt", "exit 7");
    auto failed = engine.maybe_restart(Clock::now() + 1s);
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed);
    EXPECT_EQ(failed->error().text, "sing-box exited during start (exit status: 7)");
    EXPECT_EQ(engine.restarts(), 1u);
    EXPECT_EQ(engine.backoff(), 100ms);
    ASSERT_TRUE(engine.next_restart());
    EXPECT_GT(*engine.next_restart(), Clock::now() + 50ms);
    auto status = engine.status().to_json();
    EXPECT_EQ(status["reason"], "engine_crashed");
    EXPECT_GT(status["next_restart_in_ms"].get<std::int64_t>(), 0);
    EXPECT_LE(status["next_restart_in_ms"].get<std::int64_t>(), 100);

    // A later, due attempt is made again and can succeed.
    spit(dir.str() + "/fake-run.txt", "listen");
    auto again = engine.maybe_restart(Clock::now() + 1s);
    ASSERT_TRUE(again && *again);
    EXPECT_TRUE(engine.state().is_running());
}

TEST(EngineStop, StopAndBlockEndTheChildAndClearTheRestart) {
    testing::TempDir dir;
    spit(dir.str() + "/fake-run.txt", "crash-after 100");
    Engine engine(quick_spec(VORLO_FAKE_ENGINE, dir.path()));
    ASSERT_TRUE(engine.start(proxy_config("socks5://127.0.0.1:9", testing::free_port())));
    testing::eventually([&] { return engine.poll().is_blocked(BlockReason::EngineCrashed); });
    ASSERT_TRUE(engine.next_restart());
    engine.block(BlockReason::AuthRejected);
    EXPECT_FALSE(engine.next_restart());
    EXPECT_FALSE(engine.maybe_restart(Clock::now() + 1h));

    spit(dir.str() + "/fake-run.txt", "listen");
    ASSERT_TRUE(engine.start(proxy_config("socks5://127.0.0.1:9", testing::free_port())));
    std::uint32_t pid = engine.state().pid;
    engine.block(BlockReason::UpstreamUnreachable);
    EXPECT_FALSE(pid_alive(pid));
    EXPECT_EQ(engine.status().to_json()["error_code"], "PROXY_UNREACHABLE");
}

TEST(SupervisorPorts, BindableAcceptsRefuses) {
    std::uint16_t port = testing::free_port();
    EXPECT_TRUE(supervisor::port_bindable(port));
    EXPECT_TRUE(supervisor::port_refuses(port));
    EXPECT_FALSE(supervisor::port_accepts(os::SocketAddress::loopback_v4(port)));

    for (int family : {AF_INET, AF_INET6}) {
        int fd = socket(family, SOCK_STREAM, 0);
        int rc;
        if (family == AF_INET) {
            auto a = os::SocketAddress::loopback_v4(port);
            rc = bind(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length);
        } else {
            int on = 1;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            auto a = os::SocketAddress::loopback_v6(port);
            rc = bind(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length);
        }
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(listen(fd, 4), 0);
        EXPECT_FALSE(supervisor::port_bindable(port)) << family;
        EXPECT_FALSE(supervisor::port_refuses(port)) << family;
        EXPECT_EQ(supervisor::port_accepts(os::SocketAddress::loopback_v4(port)), family == AF_INET);
        EXPECT_EQ(supervisor::port_accepts(os::SocketAddress::loopback_v6(port)), family == AF_INET6);
        close(fd);
    }
    EXPECT_TRUE(supervisor::port_bindable(port));
}

TEST(SupervisorTexts, IoFailuresNameTheErrorKind) {
    struct Kind {
        int number;
        const char* text;
    };
    const Kind kinds[] = {
        {ENOENT, "entity not found"},          {EACCES, "permission denied"},
        {EEXIST, "entity already exists"},     {ENOSPC, "no storage space"},
        {EROFS, "read-only filesystem or storage medium"}, {EISDIR, "is a directory"},
        {EAGAIN, "operation would block"},     {ENOTTY, "uncategorized error"},
    };
    for (const auto& k : kinds) {
        Fail e = supervisor::io_err(k.number);
        EXPECT_EQ(e.code, "ENGINE_IO");
        EXPECT_EQ(e.text, k.text) << k.number;
        EXPECT_EQ(e.display(), std::string("ENGINE_IO: ") + k.text);
    }
}

}  // namespace
}  // namespace vorlo
