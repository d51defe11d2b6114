/*
 * Drives the exit test command and the channel row of the health check-up against a rig whose
 * network and clocks are fakes. Where a proxy is needed, it is set first through the command
 * itself, and only then are the fakes told to fail, so that a failure belongs to the test and not
 * to the setup. The request goes through the core to the engine and the fake network. What comes
 * back is compared as JSON text, and the log, the probe record and the engine's state are then
 * read from the rig. The probe record is the state shared between the two commands: the exit test
 * can write it, and a quick check-up reads it.
 */
#include <gtest/gtest.h>

#include "exit_cmds_test_util.hpp"

namespace vorlo {
namespace {

using nlohmann::json;
using testing::answer_of;

const std::string kProxy = "socks5://10.0.0.2:1080";

// Answers the probe with a set latency, and takes a set time (on the rig's
// monotonic clock) to answer the address request.
class TimedNetwork : public FakeNetwork {
public:
    // Takes the pointer to the rig's own time, not a copy of the time, so that moving it here also
    // moves the clock the core measures with.
    explicit TimedNetwork(std::shared_ptr<MonoClock::time_point> mono) : mono_(std::move(mono)) {}
    // The second field stays true whatever the latency, so a probe_ms of 0 is an answered probe
    // that measured nothing, not a silent port.
    LocalProbe probe_local(std::uint16_t, bool) override { return {probe_ms, true}; }
    // Moves the clock before returning, so a caller that reads it before and after the call sees
    // exactly address_time go by.
    std::optional<std::string> exit_address(std::uint16_t) override {
        *mono_ += address_time;
        return address;
    }
    std::uint32_t probe_ms = 0;
    std::chrono::milliseconds address_time{0};
    std::optional<std::string> address;

private:
    std::shared_ptr<MonoClock::time_point> mono_;
};

// Builds the whole failure reply for one code. Replies are compared as text, so the keys stand in
// the sorted order in which nlohmann::json dumps an object. The first literal ends with an open
// quote and the second starts with its closing one, so the code must need no JSON escaping.
std::string failed(const std::string& code) {
    return R"({"error_code":")" + code + R"(","exit_ip":null,"latency_ms":null,"ok":false})";
}

// A rig whose user proxy is loaded and its engine running.
void running_proxy(testing::ExitCmdRig& rig) {
    // A failed ASSERT leaves this helper only, not the test that called it: the engine is then not
    // started, but the caller's next lines still run.
    ASSERT_TRUE(rig.ask(Command::ExitSetProxy, {{"url", kProxy}}).ok());
    rig.run_engine();
}

// Two different refusals: without an install the command itself fails, while with an install but
// no exit it succeeds and carries the failure in its reply.
TEST(ExitTest, WithoutReceiptOrExit) {
    testing::ExitCmdRig bare(false);
    EXPECT_EQ(answer_of(bare.core->cmd_exit_test()), "PERMISSION_DENIED NOT_INSTALLED");
    // Unknown arguments change nothing; the missing receipt decides the answer.
    EXPECT_EQ(answer_of(bare.ask(Command::ExitTest, {{"anything", 1}})), "PERMISSION_DENIED NOT_INSTALLED");

    testing::ExitCmdRig rig;
    EXPECT_EQ(answer_of(rig.ask(Command::ExitTest)), failed("PROXY_UNREACHABLE"));
    // With no exit to test, not even an engine object is made.
    EXPECT_FALSE(rig.core->engine);
}

TEST(ExitTest, ARunningEngineIsOnlyProbed) {
    testing::ExitCmdRig rig(true, true);
    running_proxy(rig);
    // A bring-up would fail now; the test must not try one.
    rig.net->proxy_outcome->set(ProbeOutcome::Unreachable);
    // Starts from two failures so that the reset to 0 below can be seen.
    rig.core->probe_failures = 2;
    // Five seconds on, the recorded probe time must be kT0 + 5; a time left over from the setup
    // would differ.
    rig.clock->advance(5);
    EXPECT_EQ(answer_of(rig.ask(Command::ExitTest)),
              R"({"error_code":null,"exit_ip":"203.0.113.10","latency_ms":38,"ok":true})");
    // No selection took place and the engine is still up below: the answer came through the engine
    // as it was.
    EXPECT_EQ(*rig.net->select_calls, 0u);
    EXPECT_TRUE(rig.core->engine->state().is_running());
    EXPECT_TRUE(rig.core->probe_v4_ok);
    EXPECT_EQ(rig.core->latency_ms, 38u);
    EXPECT_EQ(rig.core->last_probe_at, static_cast<std::int64_t>(testing::kT0 + 5));
    EXPECT_EQ(rig.core->probe_failures, 0u);
    EXPECT_NE(rig.log_text().find(" exit.test: ok 38 ms, address 203.0.113.10\n"), std::string::npos);
}

// The probe's latency is used when it is not 0. Otherwise the time of the address request stands
// in, but only if that request brought an address. So 0 and an address give 42, 12 and an address
// give 12, and 0 without an address stays 0, although 42 ms went by on the clock.
TEST(ExitTest, LatencyOfTheProbeOrTheAddressRequest) {
    struct Case {
        std::uint32_t probe_ms;
        std::optional<std::string> address;
        std::string reply;
        std::string line;
    };
    const Case cases[] = {
        {0, "198.51.100.4", R"({"error_code":null,"exit_ip":"198.51.100.4","latency_ms":42,"ok":true})",
         "exit.test: ok 42 ms, address 198.51.100.4"},
        {12, "198.51.100.4", R"({"error_code":null,"exit_ip":"198.51.100.4","latency_ms":12,"ok":true})",
         "exit.test: ok 12 ms, address 198.51.100.4"},
        {12, std::nullopt, R"({"error_code":null,"exit_ip":null,"latency_ms":12,"ok":true})",
         "exit.test: ok 12 ms, address unknown"},
        {0, std::nullopt, R"({"error_code":null,"exit_ip":null,"latency_ms":0,"ok":true})",
         "exit.test: ok 0 ms, address unknown"},
    };
    for (const auto& c : cases) {
        testing::ExitCmdRig rig;
        running_proxy(rig);
        auto net = std::make_shared<TimedNetwork>(rig.mono);
        net->probe_ms = c.probe_ms;
        net->address = c.address;
        net->address_time = std::chrono::milliseconds(42);
        // Swapped in after the engine is up, so the bring-up used the rig's own fake and only the
        // test command meets this one.
        rig.core->network = net;
        EXPECT_EQ(answer_of(rig.ask(Command::ExitTest)), c.reply);
        // The blank in front and the line feed behind pin the end of the message, so a longer line
        // with the same beginning would not match.
        EXPECT_NE(rig.log_text().find(" " + c.line + "\n"), std::string::npos) << rig.log_text();
    }
}

// A silent port is explained by what the proxy answers when asked itself:
// its refusal, its silence, or, when it answers, the engine in front of it.
TEST(ExitTest, ASilentPortNamesWhatTheChannelAnswers) {
    // Pairs the proxy's answer to a direct question with the code the reply must carry.
    struct Case {
        ProbeOutcome direct;
        std::string code;
    };
    for (const auto& c : {Case{ProbeOutcome::AuthRejected, "PROXY_AUTH_REJECTED"},
                          Case{ProbeOutcome::Unreachable, "PROXY_UNREACHABLE"},
                          Case{ProbeOutcome::Reachable, "INTERNAL_ERROR"}}) {
        SCOPED_TRACE(c.code);
        testing::ExitCmdRig rig(true, true);
        running_proxy(rig);
        // Silenced only after the engine came up, which keeps the engine running while its port
        // gives no answer.
        rig.net->local_ok->store(false);
        rig.net->proxy_outcome->set(c.direct);
        // The values 2 and 17 are chosen to show a write: a successful test would leave 0 and 38,
        // and a counted failure would leave 3.
        rig.core->probe_failures = 2;
        rig.core->latency_ms = 17;
        EXPECT_EQ(answer_of(rig.ask(Command::ExitTest)), failed(c.code));
        EXPECT_NE(rig.log_text().find(" exit.test: no answer through the local port\n"), std::string::npos);
        // The probe record is the tick's; a silent test leaves it.
        EXPECT_EQ(rig.core->probe_failures, 2u);
        EXPECT_EQ(rig.core->latency_ms, 17u);
        // A silent port is reported, but the engine is not stopped for it.
        EXPECT_TRUE(rig.core->engine->state().is_running());
    }
}

// With isolation off the test tries the channel alone: the engine it
// started is stopped again and its answer is no evidence that Claude's
// traffic goes through the channel, which it does not.
TEST(ExitTest, BringsTheExitUpWhenNoEngineRuns) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "isolation on" : "isolation off");
        testing::ExitCmdRig rig(true, on);
        ASSERT_TRUE(rig.ask(Command::ExitSetProxy, {{"url", kProxy}}).ok());
        // With isolation on, setting the proxy has already given the core an engine, so it is
        // stopped here to reach the case under test. With isolation off there is nothing to stop.
        if (on) rig.core->engine->stop();
        // The reply is the same in both passes; only what stays behind differs, as the checks
        // below show.
        EXPECT_EQ(answer_of(rig.ask(Command::ExitTest)),
                  R"({"error_code":null,"exit_ip":"203.0.113.10","latency_ms":38,"ok":true})");
        // The engine object outlives the test even when it was stopped again, so its state can be
        // asked for in both passes.
        ASSERT_TRUE(rig.core->engine);
        EXPECT_EQ(rig.core->engine->state().is_running(), on);
        EXPECT_EQ(rig.core->probe_v4_ok, on);
        EXPECT_EQ(rig.core->last_probe_at.has_value(), on);
        // The state built for clients must agree with the record: an answer got with isolation off
        // may not turn up as evidence.
        EXPECT_EQ(rig.core->build_state(Language::En).evidence.probe_v4_ok, on);
    }
}

