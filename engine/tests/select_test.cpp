// Path selection driven by a scripted prober: each mode starts or not,
// answers some of the 6 reliability requests and has an upload speed.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "engine/select.hpp"

namespace vorlo {
namespace {

struct Script {
    std::deque<bool> starts;  // result of each start in turn; the last repeats
    std::uint32_t successes = 6;
    std::uint64_t bps = 0;
};

class ScriptedProber : public PathProber {
public:
    explicit ScriptedProber(std::map<std::string, Script> scripts) : scripts_(std::move(scripts)) {}
    bool try_mode(const Mode& mode, std::optional<std::uint32_t> rate) override {
        calls.push_back("try " + mode.as_string() + (rate ? " @" + std::to_string(*rate) : ""));
        auto it = scripts_.find(mode.as_string());
        running_.reset();
        if (it == scripts_.end() || it->second.starts.empty()) return false;
        bool ok = it->second.starts.front();
        if (it->second.starts.size() > 1) it->second.starts.pop_front();
        if (ok) running_ = mode.as_string();
        return ok;
    }
    std::uint32_t reliability_successes() override {
        calls.push_back("reliability");
        return running_ ? scripts_[*running_].successes : 0;
    }
    std::uint64_t measure_upload_bps() override {
        calls.push_back("upload");
        return running_ ? scripts_[*running_].bps : 0;
    }
    std::vector<std::string> calls;

private:
    std::map<std::string, Script> scripts_;
    std::optional<std::string> running_;
};

std::vector<std::string> texts(const std::vector<Mode>& modes) {
    std::vector<std::string> out;
    for (auto& m : modes) out.push_back(m.as_string());
    return out;
}

std::vector<std::string> tried_texts(const std::vector<ModeTry>& tried) {
    std::vector<std::string> out;
    for (auto& t : tried) out.push_back(t.mode.as_string() + (t.rate ? " @" + std::to_string(*t.rate) : ""));
    return out;
}

TEST(TransportCandidates, ByInterfaceAndCarriers) {
    struct Case {
        std::optional<std::string> nic;
        bool hy2, tcp;
        std::vector<std::string> modes;
    };
    std::vector<Case> cases = {
        {"en0", true, true, {"direct:en0", "system", "hy2-direct", "hy2", "tcp-direct", "tcp"}},
        {"en0", false, true, {"direct:en0", "system", "tcp-direct", "tcp"}},
        {"en0", true, false, {"direct:en0", "system", "hy2-direct", "hy2"}},
        {"en0", false, false, {"direct:en0", "system"}},
        {std::nullopt, true, true, {"system", "hy2", "tcp"}},
        {std::nullopt, false, false, {"system"}},
    };
    for (auto& c : cases) EXPECT_EQ(texts(select::transport_candidates(c.nic, c.hy2, c.tcp)), c.modes);
}

TEST(BrutalUpMbps, Table) {
    struct Case {
        Speeds speeds;
        std::uint32_t mbps;
    };
    const std::uint64_t T = 1'000'000'000'000ULL;
    std::vector<Case> cases = {
        {{}, 10},
        {{.system = 4'000'000}, 38},
        {{.direct = 40'000}, 10},
        {{.direct = 40'000, .tcp = 1}, 2},
        {{.system = 10'000'000}, 50},
        {{.tcp = T}, 2},                       // ignored, but a carrier was measured
        {{.direct = 100, .system = T}, 10},   // only the small value counts
        {{.system = T - 1}, 50},
        {{.system = 8'281'250}, 50},           // 79.5 rounds to 80, lowered
        {{.system = 1'000'000}, 10},           // exactly 10 Mbps
        {{.system = 989'583}, 10},             // 9.499… rounds to 9 → plain modes give 10
        {{.system = 989'583, .hy2 = 5}, 9},
        {{.tcp_direct = 3'000'000}, 29},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(Speeds::record(c.speeds));
        EXPECT_EQ(select::brutal_up_mbps(c.speeds), c.mbps);
    }
}

TEST(SpeedsRecord, WritesAndReadsBack) {
    EXPECT_EQ(Speeds::record({}), "direct=0,system=0,hy2-direct=0,hy2=0,tcp-direct=0,tcp=0");
    Speeds s{1, 2, 3, 4, 5, 999'999'999'999ULL};
    EXPECT_EQ(Speeds::record(s), "direct=1,system=2,hy2-direct=3,hy2=4,tcp-direct=5,tcp=999999999999");
    EXPECT_EQ(Speeds::parse_record(Speeds::record(s)), s);

    struct Case {
        std::string text;
        std::optional<Speeds> speeds;
    };
    std::vector<Case> cases = {
        {"direct=5, System=7,hy2=9,tcp=12345678901234", Speeds{.direct = 5, .hy2 = 9}},
        {"system=1\nhy2=2", Speeds{.system = 1}},
        {"system=1\r\n", Speeds{.system = 1}},
        {"tcp=1,tcp=2", Speeds{.tcp = 2}},
        {"hy2-direct=3,tcp-direct=4", Speeds{.hy2_direct = 3, .tcp_direct = 4}},
        {"system=0", Speeds{}},
        {"sys tem=4", Speeds{.system = 4}},  // the blank is dropped first
        {"system=1=2,tcp=3", Speeds{.tcp = 3}},
        {"system=+4", Speeds{.system = 4}},  // "+" is dropped
        {"", std::nullopt},
        {"\nsystem=1", std::nullopt},
        {"garbage", std::nullopt},
        {"proxy=4,direct:en0=5", std::nullopt},
        {"system=", std::nullopt},
        {"system=1234567890123", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Speeds::parse_record(c.text), c.speeds);
    }
}

TEST(Recorder, RecordsEveryAttempt) {
    ScriptedProber prober({{"system", {{true}}}});
    Recorder rec(prober);
    EXPECT_FALSE(rec.try_mode(Mode(Mode::Kind::Tcp), std::nullopt));
    EXPECT_TRUE(rec.try_mode(Mode(Mode::Kind::System), std::nullopt));
    EXPECT_FALSE(rec.try_mode(Mode(Mode::Kind::Hy2), 12));
    EXPECT_EQ(tried_texts(rec.tried), (std::vector<std::string>{"tcp", "system", "hy2 @12"}));
    EXPECT_EQ(rec.last, Mode(Mode::Kind::Hy2));
}

struct SelectCase {
    const char* name;
    std::optional<std::string> nic;
    bool hy2, tcp;
    std::map<std::string, Script> scripts;
    // expectations
    std::optional<std::string> mode;  // none: no mode chosen
    std::uint64_t upload;
    std::string detail;
    std::vector<std::string> unreliable;
    std::vector<std::string> tried;
    std::optional<std::string> error;  // set: selection fails with this text
};

TEST(SelectAtSetup, DecisionTable) {
    std::vector<SelectCase> cases = {
        {"all six, hysteria2 tried last with the measured rate", "en0", true, true,
         {{"direct:en0", {{true}, 6, 100'000}},
          {"system", {{true}, 6, 200'000}},
          {"tcp-direct", {{true}, 6, 3'000'000}},
          {"tcp", {{true}, 6, 1'000'000}},
          {"hy2-direct", {{true}, 6, 2'500'000}},
          {"hy2", {{true}, 6, 2'000'000}}},
         "hy2-direct", 2'500'000, "UDP_THROTTLED_ON_PATH:en0", {},
         {"direct:en0", "system", "tcp-direct", "tcp", "hy2-direct @29", "hy2 @29", "hy2-direct @29"}},
        {"plain within 80 % beats the tcp carrier", std::nullopt, false, true,
         {{"system", {{true}, 6, 1'000'000}}, {"tcp", {{true}, 6, 1'100'000}}},
         "system", 1'000'000, "", {}, {"system", "tcp", "system"}},
        {"plain below 80 %: the tcp carrier, throttled", std::nullopt, false, true,
         {{"system", {{true}, 6, 800'000}}, {"tcp", {{true}, 6, 1'100'000}}},
         "tcp", 1'100'000, "UDP_THROTTLED_ON_PATH:unknown", {}, {"system", "tcp"}},
        {"only tcp works: blocked", std::nullopt, false, true,
         {{"tcp", {{true}, 6, 500'000}}},
         "tcp", 500'000, "UDP_BLOCKED_ON_PATH:unknown", {}, {"system", "tcp"}},
        {"4 of 6 is unreliable, 5 of 6 reliable", "en1", false, true,
         {{"direct:en1", {{true}, 4, 9'000'000}}, {"system", {{true}, 5, 100}}, {"tcp", {{true}, 6, 50}}},
         "system", 100, "UNRELIABLE:direct:en1:4/6", {"UNRELIABLE:direct:en1:4/6"},
         {"direct:en1", "system", "tcp-direct", "tcp", "system"}},
        {"unreliable listed after the carrier code", std::nullopt, true, true,
         {{"system", {{true}, 2, 9'000'000}}, {"hy2", {{true}, 3, 1}}, {"tcp", {{true}, 6, 1000}}},
         "tcp", 1000, "UDP_BLOCKED_ON_PATH:unknown,UNRELIABLE:system:2/6,UNRELIABLE:hy2:3/6",
         {"UNRELIABLE:system:2/6", "UNRELIABLE:hy2:3/6"}, {"system", "tcp", "hy2 @2", "tcp"}},
        {"hysteria2 within 80 % beats tcp, rate from the others", std::nullopt, true, true,
         {{"system", {{false}}}, {"tcp", {{true}, 6, 4'000'000}}, {"hy2", {{true}, 6, 3'200'000}}},
         "hy2", 3'200'000, "UDP_BLOCKED_ON_PATH:unknown", {}, {"system", "tcp", "hy2 @38", "hy2 @38"}},
        {"hysteria2 below 80 % loses", std::nullopt, true, true,
         {{"system", {{false}}}, {"tcp", {{true}, 6, 4'000'000}}, {"hy2", {{true}, 6, 3'100'000}}},
         "tcp", 4'000'000, "UDP_BLOCKED_ON_PATH:unknown", {}, {"system", "tcp", "hy2 @38", "tcp"}},
        {"plain beats hysteria2 within the margin", std::nullopt, true, false,
         {{"system", {{true}, 6, 900'000}}, {"hy2", {{true}, 6, 1'000'000}}},
         "system", 900'000, "", {}, {"system", "hy2 @10", "system"}},
        {"nothing measured: the first reliable mode", "en0", false, true,
         {{"system", {{true}, 6, 0}}, {"tcp", {{true}, 6, 0}}},
         "system", 0, "", {}, {"direct:en0", "system", "tcp-direct", "tcp", "system"}},
        {"ties go to the earlier mode", std::nullopt, false, true,
         {{"system", {{true}, 6, 0}}, {"tcp", {{true}, 6, 7}}, {"tcp-direct", {{true}, 6, 7}}},
         "tcp", 7, "UDP_BLOCKED_ON_PATH:unknown", {}, {"system", "tcp"}},
        {"engine already in the chosen mode is not restarted", std::nullopt, false, true,
         {{"system", {{true}, 6, 100}}, {"tcp", {{true}, 6, 1000}}},
         "tcp", 1000, "UDP_THROTTLED_ON_PATH:unknown", {}, {"system", "tcp"}},
        {"nothing starts: no mode, no error", "en0", true, true, {},
         std::nullopt, 0, "", {}, {"direct:en0", "system", "tcp-direct", "tcp", "hy2-direct @10", "hy2 @10"}},
        {"started but none reliable: an error", std::nullopt, false, true,
         {{"system", {{true}, 0, 1}}, {"tcp", {{true}, 4, 1}}},
         std::nullopt, 0, "", {}, {}, "UNRELIABLE:system:0/6,UNRELIABLE:tcp:4/6"},
        {"restart of the choice fails: fall back in candidate order", "en0", false, true,
         {{"direct:en0", {{true, false}, 6, 5'000}}, {"system", {{true, true}, 6, 1000}}, {"tcp", {{true}, 6, 10}}},
         "system", 1000, "", {}, {"direct:en0", "system", "tcp-direct", "tcp", "direct:en0", "direct:en0", "system"}},
        {"fallback finds nothing: no mode, detail lists unreliable", std::nullopt, false, true,
         {{"system", {{true, false}, 6, 5'000}}, {"tcp", {{true}, 1, 10}}},
         std::nullopt, 0, "UNRELIABLE:tcp:1/6", {"UNRELIABLE:tcp:1/6"}, {"system", "tcp", "system", "system"}},
        {"the final start's rate counts the hysteria2 speeds too", std::nullopt, true, true,
         {{"system", {{false}}}, {"tcp", {{true}, 6, 2'000'000}}, {"hy2", {{true}, 6, 4'000'000}}},
         "hy2", 4'000'000, "UDP_BLOCKED_ON_PATH:unknown", {}, {"system", "tcp", "hy2 @19", "hy2 @38"}},
        {"hysteria2 chosen is always restarted with the full rate", std::nullopt, true, false,
         {{"system", {{false}}}, {"hy2", {{true}, 6, 4'000'000}}},
         "hy2", 4'000'000, "UDP_BLOCKED_ON_PATH:unknown", {}, {"system", "hy2 @10", "hy2 @38"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProber prober(c.scripts);
        auto res = select::select_at_setup(prober, c.nic, c.hy2, c.tcp);
        if (c.error) {
            ASSERT_FALSE(res.ok());
            EXPECT_EQ(res.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(res.ok()) << res.error();
        const Selection& s = *res;
        EXPECT_EQ(s.mode ? std::optional<std::string>(s.mode->as_string()) : std::nullopt, c.mode);
        EXPECT_EQ(s.upload_bps, c.upload);
        EXPECT_EQ(s.detail, c.detail);
        EXPECT_EQ(s.unreliable, c.unreliable);
        EXPECT_EQ(tried_texts(s.tried), c.tried);
    }
}

TEST(SelectAtSetup, SpeedsOfUnreliableAndFailedModesStayZero) {
    ScriptedProber prober({{"direct:en0", {{true}, 6, 1234}},
                           {"system", {{true}, 3, 9999}},
                           {"tcp", {{true}, 6, 77}}});
    auto res = select::select_at_setup(prober, std::string("en0"), true, true);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->speeds, (Speeds{.direct = 1234, .tcp = 77}));
    EXPECT_EQ(res->mode, Mode::direct("en0"));
    // The unreliable mode was not measured; the engine was restarted in the choice.
    EXPECT_EQ(prober.calls, (std::vector<std::string>{
                                "try direct:en0", "reliability", "upload", "try system", "reliability",
                                "try tcp-direct", "try tcp", "reliability", "upload", "try hy2-direct @2",
                                "try hy2 @2", "try direct:en0"}));
}

}  // namespace
}  // namespace vorlo
