/*
 * Fixes the numbers and wording that surface::score and surface::summaries produce for three ways
 * of using Claude on three platforms. A score is built from base points in five dimensions,
 * lowered by facts in SurfaceInput, then summed and put in a band; the same facts add notes and
 * advice to the reasons. Corrections and notes count only while isolation is active, so tests
 * start from active() and switch on the facts they need. Reasons, advice and JSON are compared
 * word for word in English or Chinese, so a change of wording has to be made here too.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/surface.hpp"

using namespace vorlo;

namespace {

// The starting point for tests of corrections: isolation is on and the other facts keep their
// defaults, which cost no points. A default SurfaceInput has isolation off, and then corrections
// have no effect.
SurfaceInput active() {
    SurfaceInput in;
    in.isolation_active = true;
    return in;
}

// Keeps the order of the dimensions, so comparing with a list checks the order as well as the
// values.
std::vector<int> points(const SurfaceDetails& d) {
    std::vector<int> out;
    for (const auto& x : d.dimensions) out.push_back(x.points);
    return out;
}

// Uses the enum value as an index, so the dimensions must be listed in enum order. at() throws
// when the list is empty, as it is for the desktop app on Linux. The reference points into d and
// is valid only as long as d is.
const DimensionScore& dim(const SurfaceDetails& d, DimensionId id) { return d.dimensions.at(static_cast<size_t>(id)); }

// The standing reason for the terminal's fence dimension. Notes and the "Once isolated" prefix are
// put in front of it, so the tests build their expected text from this one copy.
const std::string kTerminalFenceEn = "Claude in the terminal and every program it starts can only go out through the channel";

}  // namespace

// The table of scores when no correction applies.
TEST(SurfaceScore, BasePointsByPlatform) {
    struct Case {
        SurfaceId id;
        Platform platform;
        std::vector<int> pts;
        int total;
        Band band;
    };
    // Totals are plain sums: 20 + 14 + 18 + 20 + 18 = 90. Windows lowers only the first and third
    // dimensions; for the terminal 20 becomes 12 and 18 becomes 10, which gives 74. Linux matches
    // macOS for terminal and remote, and has no desktop row because that pair is not scored.
    const Case cases[] = {
        {SurfaceId::Terminal, Platform::Macos, {20, 14, 18, 20, 18}, 90, Band::High},
        {SurfaceId::Terminal, Platform::Linux, {20, 14, 18, 20, 18}, 90, Band::High},
        {SurfaceId::Terminal, Platform::Windows, {12, 14, 10, 20, 18}, 74, Band::Medium},
        {SurfaceId::Remote, Platform::Macos, {20, 14, 16, 12, 18}, 80, Band::Medium},
        {SurfaceId::Remote, Platform::Linux, {20, 14, 16, 12, 18}, 80, Band::Medium},
        {SurfaceId::Remote, Platform::Windows, {12, 14, 8, 12, 18}, 64, Band::Low},
        {SurfaceId::Desktop, Platform::Macos, {12, 10, 8, 16, 14}, 60, Band::Low},
        {SurfaceId::Desktop, Platform::Windows, {10, 10, 6, 16, 14}, 56, Band::Low},
    };
    for (const auto& c : cases) {
        auto d = surface::score(c.id, c.platform, active(), Language::En);
        EXPECT_EQ(points(d), c.pts);
        EXPECT_EQ(d.score, c.total);
        EXPECT_EQ(d.band, c.band);
        EXPECT_TRUE(d.live);
        for (const auto& x : d.dimensions) EXPECT_EQ(x.max, 20);
    }
}

// A pair that cannot be used still gets its label and basis, but no score, band or dimensions.
TEST(SurfaceScore, DesktopOnLinuxIsNotScored) {
    auto d = surface::score(SurfaceId::Desktop, Platform::Linux, active(), Language::ZhCn);
    EXPECT_EQ(d.label, "桌面 App");
    EXPECT_FALSE(d.score.has_value());
    EXPECT_FALSE(d.band.has_value());
    EXPECT_TRUE(d.dimensions.empty());
    EXPECT_EQ(d.basis, "按五个维度各 20 分计算，依据本机此刻的证据；选择用法不改变隔离。");
    // The missing values must be written as null, not left out or shown as 0, and the members must
    // come in this order. "live" stays true, since it follows isolation and not whether there is a
    // score.
    EXPECT_EQ(d.to_text(),
              R"({"id":"desktop","label":"桌面 App","score":null,"band":null,"live":true,"dimensions":[],"basis":"按五个维度各 20 分计算，依据本机此刻的证据；选择用法不改变隔离。"})");
}

// Shows what one fact, or a pair of them, takes off the base points, and which surfaces ignore it.
TEST(SurfaceScore, Corrections) {
    struct Case {
        const char* what;
        SurfaceId id;
        Platform platform;
        std::function<void(SurfaceInput&)> set;
        std::vector<int> pts;
        int total;
    };
    // A process outside isolation halves the first dimension: 20 to 10 for the terminal, 10 to 5
    // for the desktop app on Windows. Remote listens to the terminal's fact, not the desktop's. A
    // desktop policy known to be off sets 4, even together with an unfenced process, while an
    // unknown policy costs nothing. Skipped confirmations cost remote 6 points, but only while
    // remote control is running. Readable credentials cost 4 and loose ones 6, and the two add up:
    // 14 - 10 = 4, and on the desktop 10 - 10 = 0.
    const Case cases[] = {
        {"terminal unfenced", SurfaceId::Terminal, Platform::Macos, [](SurfaceInput& i) { i.unfenced_terminal = true; },
         {10, 14, 18, 20, 18}, 80},
        {"desktop process does not count for terminal", SurfaceId::Terminal, Platform::Macos,
         [](SurfaceInput& i) { i.unfenced_desktop = true; }, {20, 14, 18, 20, 18}, 90},
        {"remote unfenced via terminal fact", SurfaceId::Remote, Platform::Windows,
         [](SurfaceInput& i) { i.unfenced_terminal = true; }, {6, 14, 8, 12, 18}, 58},
        {"desktop unfenced halves rounding down", SurfaceId::Desktop, Platform::Windows,
         [](SurfaceInput& i) { i.unfenced_desktop = true; }, {5, 10, 6, 16, 14}, 51},
        {"desktop unfenced and policy off", SurfaceId::Desktop, Platform::Macos,
         [](SurfaceInput& i) { i.unfenced_desktop = true; i.desktop_policy_in_effect = false; }, {4, 10, 8, 16, 14}, 52},
        {"desktop policy in effect", SurfaceId::Desktop, Platform::Macos,
         [](SurfaceInput& i) { i.desktop_policy_in_effect = true; }, {12, 10, 8, 16, 14}, 60},
        {"desktop policy absent", SurfaceId::Desktop, Platform::Macos,
         [](SurfaceInput& i) { i.desktop_policy_in_effect.reset(); }, {12, 10, 8, 16, 14}, 60},
        {"policy fact ignored off desktop", SurfaceId::Terminal, Platform::Macos,
         [](SurfaceInput& i) { i.desktop_policy_in_effect = false; }, {20, 14, 18, 20, 18}, 90},
        {"remote skips with agent", SurfaceId::Remote, Platform::Macos,
         [](SurfaceInput& i) { i.remote_skips_confirmations = true; i.remote_control_running = true; },
         {20, 14, 16, 6, 18}, 74},
        {"remote skips without agent", SurfaceId::Remote, Platform::Macos,
         [](SurfaceInput& i) { i.remote_skips_confirmations = true; }, {20, 14, 16, 12, 18}, 80},
        {"terminal ignores remote facts", SurfaceId::Terminal, Platform::Macos,
         [](SurfaceInput& i) { i.remote_skips_confirmations = true; i.remote_control_running = true; },
         {20, 14, 18, 20, 18}, 90},
        {"credentials readable", SurfaceId::Terminal, Platform::Macos,
         [](SurfaceInput& i) { i.credentials_readable = true; }, {20, 10, 18, 20, 18}, 86},
        {"credentials loose", SurfaceId::Terminal, Platform::Macos, [](SurfaceInput& i) { i.credentials_loose = true; },
         {20, 8, 18, 20, 18}, 84},
        {"both credential facts", SurfaceId::Terminal, Platform::Macos,
         [](SurfaceInput& i) { i.credentials_readable = true; i.credentials_loose = true; }, {20, 4, 18, 20, 18}, 80},
        {"both credential facts on desktop floor at zero", SurfaceId::Desktop, Platform::Macos,
         [](SurfaceInput& i) { i.credentials_readable = true; i.credentials_loose = true; }, {12, 0, 8, 16, 14}, 50},
    };
    for (const auto& c : cases) {
        SurfaceInput in = active();
        c.set(in);
        auto d = surface::score(c.id, c.platform, in, Language::En);
        EXPECT_EQ(points(d), c.pts) << c.what;
        EXPECT_EQ(d.score, c.total) << c.what;

        // Without isolation in force no correction applies.
        in.isolation_active = false;
        auto off = surface::score(c.id, c.platform, in, Language::En);
        // The reference is a default input with no facts set. Equal totals mean the facts in this
        // row were ignored, though they are still set in the input.
        EXPECT_EQ(off.score, surface::score(c.id, c.platform, SurfaceInput{}, Language::En).score) << c.what;
        EXPECT_FALSE(off.live);
    }
}

// Uses credential corrections to land close to the band limits, which the base scores do not
// reach.
TEST(SurfaceScore, BandEdges) {
    struct Case {
        const char* what;
        SurfaceId id;
        Platform platform;
        std::function<void(SurfaceInput&)> set;
        int total;
        Band band;
    };
    // The terminal starts at 90 on macOS: 90 - 4 = 86 is high and 90 - 6 = 84 is medium. On
    // Windows it starts at 74: 74 - 4 = 70 is medium and 74 - 6 = 68 is low. The limits therefore
    // lie above 84 and above 68.
    const Case cases[] = {
        {"86", SurfaceId::Terminal, Platform::Macos, [](SurfaceInput& i) { i.credentials_readable = true; }, 86, Band::High},
        {"84", SurfaceId::Terminal, Platform::Macos, [](SurfaceInput& i) { i.credentials_loose = true; }, 84, Band::Medium},
        {"70", SurfaceId::Terminal, Platform::Windows, [](SurfaceInput& i) { i.credentials_readable = true; }, 70,
         Band::Medium},
        {"68", SurfaceId::Terminal, Platform::Windows, [](SurfaceInput& i) { i.credentials_loose = true; }, 68, Band::Low},
    };
    for (const auto& c : cases) {
        SurfaceInput in = active();
        c.set(in);
        auto d = surface::score(c.id, c.platform, in, Language::En);
        EXPECT_EQ(d.score, c.total) << c.what;
        EXPECT_EQ(d.band, c.band) << c.what;
    }
}

// Checks how a note is joined to the standing reason, and which advice wins when more than one
// could apply.
TEST(SurfaceScore, NotesAndAdvice) {
    SurfaceInput in = active();
    in.unfenced_terminal = true;
    auto d = surface::score(SurfaceId::Terminal, Platform::Macos, in, Language::En);
    // The note comes first and the standing reason follows unchanged, so the reader sees the
    // present problem before the general statement.
    EXPECT_EQ(dim(d, DimensionId::Fence).reason,
              "A Claude process is running outside isolation right now. " + kTerminalFenceEn);
    EXPECT_EQ(dim(d, DimensionId::Fence).improve, "Reopen Claude once");
    // The halved fence brings 90 down to 80, which moves the terminal from high to medium.
    EXPECT_EQ(d.band, Band::Medium);
    // A fact touches only its own dimension; the credentials get no advice from a fence problem.
    EXPECT_FALSE(dim(d, DimensionId::Credentials).improve.has_value());

    // The same facts in Chinese. The parts are joined with a full-width semicolon here, where
    // English ends the note with a full stop and a space.
    auto zh = surface::score(SurfaceId::Terminal, Platform::Macos, in, Language::ZhCn);
    EXPECT_EQ(dim(zh, DimensionId::Fence).reason,
              "此刻有 Claude 在隔离外运行；终端里的 Claude 和它启动的每个程序都被强制只走隔离通道");
    EXPECT_EQ(dim(zh, DimensionId::Fence).improve, "重开一次 Claude");
    EXPECT_EQ(dim(zh, DimensionId::Fence).label, "流量隔离");

    // The desktop-setting correction replaces the unfenced note and advice.
    in = active();
    in.unfenced_desktop = true;
    in.desktop_policy_in_effect = false;
    d = surface::score(SurfaceId::Desktop, Platform::Macos, in, Language::En);
    EXPECT_EQ(dim(d, DimensionId::Fence).reason,
              "The Desktop app's channel setting isn't in effect. The Desktop app is isolated, but its Cowork virtual "
              "machine, browser extension and cloud runs don't use the channel");
    EXPECT_EQ(dim(d, DimensionId::Fence).improve, "Run the check-up and fix the Desktop app's setting");
    // The components keep their standing advice, so only the advice on the fence was replaced.
    EXPECT_EQ(dim(d, DimensionId::Components).improve, "Work in the terminal day to day; use the Desktop app only to read");

    // Loose permissions replace the readable note; only the loose advice shows.
    in = active();
    in.credentials_readable = in.credentials_loose = true;
    d = surface::score(SurfaceId::Terminal, Platform::Macos, in, Language::ZhCn);
    EXPECT_EQ(dim(d, DimensionId::Credentials).reason,
              "登录信息文件权限过宽；隔离通道密钥只有系统能读；登录信息由规则挡住 Claude 的读取，但同一用户的其他程序仍可读");
    EXPECT_EQ(dim(d, DimensionId::Credentials).improve, "运行「检测」并修复登录信息文件权限");
    in.credentials_loose = false;
    d = surface::score(SurfaceId::Terminal, Platform::Macos, in, Language::En);
    // rfind with position 0 can match only at the start, so this tests that the reason begins with
    // the note and leaves the rest of the text open.
    EXPECT_EQ(dim(d, DimensionId::Credentials).reason.rfind("Sign-in details are readable by any program of the same user. ", 0), 0u);
    // Readable credentials add a note but no advice, unlike loose permissions, which bring advice
    // on how to repair them.
    EXPECT_FALSE(dim(d, DimensionId::Credentials).improve.has_value());

    // The remote-skip note keeps the standard remote advice.
    in = active();
    in.remote_control_running = in.remote_skips_confirmations = true;
    d = surface::score(SurfaceId::Remote, Platform::Macos, in, Language::En);
    EXPECT_EQ(dim(d, DimensionId::RemoteReach).reason,
              "Remote sessions currently skip every confirmation. Remote control exists to drive this computer from the "
              "web; a thief with your account can too");
    EXPECT_EQ(dim(d, DimensionId::RemoteReach).improve,
              "Turn remote control off when not in use; keep the default permission mode so suspicious actions ask first");

    // Windows platform advice on terminal and remote, fence and components only.
    d = surface::score(SurfaceId::Remote, Platform::Windows, active(), Language::En);
    EXPECT_EQ(dim(d, DimensionId::Fence).improve, "Windows sets this limit; on a Mac or Linux it scores full points");
    EXPECT_EQ(dim(d, DimensionId::Components).improve, "Windows sets this limit; on a Mac or Linux it scores full points");
    EXPECT_FALSE(dim(d, DimensionId::LoginUpdate).improve.has_value());
    // On macOS with nothing wrong the terminal has no advice in any dimension, so the advice seen
    // above comes from a fact, the surface or the platform.
    d = surface::score(SurfaceId::Terminal, Platform::Macos, active(), Language::En);
    for (const auto& x : d.dimensions) EXPECT_FALSE(x.improve.has_value());
}

// With isolation off, the result describes what would hold once it is on. The present faults are
// left out of the text as well as the points.
TEST(SurfaceScore, NotIsolatedPrefixesEveryReason) {
    SurfaceInput in;  // every fact true, isolation not in force
    in.unfenced_terminal = in.unfenced_desktop = in.remote_skips_confirmations = true;
    in.credentials_readable = in.credentials_loose = in.remote_control_running = true;
    in.desktop_policy_in_effect = false;
    for (Language lang : {Language::En, Language::ZhCn}) {
        const std::string prefix = lang == Language::En ? "Once isolated: " : "隔离后：";
        for (SurfaceId id : {SurfaceId::Terminal, SurfaceId::Remote, SurfaceId::Desktop}) {
            auto d = surface::score(id, Platform::Macos, in, lang);
            // The reference for the comparison: same surface and language, isolation on, no
            // faults. Its reasons carry no notes, so adding the prefix must give the other text
            // exactly.
            auto plain = surface::score(id, Platform::Macos, active(), lang);
            // Stops the test before the loop indexes both lists, which would read past the end if
            // a dimension were missing.
            ASSERT_EQ(d.dimensions.size(), 5u);
            for (size_t i = 0; i < 5; ++i) {
                // No note, only the prefix; the standard advice still shows.
                EXPECT_EQ(d.dimensions[i].reason, prefix + plain.dimensions[i].reason);
                EXPECT_EQ(d.dimensions[i].improve, plain.dimensions[i].improve);
            }
        }
    }
    // The loop compares two results of the same function. This line compares with fixed text, so
    // an error common to both results would still be noticed.
    auto d = surface::score(SurfaceId::Terminal, Platform::Macos, in, Language::En);
    EXPECT_EQ(dim(d, DimensionId::Fence).reason, "Once isolated: " + kTerminalFenceEn);
    d = surface::score(SurfaceId::Desktop, Platform::Macos, in, Language::En);
    // The policy is off in this input, yet the standing advice appears and not the one about
    // fixing the app's setting.
    EXPECT_EQ(dim(d, DimensionId::Fence).improve, "Work in the terminal day to day; use the Desktop app only to read");
}

// Covers the short rows used to list the three surfaces side by side.
TEST(SurfaceSummaries, OrderSelectionAndAvailability) {
    // The order stays terminal, remote, desktop whatever is selected. Selection does not depend on
    // availability either: the desktop app is marked selected on Linux, although it has no score
    // there and "available" is false.
    auto s = surface::summaries(Platform::Linux, active(), SurfaceId::Desktop, Language::En);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].to_text(),
              R"({"id":"terminal","label":"Terminal","score":90,"band":"high","available":true,"selected":false,"live":true})");
    EXPECT_EQ(s[1].to_text(),
              R"({"id":"remote","label":"Web + terminal","score":80,"band":"medium","available":true,"selected":false,"live":true})");
    EXPECT_EQ(s[2].to_text(),
              R"({"id":"desktop","label":"Desktop app","score":null,"band":null,"available":false,"selected":true,"live":true})");

    // Isolation is off here, and the scores are still filled in; only "live" tells that they
    // describe a state not yet in force.
    s = surface::summaries(Platform::Macos, SurfaceInput{}, SurfaceId::Terminal, Language::ZhCn);
    EXPECT_EQ(s[0].label, "终端");
    EXPECT_EQ(s[1].label, "网页 + 终端");
    EXPECT_EQ(s[2].score, 60);
    EXPECT_EQ(s[2].band, Band::Low);
    // Adds the flags as 0 or 1. A sum of 1, together with the check on the first row, shows that
    // no other row is marked.
    int selected = 0;
    for (const auto& x : s) {
        selected += x.selected;
        EXPECT_FALSE(x.live);
        EXPECT_TRUE(x.available);
    }
    EXPECT_EQ(selected, 1);
    EXPECT_TRUE(s[0].selected);
}