// When the engine cannot be brought up, the reply carries the reason the bring-up found, here the
// proxy's refusal, and not a general code.
TEST(ExitTest, AFailedBringUpAnswersItsCode) {
    for (bool session_over : {false, true}) {
        SCOPED_TRACE(session_over ? "session over" : "session running");
        testing::ExitCmdRig rig;
        ASSERT_TRUE(rig.ask(Command::ExitSetProxy, {{"url", kProxy}}).ok());
        rig.core->session_over = session_over;
        rig.net->proxy_outcome->set(ProbeOutcome::AuthRejected);
        EXPECT_EQ(answer_of(rig.ask(Command::ExitTest)), failed("PROXY_AUTH_REJECTED"));
        EXPECT_NE(rig.log_text().find(" exit.test: engine not up (PROXY_AUTH_REJECTED)\n"), std::string::npos);
        // Either no engine object or a stopped one will do; what counts is that none is left
        // running.
        EXPECT_FALSE(rig.core->engine && rig.core->engine->state().is_running());
        // An ended session stays ended, whatever the bring-up found.
        EXPECT_EQ(rig.core->upstream, session_over ? UpstreamStatus::SessionOver : UpstreamStatus::AuthRejected);
    }
}

// The bring-up gets as far as a running engine and then cannot store its record. The clean-up for
// an ended session must still happen on this failing path.
TEST(ExitTest, ARecordWriteFailureAfterAnEndedSessionStillStopsTheEngine) {
    testing::ExitCmdRig rig;
    ASSERT_TRUE(rig.ask(Command::ExitSetProxy, {{"url", kProxy}}).ok());
    rig.core->session_over = true;
    // The file goes first because create_directories cannot make a folder where a file stands. A
    // folder at that path then keeps the record from being written as a file.
    std::filesystem::remove(rig.state("exit.json"));
    std::filesystem::create_directories(rig.state("exit.json"));
    auto got = rig.ask(Command::ExitTest);
    // The command itself succeeds; the write failure shows only as an error_code in the reply.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ((*got)["error_code"], "DAEMON_NOT_RUNNING");
    // The bring-up left the engine running; the ended session must not.
    ASSERT_TRUE(rig.core->engine);
    EXPECT_FALSE(rig.core->engine->state().is_running());
    EXPECT_EQ(rig.core->upstream, UpstreamStatus::SessionOver);
    EXPECT_FALSE(rig.core->latency_ms);
}

