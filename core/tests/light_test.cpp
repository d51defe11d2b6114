/*
 * Checks the rules that turn a LightInput into a Verdict: a light, a reason, a headline, a detail
 * and maybe a suggested action. evaluate tries its rules in a fixed order and the first that
 * applies wins, while render only words a light and reason it is handed, so texts can be checked
 * without satisfying the rules. with_update, blocked_by, reason_of and working start from a light,
 * a reason or a rendered text, and are compared with what evaluate or render gives. The rule cases
 * start from healthy() and change a few fields.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/light.hpp"

using namespace vorlo;

namespace {

// Protection on, everything healthy.
LightInput healthy() {
    // A test of a late rule needs the earlier ones to pass, so a new field that a rule reads needs
    // its all-clear value here. The time is fixed, which makes windows and reconnects plain
    // offsets from it. lang stays at its default, which LightApply expects to be Chinese.
    LightInput in;
    in.now = 1'700'000'000;
    in.evidence = Evidence{true, true, true, true, true};
    in.protect_on = true;
    in.daemon_up = true;
    in.claude_found = true;
    in.exit_set = true;
    return in;
}

struct Expect {
    Light light;
    LightReason reason;
    const char* headline_zh;
    const char* headline_en;
    const char* detail_zh;
    const char* detail_en;
    std::optional<ActionId> action;
};

void check(const LightInput& base, const Expect& e, const std::string& name) {
    // Both languages run on a copy of base with only lang changed, so the light, reason and action
    // must come out the same while the texts follow the language.
    for (Language lang : {Language::ZhCn, Language::En}) {
        const bool en = lang == Language::En;
        LightInput in = base;
        in.lang = lang;
        Verdict v = light::evaluate(in);
        EXPECT_EQ(v.light, e.light) << name;
        EXPECT_EQ(v.reason, e.reason) << name;
        EXPECT_EQ(v.headline, en ? e.headline_en : e.headline_zh) << name;
        EXPECT_EQ(v.detail, en ? e.detail_en : e.detail_zh) << name;
        // Presence is compared first, so a missing or unwanted action fails here and neither
        // optional is read while empty. Only the id is compared; the button labels are checked in
        // ActionOfEveryReason.
        EXPECT_EQ(v.action.has_value(), e.action.has_value()) << name;
        if (v.action && e.action) {
            EXPECT_EQ(v.action->id, *e.action) << name;
        }
    }
}

}  // namespace

// Each case breaks the rule it names while the earlier rules still pass, in
// the order the rules are tried.
TEST(LightEvaluate, RulesInOrder) {
    using L = Light;
    using R = LightReason;
    using A = ActionId;
    // set breaks a healthy input. Where it also sets a field of a later rule, the case proves the
    // order: swap the two rules and the case gets the later rule's reason.
    struct Case {
        const char* name;
        std::function<void(LightInput&)> set;
        Expect want;
    };
    const Case cases[] = {
        {"temp allow beats everything",
         [](LightInput& i) {
             // 125 seconds left read as 02:05. The missing permission and the silent daemon are
             // set to show that an open window is reported ahead of both.
             i.temp_allow_until = i.now + 125;
             i.permission_missing = true;
             i.daemon_up = false;
         },
         {L::AllowedTemp, R::TempAllow, "解除隔离 · 02:05", "Isolation paused · 02:05", "暂时直接上网，到时自动隔离",
          "Direct for now; isolation resumes automatically", A::ResumeProtect}},
        {"permission missing beats protection off",
         [](LightInput& i) {
             i.permission_missing = true;
             i.protect_on = false;
         },
         {L::Off, R::NoPermission, "未隔离", "Not isolated", "没拿到系统权限，还未隔离", "No system permission yet, not isolated",
          A::Retry}},
        {"off with an unfinished clean",
         [](LightInput& i) {
             i.protect_on = false;
             i.clean_interrupted = true;
             i.key_problem = ErrorCode::KeyExpired;
         },
         {L::Off, R::CleanInterrupted, "未隔离", "Not isolated", "上次清理没做完，可以继续或撤销",
          "The last clean didn't finish. Continue it or undo it.", A::ResumeClean}},
        {"off with a key problem",
         [](LightInput& i) {
             // A bad key comes before a missing Claude. The detail is a shared opening plus an
             // ending chosen by the error code.
             i.protect_on = false;
             i.key_problem = ErrorCode::KeyRevoked;
             i.claude_found = false;
         },
         {L::Off, R::KeyUnusable, "未隔离", "Not isolated", "密钥文件不可用：服务商已停用它",
          "This key file can't be used: your provider has revoked it", A::ChangeExit}},
        {"off without Claude",
         [](LightInput& i) {
             i.protect_on = false;
             i.claude_found = false;
         },
         {L::Off, R::ClaudeMissing, "未隔离", "Not isolated", "还没发现 Claude，装好后会自动纳入",
          "Claude isn't installed yet. It will be included automatically.", std::nullopt}},
        {"off with an exit", [](LightInput& i) { i.protect_on = false; },
         {L::Off, R::Direct, "未隔离", "Not isolated", "Claude 未隔离，正直接上网", "Claude is not isolated and connects directly",
          std::nullopt}},
        {"off with Claude opened before it",
         [](LightInput& i) {
             // One Claude opened earlier turns Direct into DirectReopen. The light and headline
             // stay as they are and there is still no action; only the detail asks for a
             // reopening.
             i.protect_on = false;
             i.opened_before_off = 1;
         },
         {L::Off, R::DirectReopen, "未隔离", "Not isolated", "Claude 直接上网，关隔离前打开的要重开一次",
          "Claude connects directly; one opened before isolation went off must be reopened",
          std::nullopt}},
        {"off without an exit",
         [](LightInput& i) {
             i.protect_on = false;
             i.exit_set = false;
         },
         {L::Off, R::NoExit, "未隔离", "Not isolated", "先选专用通道，再开始隔离", "Pick a channel, then start isolation",
          A::ChangeExit}},
        {"daemon down",
         [](LightInput& i) {
             // With protection on, a silent daemon is reported even though no Claude was found,
             // because the state of the firewall can't be confirmed without it.
             i.daemon_up = false;
             i.claude_found = false;
         },
         {L::Blocked, R::ServiceSilent, "后台服务没响应", "Service not answering", "后台服务没有响应，无法确认防火墙现在的状态",
          "The background service isn't answering, so the firewall can't be checked", A::Repair}},
        {"daemon down with a window it last knew",
         [](LightInput& i) {
             // The last known window end only changes the detail, which must warn that direct
             // access may still be open until 14:05. Reason, headline and action stay those of the
             // plain daemon-down case.
             i.daemon_up = false;
             i.known_window_end = "14:05";
         },
         {L::Blocked, R::ServiceSilent, "后台服务没响应", "Service not answering",
          "无法确认防火墙状态，直接上网窗口开到 14:05，可能仍开着",
          "The firewall can't be checked; a direct-access window until 14:05 may still be open",
          A::Repair}},
        {"on but no Claude",
         [](LightInput& i) {
             // A missing Claude wins over missing rules, so the light is Off rather than Blocked
             // although protection is on.
             i.claude_found = false;
             i.evidence.rules_present = false;
         },
         {L::Off, R::ClaudeMissing, "未隔离", "Not isolated", "还没发现 Claude，装好后会自动纳入",
          "Claude isn't installed yet. It will be included automatically.", std::nullopt}},
        {"no rules",
         [](LightInput& i) {
             i.evidence.rules_present = false;
             i.offline = true;
         },
         {L::Blocked, R::NotRunning, "已阻断", "Blocked", "隔离未在运行", "Isolation isn't running", A::Repair}},
        {"offline",
         [](LightInput& i) {
             i.offline = true;
             i.switching_exit = true;
         },
         {L::Blocked, R::Offline, "已阻断", "Blocked", "你的电脑没联网，不是通道的问题",
          "Your computer is offline — it's not the channel", A::Retry}},
        {"switching",
         [](LightInput& i) {
             i.switching_exit = true;
             i.reconnecting_since = i.now;
         },
         {L::NeedsLook, R::Switching, "处理中", "Working", "正在切换隔离通道（等你这句说完）",
          "Switching channel (after the current reply finishes)", std::nullopt}},
        {"reconnecting",
         [](LightInput& i) {
             // Nine seconds in, the reconnect still hides the unreachable exit. The limit is
             // exclusive: at 10 seconds, two cases down, the same exit is Blocked. A start time
             // after now counts as reconnecting too, so a clock set back doesn't end the grace
             // period early.
             i.reconnecting_since = i.now - 9;
             i.exit_condition = ExitCondition::Unreachable;
         },
         {L::NeedsLook, R::Reconnecting, "处理中", "Working", "正在重新连接…", "Reconnecting…", std::nullopt}},
        {"reconnect starting in the future",
         [](LightInput& i) { i.reconnecting_since = i.now + 100; },
         {L::NeedsLook, R::Reconnecting, "处理中", "Working", "正在重新连接…", "Reconnecting…", std::nullopt}},
        {"reconnecting for 10 s is over",
         [](LightInput& i) {
             i.reconnecting_since = i.now - 10;
             i.exit_condition = ExitCondition::Unreachable;
         },
         {L::Blocked, R::Unreachable, "已阻断", "Blocked", "连不上隔离通道", "Can't reach the channel", A::ChangeExit}},
        {"auth rejected",
         [](LightInput& i) {
             i.exit_condition = ExitCondition::AuthRejected;
             i.unfenced = 3;
         },
         {L::Blocked, R::AuthRejected, "已阻断", "Blocked", "隔离通道拒绝了账号密码",
          "The channel rejected the username or password", A::ChangeExit}},
        {"unstable", [](LightInput& i) { i.exit_condition = ExitCondition::Unstable; },
         {L::Blocked, R::ChannelUnstable, "已阻断", "Blocked", "通道不稳定，Claude 已断开连接",
          "Channel unstable; Claude is disconnected", A::Reconnect}},
        {"session over", [](LightInput& i) { i.exit_condition = ExitCondition::SessionOver; },
         {L::Blocked, R::SessionOver, "已阻断", "Blocked", "本次隔离到时，Claude 已断开连接",
          "This session's time is up; Claude is disconnected", A::ResumeProtect}},
        {"probe failed", [](LightInput& i) { i.evidence.probe_v4_ok = false; },
         {L::Blocked, R::ChannelDown, "已阻断", "Blocked", "通道中断，Claude 已断开连接", "Channel down; Claude is disconnected",
          A::Reconnect}},
        {"broker unhealthy", [](LightInput& i) { i.evidence.broker_healthy = false; },
         {L::Blocked, R::ChannelDown, "已阻断", "Blocked", "通道中断，Claude 已断开连接", "Channel down; Claude is disconnected",
          A::Reconnect}},
        {"session over stops the engine on purpose",
         [](LightInput& i) {
             // Ending the session stops the engine, so an unhealthy broker is expected here.
             // SessionOver must come before the engine rules, or a finished session would read as
             // port 21080 being taken.
             i.exit_condition = ExitCondition::SessionOver;
             i.evidence.broker_healthy = false;
             i.engine_restarting = true;
             i.port_held = 21080;
         },
         {L::Blocked, R::SessionOver, "已阻断", "Blocked", "本次隔离到时，Claude 已断开连接",
          "This session's time is up; Claude is disconnected", A::ResumeProtect}},
        {"engine port held by another program",
         [](LightInput& i) {
             // A held port explains why the engine can't start, so it comes before both the
             // restart and the Unreachable exit. SessionOver, in the case above, still outranks
             // it.
             i.evidence.broker_healthy = false;
             i.port_held = 21080;
             i.engine_restarting = true;
             i.exit_condition = ExitCondition::Unreachable;
         },
         {L::Blocked, R::PortHeld, "已阻断", "Blocked", "本机端口 21080 被别的程序占用，隔离引擎起不来",
          "Local port 21080 is taken by another program, so the engine can't start", A::Reconnect}},
        {"engine restarting",
         [](LightInput& i) {
             // A failed probe is to be expected while the engine is down, so the restart is named
             // instead of a broken channel, and no action is offered meanwhile.
             i.evidence.broker_healthy = false;
             i.evidence.probe_v4_ok = false;
             i.engine_restarting = true;
         },
         {L::Blocked, R::EngineRestarting, "已阻断", "Blocked", "隔离引擎正在重启，Claude 暂时断开",
          "The isolation engine is restarting; Claude is disconnected for now", std::nullopt}},
        {"an engine that runs is not blamed",
         [](LightInput& i) {
             // The port and restart fields count only while the broker is unhealthy. Here it runs,
             // so port 21080 is ignored and the failed probe gives ChannelDown.
             i.evidence.probe_v4_ok = false;
             i.port_held = 21080;
             i.engine_restarting = true;
         },
         {L::Blocked, R::ChannelDown, "已阻断", "Blocked", "通道中断，Claude 已断开连接", "Channel down; Claude is disconnected",
          A::Reconnect}},
        {"unfenced processes",
         [](LightInput& i) {
             i.unfenced = 2;
             i.clean_interrupted = true;
         },
         {L::NeedsLook, R::Unfenced, "有泄露", "Leak", "有 Claude 在隔离外上网，重开一次",
          "A Claude runs outside isolation; reopen it once", A::RelaunchClaude}},
        {"unidentified processes", [](LightInput& i) { i.evidence.all_pids_identified = false; },
         {L::NeedsLook, R::Unfenced, "有泄露", "Leak", "有 Claude 在隔离外上网，重开一次",
          "A Claude runs outside isolation; reopen it once", A::RelaunchClaude}},
        {"an editor starting Claude its own way",
         [](LightInput& i) {
             // Reopening Claude wouldn't change the editor's own setting, so this leak offers View
             // instead of RelaunchClaude. It comes before an unfinished clean.
             i.editors_unfenced = 1;
             i.clean_interrupted = true;
         },
         {L::NeedsLook, R::EditorUnfenced, "有泄露", "Leak", "有编辑器自己的设置让 Claude 绕开了隔离",
          "An editor's own setting starts Claude outside isolation", A::View}},
        {"clean interrupted while on",
         [](LightInput& i) {
             // The same reason as with protection off, but with protection on the light is
             // NeedsLook and the headline reads "Working". It comes before the interfering app,
             // whose headline would be "Leak".
             i.clean_interrupted = true;
             i.coexistence_conflict = true;
         },
         {L::NeedsLook, R::CleanInterrupted, "处理中", "Working", "上次清理没做完，可以继续或撤销",
          "The last clean didn't finish. Continue it or undo it.", A::ResumeClean}},
        {"coexistence",
         [](LightInput& i) {
             // Another app's interference comes before a DNS leak, and in the next case a DNS leak
             // comes before a failed IPv6 probe. Both offer View under the "Leak" headline.
             i.coexistence_conflict = true;
             i.dns_leak = true;
         },
         {L::NeedsLook, R::Coexistence, "有泄露", "Leak", "另一个网络软件可能干扰隔离通道",
          "Another network app may interfere with the channel", A::View}},
        {"dns leak",
         [](LightInput& i) {
             i.dns_leak = true;
             i.evidence.probe_v6_ok_or_disabled = false;
         },
         {L::NeedsLook, R::DnsLeak, "有泄露", "Leak", "有网址查询绕过了隔离通道", "Some site lookups went around the channel",
          A::View}},
        {"ipv6 probe",
         [](LightInput& i) {
             // An IPv6 failure has no text or action of its own; it falls to the general Attention
             // reason, and still outranks a bad key.
             i.evidence.probe_v6_ok_or_disabled = false;
             i.key_problem = ErrorCode::KeyExpired;
         },
         {L::NeedsLook, R::Attention, "有泄露", "Leak", "有一项需要处理", "One thing needs your attention", std::nullopt}},
        {"key problem while protected",
         [](LightInput& i) {
             // While isolation holds, a bad key leaves the light at Protected and shows only in
             // the detail and action; with protection off the same reason gives Off. It comes
             // before an update notice, so a downloaded version isn't mentioned until the key is
             // settled.
             i.key_problem = ErrorCode::KeyInvalidSignature;
             i.update = UpdateStatus::Downloaded;
         },
         {L::Protected, R::KeyUnusable, "已隔离", "Isolated", "密钥文件不可用：内容不是隧道密钥文件",
          "This key file can't be used: it isn't a tunnel key file", A::ChangeExit}},
        {"update downloaded", [](LightInput& i) { i.update = UpdateStatus::Downloaded; },
         {L::Protected, R::UpdateReady, "已隔离", "Isolated", "新版本已下载，点“立即重启”安装",
          "A new version is downloaded: Restart now installs it", A::RestartApp}},
        {"update available", [](LightInput& i) { i.update = UpdateStatus::Available; },
         {L::Protected, R::UpdateAvailable, "已隔离", "Isolated", "有新版本", "A new version is available", A::RestartApp}},
        {"healthy", [](LightInput&) {},
         {L::Protected, R::Isolated, "已隔离", "Isolated", "Claude 已进入专用隔离通道", "Claude is inside its isolation channel",
          std::nullopt}},
        {"window that just closed",
         [](LightInput& i) { i.temp_allow_until = i.now; },
         {L::Protected, R::Isolated, "已隔离", "Isolated", "Claude 已进入专用隔离通道", "Claude is inside its isolation channel",
          std::nullopt}},
    };
    // Each case gets a fresh healthy input, so no change carries over into the next. The last case
    // ends its window exactly at now and expects Isolated: a window is open only while its end is
    // later than now.
    for (const auto& c : cases) {
        LightInput in = healthy();
        c.set(in);
        check(in, c.want, c.name);
    }
}

TEST(LightRender, Countdown) {
    struct Case {
        std::optional<std::int64_t> left;
        const char* zh;
        const char* en;
    };
    const Case cases[] = {
        {1, "解除隔离 · 00:01", "Isolation paused · 00:01"},
        {125, "解除隔离 · 02:05", "Isolation paused · 02:05"},
        {6000, "解除隔离 · 100:00", "Isolation paused · 100:00"},
        {0, "解除隔离 · 00:00", "Isolation paused · 00:00"},
        {-30, "解除隔离 · 00:00", "Isolation paused · 00:00"},
        {std::nullopt, "解除隔离", "Isolation paused"},
    };
    for (const auto& c : cases) {
        LightInput in;
        in.now = 1000;
        // render doesn't decide whether the window is open, so ended ones can be tested. -30 sets
        // the end to 970 against now 1000 and reads 00:00. Minutes aren't folded into hours: 6000
        // seconds read 100:00.
        if (c.left) in.temp_allow_until = in.now + *c.left;
        in.lang = Language::ZhCn;
        EXPECT_EQ(light::render(in, Light::AllowedTemp, LightReason::TempAllow).headline, c.zh);
        in.lang = Language::En;
        EXPECT_EQ(light::render(in, Light::AllowedTemp, LightReason::TempAllow).headline, c.en);
    }
    // Extreme times neither overflow nor go negative.
    LightInput far;
    // The true gap is 2^64 - 1 = 18446744073709551615 seconds, about twice what a signed 64-bit
    // value can hold. Divided by 60 it gives 307445734561825860 minutes and 15 seconds, so the
    // difference has to be taken as unsigned.
    far.now = std::numeric_limits<std::int64_t>::min();
    far.temp_allow_until = std::numeric_limits<std::int64_t>::max();
    far.lang = Language::En;
    EXPECT_EQ(light::render(far, Light::AllowedTemp, LightReason::TempAllow).headline,
              "Isolation paused · 307445734561825860:15");
    // now minus this start would overflow, yet a start in the future must still read as
    // reconnecting. The window is reset because an open one would win first.
    far.reconnecting_since = std::numeric_limits<std::int64_t>::max();
    far.temp_allow_until.reset();
    // The rules tried before the reconnect need protection, Claude, the daemon and the firewall
    // rules to be there; without them evaluate would stop at an earlier reason.
    far.protect_on = far.claude_found = far.daemon_up = true;
    far.evidence.rules_present = true;
    EXPECT_EQ(light::evaluate(far).reason, LightReason::Reconnecting);
}

TEST(LightRender, KeyTextsAndRestored) {
    struct Case {
        std::optional<ErrorCode> problem;
        const char* zh;
        const char* en;
    };
    // Offline isn't a problem of the key file itself, and the last case has no code at all. Both
    // fall back to the text KeyInvalidSignature gets, so the sentence still has an ending.
    const Case cases[] = {
        {ErrorCode::KeyExpired, "密钥文件不可用：已过期", "This key file can't be used: it has expired"},
        {ErrorCode::KeyNameInvalid, "密钥文件不可用：文件名被改过，请用原文件",
         "This key file can't be used: the file was renamed, so use the original file"},
        {ErrorCode::Offline, "密钥文件不可用：内容不是隧道密钥文件", "This key file can't be used: it isn't a tunnel key file"},
        {std::nullopt, "密钥文件不可用：内容不是隧道密钥文件", "This key file can't be used: it isn't a tunnel key file"},
    };
    for (const auto& c : cases) {
        LightInput in;
        in.key_problem = c.problem;
        EXPECT_EQ(light::render(in, Light::Off, LightReason::KeyUnusable).detail, c.zh);
        in.lang = Language::En;
        EXPECT_EQ(light::render(in, Light::Off, LightReason::KeyUnusable).detail, c.en);
    }
    // The app's own "restored" state.
    LightInput in;
    in.lang = Language::En;
    Verdict v = light::render(in, Light::Off, LightReason::Restored);
    EXPECT_EQ(v, (Verdict{Light::Off, LightReason::Restored, "Not isolated", "Everything is back to how it was", std::nullopt}));
    in.lang = Language::ZhCn;
    EXPECT_EQ(light::render(in, Light::Off, LightReason::Restored).detail, "已恢复原样");
    // "Working" belongs to three reasons only; any other look-reason is a leak.
    EXPECT_EQ(light::render(in, Light::NeedsLook, LightReason::Restored).headline, "有泄露");
}

TEST(LightApply, SetsOnlyTheVerdictFields) {
    State s;
    s.light = Light::Blocked;
    s.headline = "old";
    s.detail = "old detail";
    s.action = Action{ActionId::Repair, "修复"};
    s.temp_allow_until = "2026-01-01T00:00:00+08:00";
    s.unfenced.push_back(UnfencedProcess{12, "claude", "x"});
    State before = s;

    LightInput in = healthy();
    Verdict v = light::evaluate(in);
    v.apply_to(s);
    EXPECT_EQ(s.light, Light::Protected);
    EXPECT_EQ(s.headline, "已隔离");
    EXPECT_EQ(s.detail, "Claude 已进入专用隔离通道");
    EXPECT_EQ(s.action, std::nullopt);  // the old action is cleared
    EXPECT_EQ(s.temp_allow_until, before.temp_allow_until);
    EXPECT_EQ(s.unfenced, before.unfenced);

    // Restoring the old verdict fields gives back the old snapshot exactly.
    s.light = before.light;
    s.headline = before.headline;
    s.detail = before.detail;
    s.action = before.action;
    // With the four verdict fields put back, a change apply_to had made to another member that
    // operator== compares would show up here.
    EXPECT_TRUE(s == before);

    in.exit_condition = ExitCondition::Unreachable;
    in.lang = Language::En;
    light::evaluate(in).apply_to(s);
    EXPECT_EQ(s.action, (Action{ActionId::ChangeExit, "Change channel"}));
}

// The suggested action of every reason, with both labels.
TEST(LightRender, ActionOfEveryReason) {
    using R = LightReason;
    using A = ActionId;
    struct Case {
        LightReason reason;
        std::optional<ActionId> id;
        const char* zh;
        const char* en;
    };
    // Labels belong to the reason, not to the action id: Retry reads "Try again" for NoPermission
    // but "Retry" for Offline, and RestartApp reads "Restart now" or "Download and install". Cases
    // without an id leave the labels empty, as they aren't compared. A new reason needs its own
    // line, since nothing here counts them.
    const Case cases[] = {
        {R::Isolated, std::nullopt, "", ""},
        {R::Attention, std::nullopt, "", ""},
        {R::ChannelDown, A::Reconnect, "重新连接", "Reconnect"},
        {R::ChannelUnstable, A::Reconnect, "重新连接", "Reconnect"},
        {R::SessionOver, A::ResumeProtect, "立即恢复隔离", "Resume isolation"},
        {R::Direct, std::nullopt, "", ""},
        {R::NoExit, A::ChangeExit, "设置隔离通道", "Set up channel"},
        {R::TempAllow, A::ResumeProtect, "立即恢复隔离", "Resume isolation"},
        {R::NoPermission, A::Retry, "再试一次", "Try again"},
        {R::Offline, A::Retry, "重试", "Retry"},
        {R::ClaudeMissing, std::nullopt, "", ""},
        {R::Unfenced, A::RelaunchClaude, "帮我重开", "Reopen it for me"},
        {R::UpdateReady, A::RestartApp, "立即重启", "Restart now"},
        {R::UpdateAvailable, A::RestartApp, "下载并安装", "Download and install"},
        {R::NotRunning, A::Repair, "修复", "Repair"},
        {R::KeyUnusable, A::ChangeExit, "更换通道", "Change channel"},
        {R::AuthRejected, A::ChangeExit, "更换通道", "Change channel"},
        {R::Unreachable, A::ChangeExit, "更换通道", "Change channel"},
        {R::CleanInterrupted, A::ResumeClean, "继续", "Continue"},
        {R::Reconnecting, std::nullopt, "", ""},
        {R::Coexistence, A::View, "查看", "View"},
        {R::Switching, std::nullopt, "", ""},
        {R::Restored, std::nullopt, "", ""},
        {R::DnsLeak, A::View, "查看", "View"},
        {R::ServiceSilent, A::Repair, "修复", "Repair"},
        {R::EngineRestarting, std::nullopt, "", ""},
        {R::PortHeld, A::Reconnect, "重新连接", "Reconnect"},
        {R::EditorUnfenced, A::View, "查看", "View"},
        {R::DirectReopen, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        for (Language lang : {Language::ZhCn, Language::En}) {
            const bool en = lang == Language::En;
            LightInput in;
            in.lang = lang;
            // The action depends on the reason alone, whatever the light.
            for (Light l : {Light::Protected, Light::Off}) {
                auto got = light::render(in, l, c.reason).action;
                if (!c.id) {
                    EXPECT_EQ(got, std::nullopt) << static_cast<int>(c.reason);
                } else {
                    EXPECT_EQ(got, (Action{*c.id, en ? c.en : c.zh})) << static_cast<int>(c.reason);
                }
            }
        }
    }
}

// The notice over a verdict decided without it matches what the rules give
// with it, and only an all-clear verdict takes it.
TEST(LightWithUpdate, OnlyOverAnAllClearVerdict) {
    struct Case {
        const char* name;
        Light light;
        bool has_action;
        UpdateStatus update;
        bool replaced;
    };
    const Case cases[] = {
        {"downloaded over isolated", Light::Protected, false, UpdateStatus::Downloaded, true},
        {"available over isolated", Light::Protected, false, UpdateStatus::Available, true},
        {"no notice", Light::Protected, false, UpdateStatus::None, false},
        {"protected with its own action", Light::Protected, true, UpdateStatus::Downloaded, false},
        {"blocked", Light::Blocked, false, UpdateStatus::Downloaded, false},
        {"needs a look", Light::NeedsLook, false, UpdateStatus::Available, false},
        {"off", Light::Off, false, UpdateStatus::Available, false},
    };
    for (const auto& c : cases) {
        for (Language lang : {Language::ZhCn, Language::En}) {
            // Only update, lang and now are set, not the healthy evidence, so with_update has to
            // go by the light and has_action it is handed. The result must still equal a full
            // evaluate of a healthy input with the same update.
            LightInput in;
            in.update = c.update;
            in.lang = lang;
            in.now = 1'700'000'000;
            auto got = light::with_update(in, c.light, c.has_action);
            ASSERT_EQ(got.has_value(), c.replaced) << c.name;
            if (!got) continue;
            LightInput all_clear = healthy();
            all_clear.update = c.update;
            all_clear.lang = lang;
            EXPECT_EQ(*got, light::evaluate(all_clear)) << c.name;
        }
    }
}

namespace {

// The blocked state's detail, rendered in either language, tells why it is
// blocked, with the port its text names; any other light or detail tells
// nothing.
TEST(LightBlockedBy, FromTheRenderedDetail) {
    using R = LightReason;
    struct Case {
        const char* name;
        std::function<void(LightInput&)> set;
        std::optional<light::BlockedBy> told;
    };
    // The port travels inside the text, so blocked_by reads it back from the rendered detail;
    // 65535 is the largest it accepts. The window's 09:30 must not be taken for a port: that case
    // tells ServiceSilent with no port.
    const Case cases[] = {
        {"refused login", [](LightInput& i) { i.exit_condition = ExitCondition::AuthRejected; }, light::BlockedBy{R::AuthRejected, {}}},
        {"unreachable", [](LightInput& i) { i.exit_condition = ExitCondition::Unreachable; }, light::BlockedBy{R::Unreachable, {}}},
        {"unstable", [](LightInput& i) { i.exit_condition = ExitCondition::Unstable; }, light::BlockedBy{R::ChannelUnstable, {}}},
        {"session over", [](LightInput& i) { i.exit_condition = ExitCondition::SessionOver; }, light::BlockedBy{R::SessionOver, {}}},
        {"probe failed", [](LightInput& i) { i.evidence.probe_v4_ok = false; }, light::BlockedBy{R::ChannelDown, {}}},
        {"no daemon", [](LightInput& i) { i.daemon_up = false; }, light::BlockedBy{R::ServiceSilent, {}}},
        {"no daemon, a window known",
         [](LightInput& i) {
             i.daemon_up = false;
             i.known_window_end = "09:30";
         },
         light::BlockedBy{R::ServiceSilent, {}}},
        {"engine restarting",
         [](LightInput& i) {
             i.evidence.broker_healthy = false;
             i.engine_restarting = true;
         },
         light::BlockedBy{R::EngineRestarting, {}}},
        {"port held",
         [](LightInput& i) {
             i.evidence.broker_healthy = false;
             i.port_held = 65535;
         },
         light::BlockedBy{R::PortHeld, 65535}},
        {"isolated", [](LightInput&) {}, std::nullopt},
    };
    for (const Language lang : {Language::ZhCn, Language::En}) {
        for (const auto& c : cases) {
            LightInput in = healthy();
            in.lang = lang;
            c.set(in);
            const Verdict v = light::evaluate(in);
            EXPECT_EQ(light::blocked_by(v.light, v.detail), c.told) << c.name << ": " << v.detail;
        }
        LightInput in = healthy();
        in.lang = lang;
        // The text alone isn't enough: a refused login's detail under a Protected light tells
        // nothing.
        const Verdict refused = light::render(in, Light::Blocked, R::AuthRejected);
        EXPECT_EQ(light::blocked_by(Light::Protected, refused.detail), std::nullopt);
    }
    // The text must match to the end, so a trailing space tells nothing. Between the fixed words
    // there must be only digits forming a number above 0 and at most 65535: an empty port, 0,
    // 65536 and 8x80 fail, while 7890 passes.
    const struct {
        const char* detail;
        std::optional<light::BlockedBy> told;
    } texts[] = {
        {"隔离通道拒绝了账号密码 ", std::nullopt},
        {"本机端口  被别的程序占用，隔离引擎起不来", std::nullopt},
        {"本机端口 0 被别的程序占用，隔离引擎起不来", std::nullopt},
        {"本机端口 65536 被别的程序占用，隔离引擎起不来", std::nullopt},
        {"本机端口 8x80 被别的程序占用，隔离引擎起不来", std::nullopt},
        {"本机端口 7890 被别的程序占用，隔离引擎起不来", light::BlockedBy{R::PortHeld, 7890}},
    };
    for (const auto& t : texts) EXPECT_EQ(light::blocked_by(Light::Blocked, t.detail), t.told) << t.detail;
}

// Every reason's detail, rendered in either language with what fills it,
// tells that reason again, so that what a state shows can follow its reason;
// a detail no reason gives tells none.
TEST(LightReasonOf, EveryReasonFromItsRenderedDetail) {
    using R = LightReason;
    for (const Language lang : {Language::ZhCn, Language::En}) {
        // Walks the enum by number, so it relies on the values running from 0 without gaps and
        // stops at PortHeld. A reason added after that one needs this bound and the one in the
        // loop below moved.
        for (int i = 0; i <= static_cast<int>(R::PortHeld); ++i) {
            const auto reason = static_cast<R>(i);
            LightInput in = healthy();
            in.lang = lang;
            // KeyUnusable and PortHeld fill their texts from these fields. reason_of must know the
            // fixed words around what varies, and no two reasons may share a detail, or one would
            // read back as the other.
            in.key_problem = ErrorCode::KeyExpired;
            in.port_held = 7890;
            const Verdict v = light::render(in, Light::NeedsLook, reason);
            EXPECT_EQ(light::reason_of(v.detail), reason) << v.detail;
        }
        // ServiceSilent has a second wording when a window end is known, which the loop above
        // doesn't reach, so it is read back separately.
        LightInput silent = healthy();
        silent.lang = lang;
        silent.daemon_up = false;
        silent.known_window_end = "09:30";
        EXPECT_EQ(light::reason_of(light::evaluate(silent).detail), R::ServiceSilent);
    }
    // None of these is a whole detail: nothing, a headline, a detail with a trailing space, and
    // the key sentence cut off before its ending.
    for (const char* detail : {"", "Working", "有一项需要处理 ", "This key file can't be used: "})
        EXPECT_EQ(light::reason_of(detail), std::nullopt) << detail;
    // Working exactly where the headline says so.
    LightInput in = healthy();
    in.lang = Language::En;
    for (int i = 0; i <= static_cast<int>(R::PortHeld); ++i) {
        const auto reason = static_cast<R>(i);
        EXPECT_EQ(light::working(reason), light::render(in, Light::NeedsLook, reason).headline == "Working") << i;
    }
    // The loop alone would pass if both sides were false throughout; this names one reason that
    // must be true.
    EXPECT_TRUE(light::working(R::CleanInterrupted));
}

}  // namespace
