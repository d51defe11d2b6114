/*
 * Turns a snapshot of the app's condition into the light, headline, detail and action shown to the
 * user, and reads a shown detail back into its reason. evaluate runs decide, where the first
 * matching test wins, and passes the chosen light and reason to render, which takes its wording
 * from the kReasons table. blocked_by and reason_of go the other way: they compare a detail string
 * with the same table, so rewording a row also changes which strings are recognised. Nothing here
 * keeps state between calls, and the time comes in as in.now.
 */
#include "core/light.hpp"

#include <charconv>
#include <cstddef>
#include <string_view>

#include "core/copy.hpp"

namespace vorlo {

namespace {

using R = LightReason;
using A = ActionId;

struct ReasonAction {
    ActionId id;
    std::string_view label_zh;
    std::string_view label_en;
};

// A detail may hold one placeholder, "{port}" or "{reason}". render fills it in and match_row
// looks for it again, so a new placeholder name has to be added in both.
struct ReasonRow {
    LightReason reason;
    std::string_view detail_zh;
    std::string_view detail_en;
    // Without a value the verdict carries no button.
    std::optional<ReasonAction> action;
    // A block's condition as the app names it to the page; empty for a
    // reason that is not a block's.
    std::string_view condition = {};
};

using RA = ReasonAction;

// One row per reason, in the reason's declaration order.
const ReasonRow kReasons[] = {
    {R::Isolated, "Claude 已进入专用隔离通道", "Claude is inside its isolation channel", std::nullopt},
    {R::Attention, "有一项需要处理", "One thing needs your attention", std::nullopt},
    {R::ChannelDown, "通道中断，Claude 已断开连接", "Channel down; Claude is disconnected", RA{A::Reconnect, "重新连接", "Reconnect"}, "channel_down"},
    {R::ChannelUnstable, "通道不稳定，Claude 已断开连接", "Channel unstable; Claude is disconnected", RA{A::Reconnect, "重新连接", "Reconnect"}, "unstable"},
    {R::SessionOver, "本次隔离到时，Claude 已断开连接", "This session's time is up; Claude is disconnected", RA{A::ResumeProtect, "立即恢复隔离", "Resume isolation"}, "session_over"},
    {R::Direct, "Claude 未隔离，正直接上网", "Claude is not isolated and connects directly", std::nullopt},
    {R::NoExit, "先选专用通道，再开始隔离", "Pick a channel, then start isolation", RA{A::ChangeExit, "设置隔离通道", "Set up channel"}},
    {R::TempAllow, "暂时直接上网，到时自动隔离", "Direct for now; isolation resumes automatically", RA{A::ResumeProtect, "立即恢复隔离", "Resume isolation"}},
    {R::NoPermission, "没拿到系统权限，还未隔离", "No system permission yet, not isolated", RA{A::Retry, "再试一次", "Try again"}},
    {R::Offline, "你的电脑没联网，不是通道的问题", "Your computer is offline — it's not the channel", RA{A::Retry, "重试", "Retry"}, "offline"},
    {R::ClaudeMissing, "还没发现 Claude，装好后会自动纳入", "Claude isn't installed yet. It will be included automatically.", std::nullopt},
    {R::Unfenced, "有 Claude 在隔离外上网，重开一次", "A Claude runs outside isolation; reopen it once", RA{A::RelaunchClaude, "帮我重开", "Reopen it for me"}},
    {R::UpdateReady, "新版本已下载，点“立即重启”安装", "A new version is downloaded: Restart now installs it", RA{A::RestartApp, "立即重启", "Restart now"}},
    {R::UpdateAvailable, "有新版本", "A new version is available", RA{A::RestartApp, "下载并安装", "Download and install"}},
    {R::NotRunning, "隔离未在运行", "Isolation isn't running", RA{A::Repair, "修复", "Repair"}, "not_running"},
    {R::KeyUnusable, "密钥文件不可用：{reason}", "This key file can't be used: {reason}", RA{A::ChangeExit, "更换通道", "Change channel"}},
    {R::AuthRejected, "隔离通道拒绝了账号密码", "The channel rejected the username or password", RA{A::ChangeExit, "更换通道", "Change channel"}, "auth_rejected"},
    {R::Unreachable, "连不上隔离通道", "Can't reach the channel", RA{A::ChangeExit, "更换通道", "Change channel"}, "unreachable"},
    {R::CleanInterrupted, "上次清理没做完，可以继续或撤销", "The last clean didn't finish. Continue it or undo it.", RA{A::ResumeClean, "继续", "Continue"}},
    {R::Reconnecting, "正在重新连接…", "Reconnecting…", std::nullopt},
    {R::Coexistence, "另一个网络软件可能干扰隔离通道", "Another network app may interfere with the channel", RA{A::View, "查看", "View"}},
    {R::Switching, "正在切换隔离通道（等你这句说完）", "Switching channel (after the current reply finishes)", std::nullopt},
    {R::Restored, "已恢复原样", "Everything is back to how it was", std::nullopt},
    {R::DnsLeak, "有网址查询绕过了隔离通道", "Some site lookups went around the channel", RA{A::View, "查看", "View"}},
    {R::ServiceSilent, "后台服务没有响应，无法确认防火墙现在的状态", "The background service isn't answering, so the firewall can't be checked", RA{A::Repair, "修复", "Repair"}, "service_silent"},
    {R::EngineRestarting, "隔离引擎正在重启，Claude 暂时断开", "The isolation engine is restarting; Claude is disconnected for now", std::nullopt, "engine_restarting"},
    {R::PortHeld, "本机端口 {port} 被别的程序占用，隔离引擎起不来", "Local port {port} is taken by another program, so the engine can't start", RA{A::Reconnect, "重新连接", "Reconnect"}, "port_held"},
    {R::EditorUnfenced, "有编辑器自己的设置让 Claude 绕开了隔离", "An editor's own setting starts Claude outside isolation", RA{A::View, "查看", "View"}},
    {R::DirectReopen, "Claude 直接上网，关隔离前打开的要重开一次", "Claude connects directly; one opened before isolation went off must be reopened", std::nullopt},
};

// This checks the number of rows, not their order. A new reason needs its own row, because
// reason_row answers an unlisted one with the first row.
static_assert(std::size(kReasons) == 29, "one row per reason");

// The silent service's detail when the last state held a window: what may
// still hold, since no daemon is there to end it (the headline says the
// service is not answering).
constexpr std::string_view kKnownWindowZh = "无法确认防火墙状态，直接上网窗口开到 {until}，可能仍开着";
// detail_reason recognises this sentence by the words before "{until}", so that part must stay
// different from the start of any other detail.
constexpr std::string_view kKnownWindowEn = "The firewall can't be checked; a direct-access window until {until} may still be open";

// The reason's number is tried as an index first and is checked against the row it finds. If the
// table and the enum are in different orders, the scan below still finds the right row.
const ReasonRow& reason_row(LightReason r) {
    auto i = static_cast<std::size_t>(r);
    if (i < std::size(kReasons) && kReasons[i].reason == r) return kReasons[i];
    for (const auto& row : kReasons) {
        if (row.reason == r) return row;
    }
    return kReasons[0];
}

struct KeyText {
    ErrorCode code;
    std::string_view zh;
    std::string_view en;
};

// Each text completes the KeyUnusable row's "{reason}": KeyExpired gives "This key file can't be
// used: it has expired". An English text therefore starts in lower case and has no full stop.
const KeyText kKeyTexts[] = {
    {ErrorCode::KeyExpired, "已过期", "it has expired"},
    {ErrorCode::KeyRevoked, "服务商已停用它", "your provider has revoked it"},
    {ErrorCode::KeyNameInvalid, "文件名被改过，请用原文件", "the file was renamed, so use the original file"},
};
constexpr std::string_view kKeyFallbackZh = "内容不是隧道密钥文件";
constexpr std::string_view kKeyFallbackEn = "it isn't a tunnel key file";

// An absent problem and a code missing from kKeyTexts both get the fallback words.
std::string_view key_reason(const std::optional<ErrorCode>& problem, Language lang) {
    if (problem) {
        for (const auto& k : kKeyTexts) {
            if (k.code == *problem) return language::pick(lang, k.zh, k.en);
        }
    }
    return language::pick(lang, kKeyFallbackZh, kKeyFallbackEn);
}

// Minutes and seconds, each at least two digits: 125 -> "02:05".
std::string countdown(std::int64_t until, std::int64_t now) {
    // The difference of two signed values can exceed the signed range.
    std::uint64_t left = until > now ? static_cast<std::uint64_t>(until) - static_cast<std::uint64_t>(now) : 0;
    // Pads but never cuts, and there is no hours part: 7325 seconds gives 122 and 5, shown as
    // "122:05".
    auto two = [](std::uint64_t v) {
        std::string s = std::to_string(v);
        return s.size() < 2 ? "0" + s : s;
    };
    return two(left / 60) + ":" + two(left % 60);
}

// The headline follows the light. The reason matters only for NeedsLook and Blocked, and the input
// only for the language and the countdown.
std::string headline(const LightInput& in, Light light, LightReason reason) {
    const bool en = language::english(in.lang);
    switch (light) {
        case Light::Protected: return en ? "Isolated" : "已隔离";
        case Light::NeedsLook:
            // NeedsLook covers two situations: a step under way, such as Switching, reads
            // "Working", while Unfenced and the rest read "Leak".
            if (vorlo::light::working(reason)) return en ? "Working" : "处理中";
            return en ? "Leak" : "有泄露";
        case Light::Blocked:
            // Nothing answers that could tell whether Claude is blocked.
            if (reason == R::ServiceSilent) return en ? "Service not answering" : "后台服务没响应";
            return en ? "Blocked" : "已阻断";
        case Light::Off: return en ? "Not isolated" : "未隔离";
        case Light::AllowedTemp:
            // decide picks AllowedTemp only with an end time set, but render can be called with a
            // light of the caller's choosing, so the headline also has a form without a countdown.
            if (in.temp_allow_until) {
                return copy::fill(en ? "Isolation paused · {countdown}" : "解除隔离 · {countdown}",
                                  {{"countdown", countdown(*in.temp_allow_until, in.now)}});
            }
            return en ? "Isolation paused" : "解除隔离";
    }
    return {};
}

// now - since < 10, on the true (unbounded) difference.
bool less_than_ten_seconds(std::int64_t now, std::int64_t since) {
    std::int64_t d = 0;
    // When the subtraction overflows, d is of no use, but the sign of the true difference is
    // known: since > now means hugely negative, so less than ten, and otherwise it is hugely
    // positive.
    if (__builtin_sub_overflow(now, since, &d)) return since > now;
    // With since = 100 this holds up to now = 109 and stops at 110. A since that lies in the
    // future also counts as less than ten.
    return d < 10;
}

struct Decision {
    Light light;
    LightReason reason;
};

// No value means there is no update to mention. decide and with_update share this mapping.
std::optional<LightReason> update_reason(UpdateStatus update) {
    switch (update) {
        case UpdateStatus::Downloaded: return R::UpdateReady;
        case UpdateStatus::Available: return R::UpdateAvailable;
        case UpdateStatus::None: break;
    }
    return std::nullopt;
}

// The order of the tests is the priority of the messages: each return hides everything below it,
// so moving a line changes what the user is told when several conditions hold at once.
Decision decide(const LightInput& in) {
    // An open window outranks even a missing permission or a silent daemon. The comparison is
    // strict, so at until == now the window is over and the tests below decide.
    if (in.temp_allow_until && *in.temp_allow_until > in.now) return {Light::AllowedTemp, R::TempAllow};
    if (in.permission_missing) return {Light::Off, R::NoPermission};
    // With protection off the light is Off whatever the reason. Matters that need a step from the
    // user come before the plain "connects directly" answers.
    if (!in.protect_on) {
        if (in.clean_interrupted) return {Light::Off, R::CleanInterrupted};
        if (in.key_problem) return {Light::Off, R::KeyUnusable};
        if (!in.claude_found) return {Light::Off, R::ClaudeMissing};
        if (!in.exit_set) return {Light::Off, R::NoExit};
        // Claude Code reads its settings once, at start: a session opened
        // while the engine was its proxy keeps that port after the engine went.
        return {Light::Off, in.opened_before_off > 0 ? R::DirectReopen : R::Direct};
    }
    // Comes before the rules are looked at, so a daemon that doesn't answer is reported as
    // ServiceSilent and not as NotRunning, even when rules_present is false.
    if (!in.daemon_up) return {Light::Blocked, R::ServiceSilent};
    if (!in.claude_found) return {Light::Off, R::ClaudeMissing};
    if (!in.evidence.rules_present) return {Light::Blocked, R::NotRunning};
    // Comes before the channel tests so that the computer's own lost network isn't blamed on the
    // channel.
    if (in.offline) return {Light::Blocked, R::Offline};
    // A switch in progress shows as "Working" even if the channel's probes fail meanwhile, because
    // those are tested only further down.
    if (in.switching_exit) return {Light::NeedsLook, R::Switching};
    // Reconnecting gets ten seconds of grace. After that the tests below run and name the actual
    // failure as a block.
    if (in.reconnecting_since && less_than_ten_seconds(in.now, *in.reconnecting_since)) {
        return {Light::NeedsLook, R::Reconnecting};
    }
    // The channel counts as working only when all three agree; one failing is enough to enter this
    // block.
    if (!(in.exit_condition == ExitCondition::Ok && in.evidence.probe_v4_ok && in.evidence.broker_healthy)) {
        // An engine that cannot run says why before the channel is blamed;
        // a session's end stops it on purpose.
        if (in.exit_condition != ExitCondition::SessionOver && !in.evidence.broker_healthy) {
            // A held port outranks a restart. Both are considered only while the broker is
            // unhealthy, so a port_held left set beside a healthy broker changes nothing.
            if (in.port_held) return {Light::Blocked, R::PortHeld};
            if (in.engine_restarting) return {Light::Blocked, R::EngineRestarting};
        }
        switch (in.exit_condition) {
            case ExitCondition::AuthRejected: return {Light::Blocked, R::AuthRejected};
            case ExitCondition::Unreachable: return {Light::Blocked, R::Unreachable};
            case ExitCondition::Unstable: return {Light::Blocked, R::ChannelUnstable};
            case ExitCondition::SessionOver: return {Light::Blocked, R::SessionOver};
            // The condition itself is fine here, so it was the IPv4 probe or the broker that
            // failed, and the general reason is used.
            case ExitCondition::Ok: return {Light::Blocked, R::ChannelDown};
        }
    }
    // From here on the channel works, and the question is whether something goes around it. A
    // process that couldn't be identified counts as unfenced.
    if (in.unfenced > 0 || !in.evidence.all_pids_identified) return {Light::NeedsLook, R::Unfenced};
    if (in.editors_unfenced > 0) return {Light::NeedsLook, R::EditorUnfenced};
    if (in.clean_interrupted) return {Light::NeedsLook, R::CleanInterrupted};
    if (in.coexistence_conflict) return {Light::NeedsLook, R::Coexistence};
    if (in.dns_leak) return {Light::NeedsLook, R::DnsLeak};
    if (!in.evidence.probe_v6_ok_or_disabled) return {Light::NeedsLook, R::Attention};
    // Isolation holds at this point, so a key problem changes the detail and the button but leaves
    // the light at Protected.
    if (in.key_problem) return {Light::Protected, R::KeyUnusable};
    // The lowest priority: an update notice replaces only the plain Isolated detail.
    if (auto notice = update_reason(in.update)) return {Light::Protected, *notice};
    return {Light::Protected, R::Isolated};
}

}  // namespace

// The reason is not copied; reason_of can recover it from the detail. The action is overwritten
// even when this verdict has none, so an earlier button doesn't linger.
void Verdict::apply_to(State& state) const {
    state.light = light;
    state.headline = headline;
    state.detail = detail;
    state.action = action;
}

namespace light {

// Takes the light and the reason as given and doesn't check that they fit each other or the input.
Verdict render(const LightInput& in, Light light, LightReason reason) {
    const ReasonRow& row = reason_row(reason);
    Verdict v;
    v.light = light;
    v.reason = reason;
    v.headline = headline(in, light, reason);
    std::string_view detail = language::pick(in.lang, row.detail_zh, row.detail_en);
    if (reason == R::KeyUnusable) {
        v.detail = copy::fill(detail, {{"reason", key_reason(in.key_problem, in.lang)}});
    } else if (reason == R::PortHeld) {
        // Without a known port the detail shows "?". match_row accepts only digits there, so such
        // a detail is not recognised when read back.
        v.detail = copy::fill(detail, {{"port", in.port_held ? std::to_string(*in.port_held) : "?"}});
    } else if (reason == R::ServiceSilent && in.known_window_end) {
        // The known end of the window replaces the row's own sentence, while the reason and its
        // Repair button stay the same.
        v.detail = copy::fill(language::pick(in.lang, kKnownWindowZh, kKnownWindowEn), {{"until", *in.known_window_end}});
    } else {
        v.detail = std::string(detail);
    }
    if (row.action) {
        const std::string_view label = language::pick(in.lang, row.action->label_zh, row.action->label_en);
        v.action = Action{row.action->id, std::string(label)};
    }
    return v;
}

Verdict evaluate(const LightInput& in) {
    Decision d = decide(in);
    return render(in, d.light, d.reason);
}

// Offers the update notice for a light that was already decided. No value means the caller keeps
// what it has: the light isn't Protected, a button is already there that the notice's own would
// displace, or there is no update.
std::optional<Verdict> with_update(const LightInput& in, Light light, bool has_action) {
    if (light != Light::Protected || has_action) return std::nullopt;
    auto notice = update_reason(in.update);
    if (!notice) return std::nullopt;
    return render(in, Light::Protected, *notice);
}

// Gives a value just for the reasons decide pairs with Blocked. The view points into the constant
// table, so it stays valid for the whole run.
std::optional<std::string_view> condition_name(LightReason reason) {
    const std::string_view name = reason_row(reason).condition;
    if (name.empty()) return std::nullopt;
    return name;
}

namespace {

// The text a row's "{name}" stands in: a port's digits (1 to 65535) or a
// key's problem (any text); nothing when the detail is not the row's text.
std::optional<BlockedBy> match_row(const ReasonRow& row, std::string_view text, std::string_view detail) {
    // Covers the rows without a placeholder, where only the complete sentence counts.
    if (detail == text) return BlockedBy{row.reason, std::nullopt};
    for (std::string_view name : {std::string_view("{port}"), std::string_view("{reason}")}) {
        const auto at = text.find(name);
        if (at == std::string_view::npos) continue;
        const std::string_view head = text.substr(0, at), tail = text.substr(at + name.size());
        // Requiring more than head plus tail means at least one filled-in character, and keeps the
        // two from overlapping in a short detail.
        if (detail.size() <= head.size() + tail.size() || !detail.starts_with(head) || !detail.ends_with(tail))
            return std::nullopt;
        const std::string_view filled = detail.substr(head.size(), detail.size() - head.size() - tail.size());
        if (name == "{reason}") return BlockedBy{row.reason, std::nullopt};
        // Five digits at most keep the number within unsigned, so the from_chars result needs no
        // check: the largest is 99999.
        if (filled.size() > 5 || filled.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        unsigned port = 0;
        std::from_chars(filled.data(), filled.data() + filled.size(), port);
        // "Local port 7890 is taken by..." yields 7890, while 0 and 70000 are refused before the
        // cast to 16 bits could wrap them.
        if (port == 0 || port > 65535) return std::nullopt;
        return BlockedBy{row.reason, static_cast<std::uint16_t>(port)};
    }
    return std::nullopt;
}

// Tries both languages, since the string doesn't say which one it was written in. The first
// matching row wins, so no two rows may share a detail.
std::optional<BlockedBy> detail_reason(std::string_view detail) {
    for (const auto& row : kReasons) {
        for (std::string_view text : {row.detail_zh, row.detail_en}) {
            if (auto found = match_row(row, text, detail)) return found;
        }
    }
    // The silent service's detail with what it last knew.
    for (std::string_view text : {kKnownWindowZh, kKnownWindowEn}) {
        // Only the beginning is compared; the time and whatever follows it are not checked.
        if (detail.starts_with(text.substr(0, text.find("{until}")))) return BlockedBy{R::ServiceSilent, std::nullopt};
    }
    return std::nullopt;
}

}  // namespace

// The light is tested first because some details appear under other lights too: KeyUnusable, for
// one, is given with Off and Protected. The port is set for PortHeld alone.
std::optional<BlockedBy> blocked_by(Light light, std::string_view detail) {
    if (light != Light::Blocked) return std::nullopt;
    return detail_reason(detail);
}

std::optional<LightReason> reason_of(std::string_view detail) {
    if (auto found = detail_reason(detail)) return found->reason;
    return std::nullopt;
}

// headline asks this only for NeedsLook. CleanInterrupted with protection off therefore still
// reads "Not isolated".
bool working(LightReason reason) {
    return reason == R::CleanInterrupted || reason == R::Reconnecting || reason == R::Switching;
}

}  // namespace light
}  // namespace vorlo