// An ended session may still be tested, but the engine is taken down afterwards, whether the port
// answered or not.
TEST(ExitTest, AfterAnEndedSessionTheEngineIsStoppedAgain) {
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "answered" : "silent");
        testing::ExitCmdRig rig;
        running_proxy(rig);
        rig.core->session_over = true;
        // Set to another status first, so that finding SessionOver below proves that the command
        // wrote it.
        rig.core->upstream = UpstreamStatus::AuthRejected;
        rig.net->local_ok->store(answers);
        auto got = rig.ask(Command::ExitTest);
        ASSERT_TRUE(got.ok());
        // The reply still tells what the test found; the ended session affects only what is kept.
        EXPECT_EQ((*got)["ok"], answers);
        EXPECT_FALSE(rig.core->engine->state().is_running());
        EXPECT_EQ(rig.core->upstream, UpstreamStatus::SessionOver);
        // Even the answered pass leaves no probe record, since the engine that gave the answer is
        // down again.
        EXPECT_FALSE(rig.core->last_probe_at);
        EXPECT_FALSE(rig.core->latency_ms);
        EXPECT_FALSE(rig.core->probe_v4_ok);
        EXPECT_FALSE(rig.core->probe_v6_ok_or_disabled);
        EXPECT_EQ(rig.core->probe_failures, 0u);
    }
}

