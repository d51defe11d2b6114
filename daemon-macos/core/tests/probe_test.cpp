// The health probe on a running stand-in engine: what it records, when it
// passes the engine port, and how it gives up.
#include <gtest/gtest.h>

#include "exit_rig.hpp"

namespace vorlo {
namespace {

using testing::EventReader;
using testing::ExitRig;
using testing::kT0;
using testing::outcome;
using testing::Stored;

// IPv4 answers as the fake says; IPv6 never does.
struct NoIpv6Answer final : FakeNetwork {
    LocalProbe probe_local(std::uint16_t port, bool over_ipv6) override {
        if (!over_ipv6) return FakeNetwork::probe_local(port, false);
        ++*probe_calls;
        return {};
    }
};

// A rig whose exit is up and whose port is passed.
struct UpRig : ExitRig {
    explicit UpRig(Stored stored = Stored::Proxy) : ExitRig(stored) {
        if (stored != Stored::Proxy && stored != Stored::Tunnel) {
            net->forced_mode = Mode(Mode::Kind::System);
            net->start_engine = true;
        }
        const auto up = core->bring_up_exit(false);
        EXPECT_EQ(outcome(up), "ok");
        EXPECT_TRUE(core->fence.engine_pass);
    }
    std::size_t count(const std::string& line) const {
        const std::string log = log_text();
        std::size_t n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }
};

TEST(Probe, WithoutARunningEngineOnlyTheAnswerIsForgotten) {
    UpRig rig;
    rig.core->probe_failures = 2;
    rig.core->engine->block(BlockReason::AuthRejected);
    const auto calls = rig.net->probe_calls->load();
    rig.core->run_probe(kT0 + 10);
    EXPECT_FALSE(rig.core->probe_v4_ok);
    EXPECT_EQ(rig.core->latency_ms, std::nullopt);
    EXPECT_EQ(rig.core->last_probe_at, std::optional<std::int64_t>(kT0));
    EXPECT_EQ(rig.core->probe_failures, 2u);
    EXPECT_EQ(rig.net->probe_calls->load(), calls);
}

TEST(Probe, AnswersRecordedPerAddressFamily) {
    struct Case {
        const char* what;
        bool ipv6;
        bool v6_answers;
        std::uint64_t probes;
        bool v6_ok_or_disabled;
    };
    const Case cases[] = {
        {"IPv6 off: one probe", false, true, 1, true},
        {"IPv6 on and answering", true, true, 2, true},
        {"IPv6 on and silent", true, false, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpRig rig;
        if (!c.v6_answers) rig.core->network = std::make_shared<NoIpv6Answer>();
        auto* fake = static_cast<FakeNetwork*>(rig.core->network.get());
        fake->ipv6 = c.ipv6;
        fake->local_ms = 17;
        rig.core->fence.engine_pass = false;
        const auto calls = fake->probe_calls->load();
        rig.core->run_probe(kT0 + 10);
        EXPECT_EQ(fake->probe_calls->load() - calls, c.probes);
        EXPECT_TRUE(rig.core->probe_v4_ok);
        EXPECT_EQ(rig.core->probe_v6_ok_or_disabled, c.v6_ok_or_disabled);
        EXPECT_EQ(rig.core->latency_ms, std::optional<std::uint32_t>(17));
        EXPECT_EQ(rig.core->last_probe_at, std::optional<std::int64_t>(kT0 + 10));
        // Only IPv4 decides: the port is passed again either way.
        EXPECT_TRUE(rig.core->fence.engine_pass);
        EXPECT_TRUE(fence::read_fence(rig.core->sys, rig.core->layout).engine_pass);
    }
}

TEST(Probe, AnsweredWithProtectionOffPassesNothing) {
    UpRig rig;
    rig.core->fence.enabled = false;
    rig.core->fence.engine_pass = false;
    const auto passes = rig.count(" fence: engine port passed");
    rig.core->run_probe(kT0 + 10);
    EXPECT_FALSE(rig.core->fence.engine_pass);
    EXPECT_EQ(rig.count(" fence: engine port passed"), passes);
}

TEST(Probe, ThirdSilenceInARowGivesUp) {
    UpRig rig;
    EventReader events(*rig.hub);
    rig.net->local_ok->store(false);
    // The proxy does not answer when asked directly either.
    rig.net->proxy_outcome->set(ProbeOutcome::Unreachable);
    for (int i = 1; i <= 2; ++i) {
        rig.core->run_probe(kT0 + 10 * i);
        EXPECT_EQ(rig.core->probe_failures, static_cast<std::uint32_t>(i));
        EXPECT_TRUE(rig.core->fence.engine_pass) << "failure " << i << " only counts";
        EXPECT_EQ(rig.engine_word(), "running");
        EXPECT_EQ(rig.count(" probe: no answer through the local port (" + std::to_string(i) + " in a row)\n"), 1u);
    }
    EXPECT_FALSE(events.next(std::chrono::milliseconds(100)));

    rig.core->run_probe(kT0 + 30);
    EXPECT_FALSE(rig.core->fence.engine_pass);
    EXPECT_EQ(rig.engine_word(), "blocked upstream_unreachable");
    EXPECT_EQ(rig.core->upstream, UpstreamStatus::Unreachable);
    EXPECT_EQ(rig.core->exit_retry_at, std::optional<std::int64_t>(kT0 + 60));
    // The user's own proxy has no other path.
    EXPECT_EQ(rig.net->select_calls->load(), 0u);
    EXPECT_EQ(rig.count(" probe: three failures"), 0u);
    // The block is told at once, then its cause.
    auto state = events.next();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->event, "state.changed");
    auto event = events.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event, "error");
    EXPECT_EQ(event->payload["code"], "PROXY_UNREACHABLE");
}

// Before the channel is blamed for a silent port it is asked directly: a
// refused login is told from the first probe that sees it, a proxy that
// answers leaves the engine at fault, and only a proxy silent both ways is
// the channel being unreachable.
TEST(Probe, TheChannelIsAskedBeforeItIsBlamed) {
    struct Case {
        const char* what;
        ProbeOutcome direct;
        std::uint32_t silences;  // probes until the verdict
        const char* engine;
        UpstreamStatus upstream;
        const char* event;  // the error event's code, or none
        const char* line;
        const char* detail;  // the state's, in English
    };
    const Case cases[] = {
        {"login refused", ProbeOutcome::AuthRejected, 1, "blocked auth_rejected", UpstreamStatus::AuthRejected,
         "PROXY_AUTH_REJECTED", " probe: the channel refuses the login\n",
         "The channel rejected the username or password"},
        {"proxy answers, engine silent", ProbeOutcome::Reachable, 1, "blocked engine_crashed", UpstreamStatus::Up,
         nullptr, " probe: the channel answers directly but not through the engine; restarting the engine\n",
         "The isolation engine is restarting; Claude is disconnected for now"},
        {"proxy silent too", ProbeOutcome::Unreachable, 3, "blocked upstream_unreachable", UpstreamStatus::Unreachable,
         "PROXY_UNREACHABLE", " probe: no answer through the local port (3 in a row)\n", "Can't reach the channel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpRig rig;
        // With a Claude to isolate, for the light to get as far as the channel.
        testing::spit(rig.fs(rig.core->layout.home() / ".local/share/claude/versions/2.1.0"), "bin");
        rig.core->lang = Language::En;
        EventReader events(*rig.hub);
        rig.net->local_ok->store(false);
        rig.net->proxy_outcome->set(c.direct);
        for (std::uint32_t i = 1; i <= c.silences; ++i) rig.core->run_probe(kT0 + 10 * i);
        EXPECT_EQ(rig.engine_word(), c.engine);
        EXPECT_EQ(rig.core->upstream, c.upstream);
        EXPECT_FALSE(rig.core->fence.engine_pass);
        EXPECT_EQ(rig.count(c.line), 1u) << rig.log_text();
        EXPECT_EQ(rig.core->build_state(Language::En).detail, c.detail);
        // The state goes out at once, then the fault (if it is the channel's).
        auto first = events.next();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->event, "state.changed");
        EXPECT_EQ(first->payload["detail"], c.detail);
        auto second = events.next(std::chrono::milliseconds(c.event ? 3000 : 200));
        EXPECT_EQ(second.has_value(), c.event != nullptr);
        if (c.event && second) {
            EXPECT_EQ(second->payload["code"], c.event);
            EXPECT_EQ(second->payload["detail"], c.detail);
        }
    }
}

// A fault is told once while it lasts; an answer in between lets the next
// one be told again.
TEST(Probe, AFaultIsToldOnceUntilTheChannelAnswers) {
    UpRig rig;
    EventReader events(*rig.hub);
    auto errors = [&] {
        std::size_t n = 0;
        while (auto e = events.next(std::chrono::milliseconds(200))) n += e->event == "error";
        return n;
    };
    rig.net->local_ok->store(false);
    rig.net->proxy_outcome->set(ProbeOutcome::AuthRejected);
    rig.core->run_probe(kT0 + 10);
    EXPECT_EQ(errors(), 1u);
    // The retry finds the login refused again: nothing new to tell.
    ASSERT_EQ(rig.core->exit_retry_at, std::optional<std::int64_t>(kT0 + 10 + 30));
    rig.core->retry_exit_if_due(kT0 + 40);
    EXPECT_EQ(rig.core->upstream, UpstreamStatus::AuthRejected);
    EXPECT_EQ(errors(), 0u);
    // The next retry is answered; refused after that, it is told again.
    rig.net->proxy_outcome->set(ProbeOutcome::Reachable);
    rig.net->local_ok->store(true);
    rig.core->retry_exit_if_due(kT0 + 70);
    ASSERT_EQ(rig.core->upstream, UpstreamStatus::Up) << rig.log_text();
    rig.net->local_ok->store(false);
    rig.net->proxy_outcome->set(ProbeOutcome::AuthRejected);
    rig.core->run_probe(kT0 + 80);
    EXPECT_EQ(errors(), 1u) << rig.log_text();
}

// IPv4 silent for the given number of probes, then as the fake says.
struct SilentFor final : FakeNetwork {
    explicit SilentFor(int n) : left(n) {}
    LocalProbe probe_local(std::uint16_t port, bool over_ipv6) override {
        if (!over_ipv6 && left > 0) {
            --left;
            ++*probe_calls;
            return {};
        }
        return FakeNetwork::probe_local(port, over_ipv6);
    }
    int left;
};

// A tunnel can only be spoken through the engine: a fresh engine that
// answers clears the channel, which is blamed only when that one is silent
// too.
TEST(Probe, ATunnelIsTriedInAFreshEngineBeforeItIsBlamed) {
    for (const bool fresh_answers : {true, false}) {
        SCOPED_TRACE(fresh_answers ? "the fresh engine answers" : "the fresh engine is silent too");
        UpRig rig(Stored::Tunnel);
        auto net = std::make_shared<SilentFor>(fresh_answers ? 1 : 2);
        rig.core->network = net;
        EventReader events(*rig.hub);
        const auto pid = rig.core->engine->state().pid;
        rig.core->probe_failures = 2;
        rig.core->run_probe(kT0 + 30);
        EXPECT_NE(rig.core->engine->state().pid, pid);
        EXPECT_EQ(rig.count(" probe: a fresh engine answers; the one before it did not\n"), fresh_answers ? 1u : 0u);
        EXPECT_EQ(rig.engine_word(), fresh_answers ? "running" : "blocked upstream_unreachable");
        EXPECT_EQ(rig.core->fence.engine_pass, fresh_answers);
        EXPECT_EQ(rig.core->upstream, fresh_answers ? UpstreamStatus::Up : UpstreamStatus::Unreachable);
        bool error = false;
        while (auto e = events.next(std::chrono::milliseconds(fresh_answers ? 200 : 3000))) {
            error = error || e->event == "error";
            if (error) break;
        }
        EXPECT_EQ(error, !fresh_answers);
    }
}

TEST(Probe, ErrorEventInTheCoresLanguage) {
    const std::pair<Language, std::string> cases[] = {
        {Language::ZhCn,
         R"({"action":{"id":"change_exit","label":"更换通道"},"code":"PROXY_UNREACHABLE","detail":"连不上隔离通道","headline":"已阻断"})"},
        {Language::En,
         R"({"action":{"id":"change_exit","label":"Change channel"},"code":"PROXY_UNREACHABLE","detail":"Can't reach the channel","headline":"Blocked"})"},
    };
    for (const auto& [lang, payload] : cases) {
        UpRig rig(Stored::Tunnel);
        rig.core->lang = lang;
        EventReader events(*rig.hub);
        rig.net->local_ok->store(false);
        rig.core->probe_failures = 2;
        rig.core->run_probe(kT0 + 10);
        auto event = events.next();
        while (event && event->event == "state.changed") event = events.next();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->event, "error");
        EXPECT_EQ(event->payload.dump(), payload);
    }
}

TEST(Probe, KeyFileChoosesItsPathAgainAfterNinetySeconds) {
    struct Case {
        const char* what;
        std::int64_t since_selection;
        bool selection_fails;
        bool reselected;
        bool event;
    };
    const Case cases[] = {
        {"89 s after the choice", 89, false, false, true},
        {"90 s after the choice", 90, false, true, false},
        {"90 s, and no reliable path now", 90, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpRig rig(Stored::Key);
        EventReader events(*rig.hub);
        const std::int64_t t = kT0 + c.since_selection;
        rig.clock->set(t);
        rig.net->local_ok->store(false);
        if (c.selection_fails) {
            rig.net->forced_mode.reset();
            rig.net->notes = {"UNRELIABLE:system:0/6"};
        }
        rig.core->probe_failures = 2;
        const auto selections = rig.net->select_calls->load();
        rig.core->run_probe(t);
        EXPECT_EQ(rig.net->select_calls->load() - selections, c.reselected ? 1u : 0u);
        EXPECT_EQ(rig.count(" probe: three failures; re-selecting the path\n"), c.reselected ? 1u : 0u);
        EXPECT_EQ(static_cast<bool>(events.next(std::chrono::milliseconds(c.event ? 3000 : 200))), c.event);
        if (c.reselected && !c.selection_fails) {
            // The new path runs and was probed once more.
            EXPECT_EQ(rig.engine_word(), "running");
            EXPECT_EQ(rig.core->last_selection_at, t);
            EXPECT_EQ(rig.core->probe_failures, 1u);
            continue;
        }
        if (c.selection_fails) {
            EXPECT_EQ(rig.count(" probe: re-selection failed: UPSTREAM_UNRELIABLE UNRELIABLE:system:0/6\n"), 1u);
        }
        EXPECT_EQ(rig.engine_word(), "blocked upstream_unreachable");
        EXPECT_EQ(rig.core->upstream, UpstreamStatus::Unreachable);
        EXPECT_EQ(rig.core->exit_retry_at, std::optional<std::int64_t>(t + 30));
        EXPECT_FALSE(rig.core->fence.engine_pass);
    }
}

}  // namespace
}  // namespace vorlo
