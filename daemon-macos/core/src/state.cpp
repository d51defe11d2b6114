// The state snapshot: what the daemon observes, fed to the light and surface
// rules, and pushed to subscribers only when it changed.
#include <algorithm>

#include "core/light.hpp"
#include "core/surface.hpp"
#include "daemon-macos/claude/desktop_bundles.hpp"
#include "daemon-macos/claude/editors.hpp"
#include "daemon-macos/claude/marking.hpp"
#include "daemon-macos/core/core.hpp"
#include "daemon-macos/procs/procs.hpp"
#include "daemon-macos/proctable/processes.hpp"
#include "daemon-macos/status/report.hpp"
#include "exit/date.hpp"
#include "ipc/record_io.hpp"

namespace vorlo {

namespace {

// An entry list older than this is built again (signature checks are slow).
constexpr std::int64_t kClaudeCacheMaxAge = 59;
// The receipt's `desktop_policy` must equal this text before `surface_facts` reports the policy as
// in effect.
constexpr const char* kPolicyPinned = "POLICY_PINNED";

ExitCondition condition_of(UpstreamStatus u) {
    switch (u) {
        case UpstreamStatus::AuthRejected: return ExitCondition::AuthRejected;
        case UpstreamStatus::Unreachable: return ExitCondition::Unreachable;
        case UpstreamStatus::Unreliable: return ExitCondition::Unstable;
        case UpstreamStatus::SessionOver: return ExitCondition::SessionOver;
        case UpstreamStatus::Up: return ExitCondition::Ok;
    }
    // Reached only by a value outside the listed cases. Without a `default`, the compiler can warn
    // when a new status is not handled above.
    return ExitCondition::Ok;
}

bool engine_running(const std::unique_ptr<Engine>& engine) { return engine && engine->state().is_running(); }

}  // namespace

// Any group or other permission bit counts as too open: 0600 & 077 is 0 and passes, 0644 & 077 is
// 044 and does not. When no mode can be read the answer is false.
bool daemon::credentials_too_open(const Sys& sys, const Layout& layout) {
    auto mode = sys.mode(layout.home() / ".claude/.credentials.json");
    return mode && (*mode & 077) != 0;
}

// Gathers processes, fence, exit, Claude files and surfaces first, then lets the light rules judge
// them. One reading of the clock serves every time comparison. It is not a pure read: it may
// replace `claude_cache`, which other calls share.
State Core::build_state(Language in) {
    const std::int64_t t = now();
    const std::optional<std::uint32_t> fence_gid = receipt ? std::optional<std::uint32_t>(receipt->gid) : std::nullopt;

    // Claude processes of the user; without a receipt every one is unfenced.
    const auto rows = processes->list(sys);
    // No group is passed, so fenced processes stay in the list: `claude_found` and
    // `opened_before_off` below need them too. The loop sorts out the unfenced ones.
    const auto claude_rows = status::filter_claude_processes(rows, sys.uid(), layout, std::nullopt);
    State st;
    std::vector<ProcInfo> unfenced_rows;
    for (const auto& row : claude_rows) {
        if (fence_gid && row.gid == *fence_gid) continue;
        // A negative clock is raised to 0, since the unsigned cast would turn it into a huge time.
        st.unfenced.push_back(status::unfenced_process(row, static_cast<std::uint64_t>(std::max<std::int64_t>(t, 0))));
        unfenced_rows.push_back(row);
    }

    const bool rules_present = receipt && status::isolation_state(sys, layout, *receipt).state == "ACTIVE";
    const bool running = engine_running(engine);

    st.exit.kind = exit_record.kind;
    st.exit.name = exit_record.name;
    st.exit.expires = exit_record.expires;
    // Latency and route are shown only while the engine runs, so old figures do not outlive it.
    if (running) {
        st.exit.latency_ms = latency_ms;
        st.exit.route = exit::recorded_route(exit_record);
    }
    st.evidence = {rules_present, running, st.unfenced.empty(), probe_v4_ok, probe_v6_ok_or_disabled};

    const auto targets = marking::targets(sys, layout);
    // Rebuilt when the paths differ or the age passes 59 seconds: a list built at 100 still serves
    // at 159 and is replaced at 160.
    if (!claude_cache || claude_cache->paths != targets || t - claude_cache->built_at > kClaudeCacheMaxAge) {
        ClaudeCache fresh{targets, {}, 0, t};
        if (receipt) fresh.editors_unfenced = vscode::conflicting_files(sys, layout).size();
        for (const auto& path : targets) {
            const std::string text = path_text(path);
            fresh.entries.push_back({daemon::entry_kind(text), daemon::entry_version(sys, layout, text), text,
                                     desktop::anthropic_signed(sys, path)});
        }
        claude_cache = std::move(fresh);
    }
    st.claude.entries = claude_cache->entries;

    st.surfaces = surface::summaries(Platform::Macos, surface_facts(rules_present, unfenced_rows, true),
                                     SurfaceId::Terminal, in);

    // The end itself is outside the window, in step with `close_window_if_due`, which closes it
    // once the end is no later than `t`.
    const bool window_open = fence.temp_allow_until && t < *fence.temp_allow_until;
    if (window_open) st.temp_allow_until = date::rfc3339_local(*fence.temp_allow_until);
    st.daemon = {true, kDaemonVersion, Platform::Macos};
    st.pending = pending;

    LightInput li;
    if (window_open) li.temp_allow_until = fence.temp_allow_until;
    li.now = t;
    li.unfenced = st.unfenced.size();
    li.editors_unfenced = claude_cache->editors_unfenced;
    li.lang = in;
    li.evidence = st.evidence;
    li.protect_on = receipt && fence.enabled;
    // Counts processes started before protection went off. With `t` 1000 and 300 seconds elapsed,
    // the start is 700, so an `off_since` of 800 counts it; a start at exactly 800 does not.
    if (!li.protect_on && off_since) {
        for (const auto& row : claude_rows)
            if (t - static_cast<std::int64_t>(row.elapsed) < *off_since) ++li.opened_before_off;
    }
    li.daemon_up = true;
    li.claude_found = !targets.empty() || !claude_rows.empty();
    li.exit_set = exit_record.kind != ExitKind::None;
    // With protection off, an upstream fault is not passed to the light.
    li.exit_condition = li.protect_on ? condition_of(upstream) : ExitCondition::Ok;
    if (!running) {
        li.port_held = engine_port_held;
        // A restart is reported only when the engine is blocked by a crash and a next attempt is
        // scheduled.
        li.engine_restarting =
            engine && engine->state().is_blocked(BlockReason::EngineCrashed) && engine->next_restart().has_value();
    }
    // Must come last: it writes its verdict into `st` from the facts collected in `li`.
    light::evaluate(li).apply_to(st);
    return st;
}

// Shared by the snapshot and "surface.details". The flag decides whether the policy file must also
// exist on disk, or the receipt alone is enough.
SurfaceInput Core::surface_facts(bool rules_present, const std::vector<ProcInfo>& unfenced, bool policy_file_checked) {
    SurfaceInput facts;
    facts.isolation_active = rules_present;
    // The conditional picks which of the two flags is set, so one process marks either the desktop
    // or the terminal.
    for (const auto& row : unfenced)
        (status::is_desktop_process(layout, row) ? facts.unfenced_desktop : facts.unfenced_terminal) = true;
    facts.credentials_loose = daemon::credentials_too_open(sys, layout);
    facts.remote_control_running = !procs::remote_control_agents(sys, layout).empty();
    // Without a desktop bundle or a receipt the policy fact is left at its initial value.
    if (!desktop::desktop_bundles(sys, layout).empty() && receipt) {
        facts.desktop_policy_in_effect =
            receipt->desktop_policy == kPolicyPinned && (!policy_file_checked || sys.exists(Layout::desktop_policy()));
    }
    return facts;
}

Result<nlohmann::json, RpcError> Core::cmd_state_get(const nlohmann::json& args) {
    const Language in = daemon::lang_of(args, lang);
    // Read before the build, so the kept text carries the generation its facts were gathered
    // under, not a later one.
    const std::uint64_t as_of = kept_state.generation();
    nlohmann::json value = build_state(in).to_value();
    // The very bytes the server writes for this value.
    kept_state.keep(in, as_of, record_io::compact(value));
    return value;
}

std::shared_ptr<const std::string> Core::kept_answer(Command cmd, const nlohmann::json& args) {
    // `lang` is set once at construction, so it is read here unlocked.
    if (cmd != Command::StateGet) return nullptr;
    // Looked up by the same language rule that `cmd_state_get` stores under.
    return kept_state.get(daemon::lang_of(args, lang));
}

void Core::emit_state_if_changed() {
    const State st = build_state(lang);
    std::string text = st.to_text();
    // The whole serialized state is compared, in the core's own language, so repeated calls with
    // nothing new send no event.
    if (last_state_json == text) return;
    last_state_json = std::move(text);
    hub->emit("state.changed", st.to_value());
}

}  // namespace vorlo
