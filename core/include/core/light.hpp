#pragma once
// The traffic light: turns a snapshot of facts into a light, its reason and
// its texts in one language, and copies that verdict into the state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/errors.hpp"
#include "ipc/records.hpp"
#include "ipc/state.hpp"

namespace vorlo {

enum class ExitCondition { AuthRejected, Unreachable, Unstable, SessionOver, Ok };
enum class UpdateStatus { Downloaded, Available, None };

enum class LightReason {
    Isolated,
    Attention,
    ChannelDown,
    ChannelUnstable,
    SessionOver,
    Direct,
    NoExit,
    TempAllow,
    NoPermission,
    Offline,
    ClaudeMissing,
    Unfenced,
    UpdateReady,
    UpdateAvailable,
    NotRunning,
    KeyUnusable,
    AuthRejected,
    Unreachable,
    CleanInterrupted,
    Reconnecting,
    Coexistence,
    Switching,
    Restored,
    DnsLeak,
    ServiceSilent,     // no daemon answers: what the firewall does is unknown
    EngineRestarting,  // the engine died and waits out its back-off
    PortHeld,          // another program holds the engine's local port
    EditorUnfenced,    // an editor starts Claude through a wrapper setting of its own
    DirectReopen,      // off, but Claude opened before still names the engine's port
};

struct LightInput {
    std::optional<std::int64_t> temp_allow_until;    // Unix seconds
    std::optional<std::int64_t> reconnecting_since;  // Unix seconds
    UpdateStatus update = UpdateStatus::None;
    std::optional<ErrorCode> key_problem;
    std::int64_t now = 0;  // Unix seconds
    std::uint64_t unfenced = 0;
    // Editors whose own wrapper setting starts Claude outside the fence.
    std::uint64_t editors_unfenced = 0;
    // With protection off: Claude processes started before it was turned
    // off, which keep the engine's proxy from their settings until reopened.
    std::uint64_t opened_before_off = 0;
    bool dns_leak = false;
    bool coexistence_conflict = false;
    bool clean_interrupted = false;
    bool switching_exit = false;
    Language lang = Language::ZhCn;
    Evidence evidence;
    bool protect_on = false;
    bool daemon_up = true;
    bool claude_found = false;
    bool exit_set = false;
    bool permission_missing = false;
    bool offline = false;
    ExitCondition exit_condition = ExitCondition::Ok;
    // The engine's own trouble while it is not running: its local port held
    // by another program (the port), or a restart after its back-off due.
    std::optional<std::uint16_t> port_held;
    bool engine_restarting = false;
    // While no daemon answers: the end ("HH:MM") of a direct-access window
    // the last daemon state held, which nothing has closed since.
    std::optional<std::string> known_window_end;
};

struct Verdict {
    Light light = Light::Off;
    LightReason reason = LightReason::Direct;
    std::string headline;
    std::string detail;
    std::optional<Action> action;

    bool operator==(const Verdict&) const = default;
    // Sets the state's light, headline, detail and action; nothing else.
    void apply_to(State& state) const;
};

namespace light {

// The first matching rule decides light and reason; the texts come from render.
Verdict evaluate(const LightInput& in);
// Texts for any light and reason; reads only lang, temp_allow_until, now
// and key_problem.
Verdict render(const LightInput& in, Light light, LightReason reason);
// The update notice (in.update) over a verdict decided without it, as the
// daemon decides its own: an all-clear one (protected, no action) becomes
// the notice's, as evaluate would have given with the notice; nothing when
// the verdict stays. Reads only update, lang and now.
std::optional<Verdict> with_update(const LightInput& in, Light light, bool has_action);

// Why a state is blocked, told from its detail text in either language (the
// state carries the texts, not the reason): the blocked reason whose detail
// it is, with the port its text names; nothing for any other light or detail.
struct BlockedBy {
    LightReason reason;
    std::optional<std::uint16_t> port;

    bool operator==(const BlockedBy&) const = default;
};
std::optional<BlockedBy> blocked_by(Light light, std::string_view detail);
// The name of a block's condition the page knows ("auth_rejected",
// "service_silent", ...); nothing for a reason that is not a block's.
std::optional<std::string_view> condition_name(LightReason reason);

// The reason whose detail text this is, for any light, told as blocked_by
// tells it (a key's problem may stand in place of "{reason}"); nothing for a
// detail no reason gives.
std::optional<LightReason> reason_of(std::string_view detail);

// A reason whose headline says the app is at work ("处理中" / "Working")
// rather than that something is wrong.
bool working(LightReason reason);

}  // namespace light
}  // namespace vorlo
