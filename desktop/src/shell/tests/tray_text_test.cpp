/*
 * Checks the tray's words, countdown and image name by running tables of cases through the
 * functions of shell/tray_text.hpp. The cases are small JSON states, or plain seconds, and the
 * time-dependent calls are handed a moment built from kNow rather than reading a clock, so the
 * answers don't change with the day of the run. Broken fields stand beside good ones: a missing,
 * mistyped or unreadable value has to end in a fallback answer, not an exception.
 */
#include <gtest/gtest.h>

#include "shell/tray_text.hpp"

namespace vorlo::tray {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// 2026-03-01T12:00:00Z.
const TimePoint kNow = TimePoint(seconds(1772366400));

// The answer is the end time minus now, after the zone is applied: 20:01:30+08:00 is 12:01:30 UTC,
// 90 seconds past kNow. A past end stays negative (11:59:00 gives -60), while 0 also stands for a
// value that can't be read.
TEST(TrayText, SecondsLeft) {
    struct Case {
        // Held as json, not as a string, so that a number and null can go through the same table.
        json until;
        std::int64_t want;
    };
    const Case cases[] = {
        {"2026-03-01T12:01:30Z", 90},
        {"2026-03-01t12:01:30z", 90},
        {"2026-03-01 12:01:30Z", 90},
        {"2026-03-01T20:01:30+08:00", 90},
        {"2026-03-01T11:01:30-01:00", 90},
        {"2026-03-01T12:01:30.999Z", 90},  // the fraction is dropped
        {"2026-03-01T11:59:00Z", -60},
        {"2026-02-29T12:00:00Z", 0},  // no such day in 2026
        {"2026-03-01T12:01:30", 0},   // no zone
        {"2026-03-01T12:01:30.Z", 0},
        {"2026-03-01T12:01:30Z ", 0},
        {"garbage", 0},
        {"", 0},
        {42, 0},
        {nullptr, 0},
    };
    for (const auto& c : cases) {
        // nlohmann::json reads a list of pairs that each start with a string as an object, so the
        // double braces make a state with one member.
        EXPECT_EQ(seconds_left({{"temp_allow_until", c.until}}, kNow), c.want) << c.until;
    }
    EXPECT_EQ(seconds_left(json::object(), kNow), 0);
    // Indexing an array by name throws in nlohmann::json, so this holds the function to answering
    // 0 for a state that isn't an object.
    EXPECT_EQ(seconds_left(json::array(), kNow), 0);
    // A fraction of now is ignored as well.
    EXPECT_EQ(seconds_left({{"temp_allow_until", "2026-03-01T12:01:30Z"}}, kNow + std::chrono::milliseconds(900)),
              90);
}

TEST(TrayText, CountdownText) {
    // Minutes don't roll over into hours: 6000 seconds are 100:00, and 845 are 14 * 60 + 5, so
    // 14:05. Negative input, which seconds_left gives for a pause already over, stops at 00:00.
    const std::pair<std::int64_t, const char*> cases[] = {
        {845, "14:05"}, {90, "01:30"}, {6000, "100:00"}, {59, "00:59"}, {1, "00:01"}, {0, "00:00"}, {-30, "00:00"},
    };
    for (const auto& [secs, want] : cases) EXPECT_EQ(countdown_text(secs), want) << secs;
}

// The word is the window's: the headline the light's reason gave the state
// (an interrupted cleanup is at work, not a leak), the pause's countdown
// told from now, the light's own word only where no headline came.
TEST(TrayText, StatusWord) {
    struct Case {
        json state;
        const char* lang;
        const char* want;
    };
    // In the first case the headline says 14:00 but the end is 90 seconds after kNow, so 01:30 is
    // wanted. A blank or numeric headline counts as none. An unknown light shows as its key,
    // light.purple, which is what translate returns for a key in neither table; a light that isn't
    // a string reads like a missing one.
    const Case cases[] = {
        {{{"light", "allowed_temp"}, {"temp_allow_until", "2026-03-01T12:01:30Z"}, {"headline", "Isolation paused · 14:00"}},
         "en", "Isolation paused · 01:30"},
        {{{"light", "allowed_temp"}}, "en", "Isolation paused · 00:00"},
        {{{"light", "needs_look"}, {"headline", "Working"}}, "en", "Working"},
        {{{"light", "needs_look"}, {"headline", "处理中"}}, "zh-CN", "处理中"},
        {{{"light", "blocked"}, {"headline", "后台服务没响应"}}, "zh-CN", "后台服务没响应"},
        {{{"light", "needs_look"}, {"headline", " "}}, "en", "Leak"},
        {{{"light", "needs_look"}, {"headline", 4}}, "en", "Leak"},
        {{{"light", "protected"}}, "en", "Isolated"},
        {{{"light", "blocked"}}, "zh-CN", "已阻断"},
        {{{"light", "purple"}}, "en", "light.purple"},
        {{{"light", 3}}, "en", "Not isolated"},
        {json::object(), "en", "Not isolated"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_word(c.lang, c.state, kNow), c.want) << c.state;
}

// The image's state: the light, told apart where the window's words are:
// the silent service claims nothing, a light at work is not a leak.
TEST(TrayText, IconState) {
    const json silent_exit = {{"kind", "proxy"}, {"name", "Tokyo"}, {"condition", "service_silent"}};
    struct Case {
        json state;
        const char* want;
    };
    // Under needs_look the words of detail decide between working and needs_look, in Chinese as in
    // English, and a detail that isn't text leaves the light as it is. Under blocked only the
    // exit's condition service_silent changes the answer.
    const Case cases[] = {
        {{{"light", "blocked"}, {"exit", silent_exit}}, "silent"},
        {{{"light", "blocked"}, {"exit", {{"condition", "unreachable"}}}}, "blocked"},
        {{{"light", "blocked"}}, "blocked"},
        {{{"light", "needs_look"}, {"detail", "上次清理没做完，可以继续或撤销"}}, "working"},
        {{{"light", "needs_look"}, {"detail", "Reconnecting…"}}, "working"},
        {{{"light", "needs_look"}, {"detail", "Some site lookups went around the channel"}}, "needs_look"},
        {{{"light", "needs_look"}, {"detail", 7}}, "needs_look"},
        // An interrupted cleanup while off stays off.
        {{{"light", "off"}, {"detail", "The last clean didn't finish. Continue it or undo it."}}, "off"},
        {{{"light", "protected"}}, "protected"},
        {{{"light", "allowed_temp"}}, "allowed_temp"},
        {json::object(), "off"},
    };
    for (const auto& c : cases) EXPECT_EQ(icon_state(c.state), c.want) << c.state;
}

TEST(TrayText, ExitLineAndTooltip) {
    struct Case {
        json exit;
        const char* line;
        const char* tip;
    };
    // The latency never reaches either text, whole or fractional. A name is shown when kind is
    // absent, but not when kind is "none" or the name isn't a string; the tooltip then drops its
    // channel part.
    const Case cases[] = {
        {{{"kind", "key"}, {"name", "Tokyo"}, {"latency_ms", 42}}, "Channel: Tokyo", "Vorlo: Isolated, channel Tokyo"},
        {{{"kind", "key"}, {"name", "Tokyo"}, {"latency_ms", 4.5}}, "Channel: Tokyo",
         "Vorlo: Isolated, channel Tokyo"},
        {{{"kind", "key"}, {"name", 7}}, "Channel: not set", "Vorlo: Isolated"},
        {{{"kind", "none"}, {"name", "x"}}, "Channel: not set", "Vorlo: Isolated"},
        {{{"name", "Osaka"}}, "Channel: Osaka", "Vorlo: Isolated, channel Osaka"},
        {nullptr, "Channel: not set", "Vorlo: Isolated"},
    };
    for (const auto& c : cases) {
        // The nullptr case puts an exit member holding null into the state, which must read like
        // no exit at all.
        json state = {{"light", "protected"}, {"exit", c.exit}};
        EXPECT_EQ(exit_line("en", state), c.line) << c.exit;
        EXPECT_EQ(tooltip("en", state, kNow), c.tip) << c.exit;
    }
    EXPECT_EQ(exit_line("zh-CN", {{"exit", {{"kind", "none"}}}}), "通道：还没设置");
}

}  // namespace
}  // namespace vorlo::tray
