// FakeNetwork: its defaults, shared handles and counters, and the selection
// it fakes, once against the stand-in engine.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "daemon-macos/network/network.hpp"
#include "sys_test_util.hpp"
#include "testing/peers.hpp"

namespace vorlo {
namespace {

using namespace std::chrono_literals;

Mode mode_of(const char* text) {
    auto m = Mode::parse(text);
    EXPECT_TRUE(m.has_value()) << text;
    return m.value_or(Mode());
}

// Renders nothing; fails the test if asked to.
const render::ModeRenderer kNoRender = [](const Mode&, std::optional<std::uint32_t>) -> Result<RenderedConfig> {
    ADD_FAILURE() << "render called";
    return err("UNEXPECTED");
};

TEST(FakeNetwork, DefaultsAndCounters) {
    testing::TempDir root;
    Sys sys = testing::make_sys(root.path(), false);
    FakeNetwork net;
    Engine engine(EngineSpec::make(root / "no-engine", root.path()));

    EXPECT_EQ(net.physical_interface(sys), std::nullopt);
    EXPECT_FALSE(net.ipv6_enabled(sys));
    EXPECT_EQ(net.probe_local(1, false), (LocalProbe{38, true}));
    EXPECT_EQ(net.probe_proxy(UserProxy{}), ProbeOutcome::Reachable);
    EXPECT_EQ(net.exit_address(1), "203.0.113.10");
    EXPECT_EQ(net.probe_calls->load(), 3u);

    auto selection = net.select(engine, kNoRender, 1, "en0", true, true);
    ASSERT_TRUE(selection.ok()) << selection.error();
    EXPECT_EQ(selection->mode, std::nullopt);
    EXPECT_EQ(selection->upload_bps, 0u);
    EXPECT_EQ(selection->detail, "");
    EXPECT_TRUE(selection->unreliable.empty());
    EXPECT_TRUE(selection->tried.empty());
    EXPECT_EQ(selection->speeds, (Speeds{0, 500000, 0, 0, 0, 0}));
    EXPECT_EQ(net.select_calls->load(), 1u);
    EXPECT_EQ(net.probe_calls->load(), 3u);
}

TEST(FakeNetwork, SharedHandlesChangeAnswersWhileHeldElsewhere) {
    FakeNetwork net;
    auto local_ok = net.local_ok;
    auto outcome = net.proxy_outcome;
    auto calls = net.probe_calls;
    std::thread other([&] {
        local_ok->store(false);
        outcome->set(ProbeOutcome::AuthRejected);
    });
    other.join();
    EXPECT_EQ(net.probe_local(1, true), (LocalProbe{std::nullopt, false}));
    EXPECT_EQ(net.probe_proxy(UserProxy{}), ProbeOutcome::AuthRejected);
    EXPECT_EQ(calls->load(), 2u);
}

TEST(FakeNetwork, SelectWithoutForcedModeFailsWithItsNotes) {
    testing::TempDir root;
    Engine engine(EngineSpec::make(root / "no-engine", root.path()));
    FakeNetwork net;
    net.notes = {"UNRELIABLE:hy2:2/6", "UNRELIABLE:tcp:0/6"};
    auto selection = net.select(engine, kNoRender, 1, std::nullopt, false, false);
    ASSERT_FALSE(selection.ok());
    EXPECT_EQ(selection.error(), "UNRELIABLE:hy2:2/6,UNRELIABLE:tcp:0/6");
}

TEST(FakeNetwork, ForcedModeWithoutEngineStart) {
    testing::TempDir root;
    Engine engine(EngineSpec::make(root / "no-engine", root.path()));
    struct Case {
        const char* mode;
        std::uint64_t rate;
    };
    for (Case c : {Case{"system", 500000}, Case{"hy2", 3}, Case{"hy2-direct", 2}, Case{"tcp", 5},
                   Case{"tcp-direct", 4}, Case{"direct:en0", 1}, Case{"proxy", 0}}) {
        SCOPED_TRACE(c.mode);
        FakeNetwork net;
        net.speeds = Speeds{1, 500000, 2, 3, 4, 5};
        net.forced_mode = mode_of(c.mode);
        net.notes = {"a", "b"};
        auto selection = net.select(engine, kNoRender, 1, std::nullopt, true, true);
        ASSERT_TRUE(selection.ok()) << selection.error();
        EXPECT_EQ(selection->mode, net.forced_mode);
        EXPECT_EQ(selection->upload_bps, c.rate);
        EXPECT_EQ(selection->detail, "a,b");
        EXPECT_EQ(selection->unreliable, net.notes);
        EXPECT_TRUE(selection->tried.empty());
        EXPECT_EQ(selection->speeds, net.speeds);
    }
}

TEST(FakeNetwork, ForcedModeStartsTheEngine) {
    testing::TempDir root;
    std::uint16_t port = testing::free_port();
    std::vector<std::pair<Mode, std::optional<std::uint32_t>>> rendered;
    render::ModeRenderer render = [&](const Mode& mode, std::optional<std::uint32_t> rate) -> Result<RenderedConfig> {
        rendered.emplace_back(mode, rate);
        if (mode.kind() == Mode::Kind::Tcp) return err("EXIT_NOT_LOADED");
        RenderedConfig config;
        config.json = mode.kind() == Mode::Kind::System
                          ? std::string("{\"not\":\"a config\"}")
                          : testing::engine_config(port, R"({"tag":"vastel-upstream","type":"direct"})");
        config.mode = mode;
        config.port = port;
        return config;
    };

    {
        SCOPED_TRACE("render failure");
        Engine engine(EngineSpec::make(VORLO_SING_BOX, root.path()));
        FakeNetwork net;
        net.forced_mode = mode_of("tcp");
        net.start_engine = true;
        auto selection = net.select(engine, render, port, std::nullopt, true, true);
        ASSERT_FALSE(selection.ok());
        EXPECT_EQ(selection.error(), "EXIT_NOT_LOADED");
        EXPECT_FALSE(engine.state().is_running());
    }
    {
        SCOPED_TRACE("start failure");
        Engine engine(EngineSpec::make(VORLO_SING_BOX, root.path()));
        FakeNetwork net;
        net.forced_mode = mode_of("system");
        net.start_engine = true;
        auto selection = net.select(engine, render, port, std::nullopt, true, true);
        ASSERT_FALSE(selection.ok());
        EXPECT_EQ(selection.error(), "CONFIG_INVALID");
    }
    {
        SCOPED_TRACE("started");
        EngineSpec spec = EngineSpec::make(VORLO_SING_BOX, root.path());
        spec.stop_grace = 2s;
        Engine engine(spec);
        FakeNetwork net;
        net.forced_mode = mode_of("hy2");
        net.start_engine = true;
        net.speeds.hy2 = 777;
        auto selection = net.select(engine, render, port, std::nullopt, true, true);
        ASSERT_TRUE(selection.ok()) << selection.error();
        EXPECT_TRUE(engine.state().is_running());
        EXPECT_EQ(selection->mode, mode_of("hy2"));
        EXPECT_EQ(selection->upload_bps, 777u);
        EXPECT_EQ(selection->tried, (std::vector<ModeTry>{{mode_of("hy2"), 10}}));
        engine.stop();
    }
    ASSERT_EQ(rendered.size(), 3u);
    EXPECT_EQ(rendered[0].second, std::nullopt);  // no rate outside hysteria2
    EXPECT_EQ(rendered[2].second, 10u);
}

}  // namespace
}  // namespace vorlo
