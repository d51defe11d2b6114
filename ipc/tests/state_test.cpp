/*
 * Pins how a state snapshot is written, read back and compared. A full and a bare snapshot are
 * matched byte for byte against stored text files, then parsed and read into a state that must
 * write the same text again. The reader tests start from the full snapshot's generic value, change
 * one thing, and check whether State::from_value accepts it or names the trouble. The full
 * snapshot is thus shared by most tests here, and changing it means changing its stored text and
 * checking the edits that index into it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ipc/state.hpp"
#include "testing/files.hpp"

using namespace vorlo;
using nlohmann::json;

namespace {

// Strips line ends at the end of the stored file, since to_text writes none and the comparison is
// exact.
std::string fixture(const std::string& name) {
    std::string s = vorlo::testing::slurp(std::string(VORLO_TEST_DATA_DIR) + "/" + name);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Fills the top-level optional members, but leaves one entry's version and one surface's score and
// band empty, so that both forms are written in one snapshot. The quotes in the detail make the
// writer escape them.
State full_state() {
    State s;
    s.light = Light::NeedsLook;
    s.headline = "需要看一下";
    s.detail = "A \"quoted\" detail";
    s.action = Action{ActionId::RelaunchClaude, "重开 Claude"};
    s.exit = Exit{ExitKind::Key, "tokyo-1", 42, Route::Hy2Direct, "2027-01-31"};
    s.evidence = Evidence{true, true, false, true, true};
    // The second pid is the largest that 32 bits hold, so a reader or writer going through a
    // signed 32-bit type would fail the round trip.
    s.unfenced = {UnfencedProcess{4242, "claude", "2026-12-15T03:00:00+08:00"},
                  UnfencedProcess{4294967295u, "Claude Helper", "now"}};
    s.temp_allow_until = "2026-12-15T03:05:00+08:00";
    s.update = Update{true, "1.4.0", false};
    s.claude = ClaudeInfo{true,
                          {ClaudeEntry{EntryKind::Native, "2.1.3", "/Users/u/.local/bin/claude", true},
                           ClaudeEntry{EntryKind::Windsurf, std::nullopt, "/Users/u/.windsurf", false}}};
    s.daemon = Daemon{true, "0.9.1", Platform::Macos};
    s.pending = Pending{LongOp::ExitSetProxy, "正在连接", 100};
    s.surfaces = {Surface{SurfaceId::Terminal, "终端", 90, Band::High, true, true, true},
                  Surface{SurfaceId::Desktop, "桌面 App", std::nullopt, std::nullopt, false, false, true}};
    return s;
}

// Sets only the light and headline; everything else keeps its default, which is what the bare text
// file records.
State bare_state() {
    State s;
    s.light = Light::Off;
    s.headline = "保护已关闭";
    return s;
}

}  // namespace

TEST(StateRecord, FullSnapshotTextAndRoundTrip) {
    const State s = full_state();
    const std::string text = s.to_text();
    EXPECT_EQ(text, fixture("state_full.json"));

    // The generic value carries the same members, keys in ascending order.
    auto parsed = json::parse(text, nullptr, false);
    // With exceptions turned off, the parser returns a discarded value for bad text, so that has
    // to be ruled out before the value is used.
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_EQ(s.to_value(), parsed);
    // The first ten characters are the opening brace, the quoted key and its colon. They show the
    // sorted order, which the comparison above cannot see.
    EXPECT_EQ(s.to_value().dump().substr(0, 10), "{\"action\":");

    auto back = State::from_value(parsed);
    ASSERT_TRUE(back.ok()) << back.error();
    // The text is compared before the states, so a member lost in reading shows up in a readable
    // form; the last check then covers the state's own equality.
    EXPECT_EQ(back->to_text(), text);
    EXPECT_EQ(*back, s);
}

TEST(StateRecord, BareSnapshotWritesNullsAndEmptyLists) {
    const State s = bare_state();
    const std::string text = s.to_text();
    EXPECT_EQ(text, fixture("state_bare.json"));
    // These repeat part of the stored text on purpose: they say which members must be present as
    // null or an empty list, even if the file is regenerated.
    for (const char* part : {"\"action\":null", "\"pending\":null", "\"temp_allow_until\":null",
                             "\"unfenced\":[]", "\"surfaces\":[]"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    auto back = State::from_value(json::parse(text));
    ASSERT_TRUE(back.ok()) << back.error();
    // Null has to come back as an empty optional, not as a default record that would look like a
    // real action or pending operation.
    EXPECT_FALSE(back->action.has_value());
    EXPECT_FALSE(back->pending.has_value());
    EXPECT_FALSE(back->temp_allow_until.has_value());
    EXPECT_EQ(back->to_text(), text);
}

TEST(StateRecord, SmallRecordTexts) {
    struct Case {
        std::string got;
        const char* want;
    };
    // A default Exit is written with kind "none" and nulls. In the last case a latency of 0 stays
    // 0, because only an empty optional is written as null.
    const Case cases[] = {
        {Exit{}.to_text(), R"({"kind":"none","name":null,"latency_ms":null,"route":null,"expires":null})"},
        {Surface{SurfaceId::Desktop, "Desktop app", std::nullopt, std::nullopt, false, false, false}.to_text(),
         R"({"id":"desktop","label":"Desktop app","score":null,"band":null,"available":false,"selected":false,"live":false})"},
        {Pending{LongOp::UpdateApply, "x", 100}.to_text(), R"({"op":"update.apply","text":"x","percent":100})"},
        {Daemon{false, std::nullopt, Platform::Linux}.to_text(),
         R"({"running":false,"version":null,"platform":"linux"})"},
        {Exit{ExitKind::Proxy, "p", 0, Route::Proxy, std::nullopt}.to_text(),
         R"({"kind":"proxy","name":"p","latency_ms":0,"route":"proxy","expires":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StateRecord, EqualSnapshotsCompareEqual) {
    State a = full_state();
    State b = full_state();
    EXPECT_EQ(a.to_text(), b.to_text());
    EXPECT_TRUE(a == b);
    b.exit.latency_ms = 43;
    EXPECT_FALSE(a == b);
    // Undoes the latency change, so the next difference is the surface's flag alone and shows that
    // list elements are compared too.
    b = a;
    b.surfaces[0].selected = false;
    EXPECT_FALSE(a == b);
}

TEST(StateRecord, EnumerationNames) {
    EXPECT_EQ(wire::from_name<ExitKind>("key"), ExitKind::Key);
    EXPECT_EQ(wire::from_name<ExitKind>("Key"), std::nullopt);
    EXPECT_EQ(wire::from_name<LongOp>("claude.relaunch"), LongOp::ClaudeRelaunch);
    // Names are not trimmed, so one trailing space is enough to be refused.
    EXPECT_EQ(wire::from_name<LongOp>("claude.relaunch "), std::nullopt);
    EXPECT_EQ(wire::from_name<SurfaceId>("remote"), SurfaceId::Remote);
    EXPECT_EQ(wire::from_name<SurfaceId>("web"), std::nullopt);
    EXPECT_EQ(wire::name_of(Route::TcpDirect), "tcp-direct");
    EXPECT_EQ(wire::name_of(Light::AllowedTemp), "allowed_temp");
    EXPECT_EQ(wire::name_of(EntryKind::Vscode), "vscode");
}

// Each case edits the full snapshot's value and says whether it still reads,
// and if not, which text the failure must contain.
TEST(StateRecord, ReaderRules) {
    struct Case {
        const char* what;
        std::function<void(json&)> edit;
        const char* fails_with;  // nullptr: reads
    };
    // Optional members may be missing or null, and unknown keys are skipped, but a required member
    // must be there with the right type. Numbers are not converted: 4.0 is refused as a latency
    // although it is whole, and 1 is refused as a flag. The limits are tried one step outside: 256
    // for a percent whose largest byte value is 255, and 4294967296 for a pid whose maximum is
    // 4294967295.
    const Case cases[] = {
        {"optional members missing", [](json& v) { v.erase("action"); v.erase("pending"); v.erase("temp_allow_until"); }, nullptr},
        {"optional members null", [](json& v) { v["action"] = nullptr; v["exit"]["route"] = nullptr; }, nullptr},
        {"unknown keys skipped", [](json& v) { v["future"] = {1, 2}; v["exit"]["extra"] = "x"; }, nullptr},
        {"exit with only kind", [](json& v) { v["exit"] = {{"kind", "none"}}; }, nullptr},
        {"surface score null", [](json& v) { v["surfaces"][0]["score"] = nullptr; }, nullptr},
        {"surfaces missing", [](json& v) { v.erase("surfaces"); }, "missing field `surfaces`"},
        {"exit kind missing", [](json& v) { v["exit"].erase("kind"); }, "missing field `kind`"},
        {"light capitalised", [](json& v) { v["light"] = "Protected"; }, "light"},
        {"exit kind capitalised", [](json& v) { v["exit"]["kind"] = "Key"; }, "kind"},
        {"required member null", [](json& v) { v["headline"] = nullptr; }, "headline"},
        {"number as text", [](json& v) { v["exit"]["latency_ms"] = "42"; }, "latency_ms"},
        {"number as flag", [](json& v) { v["evidence"]["probe_v4_ok"] = 1; }, "probe_v4_ok"},
        {"percent above a byte", [](json& v) { v["pending"]["percent"] = 256; }, "percent"},
        {"negative pid", [](json& v) { v["unfenced"][0]["pid"] = -1; }, "pid"},
        {"pid above 32 bits", [](json& v) { v["unfenced"][0]["pid"] = 4294967296ull; }, "pid"},
        {"fractional latency", [](json& v) { v["exit"]["latency_ms"] = 4.0; }, "latency_ms"},
        {"unknown action id", [](json& v) { v["action"]["id"] = "explode"; }, ""},
        {"list not an array", [](json& v) { v["unfenced"] = json::object(); }, "unfenced"},
        {"state not an object", [](json& v) { v = json::array(); }, "object"},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so one edit cannot affect the next.
        json v = full_state().to_value();
        c.edit(v);
        auto r = State::from_value(v);
        if (!c.fails_with) {
            EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error());
        } else {
            // Stops here if the read succeeded, as the next line needs an error to look at.
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_NE(r.error().find(c.fails_with), std::string::npos) << c.what << ": " << r.error();
        }
    }
}

// Process names and install paths come from the system and need not be valid
// UTF-8; writing and comparing such a snapshot must not throw. Bad bytes are
// written as U+FFFD, as the socket writes them.
TEST(StateRecord, InvalidUtf8IsReplacedNotThrown) {
    struct Case {
        const char* what;
        std::function<void(State&)> edit;
        const char* want;  // a part of the text
    };
    // The literals are split after the bad byte because a hex escape takes in all hex digits that
    // follow, and "de" would become part of it. In the last case two bytes of an unfinished
    // three-byte character become one U+FFFD, not two.
    const Case cases[] = {
        {"process name", [](State& s) { s.unfenced[0].name = "clau\xff" "de"; }, "\"name\":\"clau\xef\xbf\xbd" "de\""},
        {"install path", [](State& s) { s.claude.entries[0].path = "/Users/\xc3"; }, "\"path\":\"/Users/\xef\xbf\xbd\""},
        {"action label", [](State& s) { s.action->label = "\xe9\x87"; }, "\"label\":\"\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        State s = full_state();
        c.edit(s);
        std::string text;
        EXPECT_NO_THROW(text = s.to_text()) << c.what;
        EXPECT_NE(text.find(c.want), std::string::npos) << c.what << ": " << text;
        // Equality is run inside the no-throw check as well, so that bad bytes cannot make a
        // comparison fail where writing works.
        EXPECT_NO_THROW(EXPECT_TRUE(s == s)) << c.what;
        // Shows that the edit really changed the state and that equality notices it.
        EXPECT_FALSE(s == full_state()) << c.what;
    }
}