// The check-up's channel row: a full check-up tests the channel as the
// connection test does; a quick one reads the last probe and tests nothing.
TEST(HealthRunChannel, AFullCheckUpProbesThroughTheEngine) {
    const auto exit_row = [](const json& report) {
        for (const auto& row : report["rows"])
            if (row["id"] == "exit_and_dns") return row;
        return json();
    };
    // True once a single detail carries both the label and the value; a label with another value
    // does not count.
    const auto has_line = [](const json& row, const std::string& label, const std::string& value) {
        for (const auto& d : row["details"])
            if (d["label"] == label && d["value"] == value) return true;
        return false;
    };
    // The first two flags choose the starting point, proxy the direct answer, and the last three
    // what the row must show. address_line says whether the channel's address is among the
    // details.
    struct Case {
        const char* what;
        bool engine_running;
        bool port_answers;
        ProbeOutcome proxy;
        const char* level;
        const char* text;
        bool address_line;
    };
    const Case cases[] = {
        {"running engine, answered", true, true, ProbeOutcome::Reachable, "ok",
         "The channel works (site lookups weren't watched this time)", true},
        {"running engine, silent port", true, false, ProbeOutcome::Reachable, "error", "Can't reach the channel", false},
        {"no engine: brought up", false, true, ProbeOutcome::Reachable, "ok",
         "The channel works (site lookups weren't watched this time)", true},
        {"no engine, proxy refuses", false, true, ProbeOutcome::AuthRejected, "error",
         "The channel rejected the username or password", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::ExitCmdRig rig;
        if (c.engine_running) running_proxy(rig);
        else ASSERT_TRUE(rig.ask(Command::ExitSetProxy, {{"url", kProxy}}).ok());
        // Both fakes are changed after the setup, so the proxy is stored, and the engine started
        // where wanted, under a working network.
        rig.net->local_ok->store(c.port_answers);
        rig.net->proxy_outcome->set(c.proxy);
        // The setup may have probed already, so only calls beyond this count show that the
        // check-up tested the channel.
        const std::uint64_t before = *rig.net->probe_calls;
        auto got = rig.ask(Command::HealthRun, {{"level", "full"}, {"lang", "en"}});
        ASSERT_TRUE(got.ok()) << answer_of(got);
        const json row = exit_row(*got);
        EXPECT_EQ(row["level"], c.level) << row.dump();
        EXPECT_EQ(row["text"], c.text) << row.dump();
        EXPECT_GT(*rig.net->probe_calls, before);
        EXPECT_EQ(has_line(row, "Channel address", "203.0.113.x"), c.address_line) << row.dump();
        // The lookups were not observed: that line has no verdict of its own.
        EXPECT_TRUE(has_line(row, "Site lookups", "Not checked this time")) << row.dump();
        for (const auto& d : row["details"]) {
            if (d["label"] == "Site lookups") {
                EXPECT_FALSE(d.contains("level")) << row.dump();
            }
        }
    }
}

TEST(HealthRunChannel, AQuickCheckUpReadsTheLastProbe) {
    // Isolation on: the test's answer is the probe of Claude's own way out.
    testing::ExitCmdRig rig(true, true);
    running_proxy(rig);
    // Runs a quick check-up on each call and picks out the channel row, so the same question can
    // be asked before and after a probe.
    const auto exit_row = [&] {
        auto got = rig.ask(Command::HealthRun, {{"level", "quick"}, {"lang", "en"}});
        EXPECT_TRUE(got.ok());
        for (const auto& row : (*got)["rows"])
            if (row["id"] == "exit_and_dns") return row;
        return json();
    };
    // Drops whatever the setup recorded, so the first check-up meets a core with no probe behind
    // it.
    rig.core->clear_probe_record();
    const std::uint64_t before = *rig.net->probe_calls;
    json row = exit_row();
    EXPECT_EQ(*rig.net->probe_calls, before);
    // Nobody probed yet: not checked, which is nothing to handle.
    EXPECT_EQ(row["text"], "Not checked this time");
    EXPECT_EQ(row["level"], "ok");

    // The connection test fills the probe record, and the quick check-up below turns that record
    // into a working row.
    ASSERT_TRUE(rig.ask(Command::ExitTest).ok());
    row = exit_row();
    EXPECT_EQ(row["level"], "ok");
    EXPECT_EQ(row["text"], "The channel works (site lookups weren't watched this time)");

    // Without an install there is no engine to test through.
    testing::ExitCmdRig bare(false);
    auto got = bare.ask(Command::HealthRun, {{"level", "full"}, {"lang", "en"}});
    ASSERT_TRUE(got.ok());
    // Compared with 0 and not with an earlier count, because nothing else was asked of this rig.
    EXPECT_EQ(*bare.net->probe_calls, 0u);
}

}  // namespace
}  // namespace vorlo
