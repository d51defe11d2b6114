// The state the window and the tray show: the daemon's snapshot completed
// with what only the app knows, or, while no daemon answers, one built from
// local facts; each numbered, so that an older one never follows a newer.
// The state lock is taken only for short copies, never across a daemon
// call, the install scan or the light rules.
#include <chrono>

#include "backend/answers.hpp"
#include "backend/real_backend.hpp"
#include "backend/wire_readers.hpp"
#include "core/clean_journal.hpp"
#include "core/light.hpp"
#include "core/surface.hpp"
#include "os/files.hpp"

namespace vorlo {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kInstallsCacheAge = 60;  // seconds; the scan runs programs
constexpr SurfaceId kSurfaces[] = {SurfaceId::Terminal, SurfaceId::Remote, SurfaceId::Desktop};

// "HH:MM" of the daemon's RFC 3339 local time ("2026-12-17T14:05:00+08:00"),
// as the daemon's clock showed it; nothing for another shape.
std::optional<std::string> clock_of(const std::optional<std::string>& rfc3339) {
    if (!rfc3339 || rfc3339->size() < 16 || (*rfc3339)[10] != 'T' || (*rfc3339)[13] != ':') return std::nullopt;
    return rfc3339->substr(11, 5);
}

// The hero's notice follows the same rule as the settings row.
UpdateStatus notice_of(const UpdateCheck& s) {
    switch (update::offer(s)) {
        case update::Offer::Restart: return UpdateStatus::Downloaded;
        case update::Offer::Get: return UpdateStatus::Available;
        case update::Offer::Check: break;
    }
    return UpdateStatus::None;
}

Update update_part(const UpdateCheck& s) {
    auto u = Update::from_value(update::state_json(s));
    return u ? *u : Update{};
}

// The daemon knows nothing of the app's cleanup journal: a pending one takes
// the place the light rules give it, after a block, a paused isolation, a
// missing permission and a Claude outside the fence, before anything else.
void put_clean_interrupted(State& state, Language lang, std::int64_t now) {
    const std::optional<ActionId> action = state.action ? std::optional(state.action->id) : std::nullopt;
    Light light = Light::NeedsLook;
    switch (state.light) {
        case Light::Blocked:
        case Light::AllowedTemp: return;
        case Light::Off:
            if (action == ActionId::Retry) return;  // no permission yet
            light = Light::Off;
            break;
        case Light::NeedsLook:
            if (action == ActionId::RelaunchClaude || action == ActionId::ResumeClean) return;
            break;
        case Light::Protected: break;
    }
    LightInput in;
    in.lang = lang;
    in.now = now;
    light::render(in, light, LightReason::CleanInterrupted).apply_to(state);
}

// Where the saved install settings stand, as the page words it: in effect
// only when the daemon took them and its rules are loaded (with isolation off
// they wait in the daemon's files for the next start).
json settings_standing(const InstallSettingsApply& a, bool rules_loaded) {
    using Outcome = InstallSettingsApply::Outcome;
    std::string_view standing = "refused";
    switch (a.outcome) {
        case Outcome::Taken: standing = rules_loaded ? "in_effect" : "when_on"; break;
        case Outcome::ForInstall: standing = "when_on"; break;
        case Outcome::Waiting: standing = "waiting"; break;
        case Outcome::Refused: break;
    }
    auto text_or_null = [](const std::string& t) { return t.empty() ? json(nullptr) : json(t); };
    return json{{"standing", std::string(standing)},
                {"error_code", text_or_null(a.error_code)},
                {"detail", text_or_null(a.detail)}};
}

}  // namespace

json RealBackend::fetch_state() {
    if (auto got = daemon_call(Command::StateGet, json::object(), DaemonClient::kStateWait)) {
        if (auto st = app_wire::read_state(*got)) {
            const std::uint64_t seq = remember_state(*st);
            return state_snapshot(std::move(*st), seq);
        }
    }
    // daemon_call has already cleared daemon_up when no socket answered.
    return state_snapshot();
}

std::uint64_t RealBackend::remember_state(const State& state) {
    auto st = lock_state();
    st->daemon_up = true;
    if (state.exit.kind != ExitKind::None && !(st->exit_cache_saved && st->exit_cache == state.exit)) {
        st->exit_cache = state.exit;
        // Under the state lock, so writers of the file take turns; a failed
        // write is tried again with the next state.
        st->exit_cache_saved =
            os::write_file_atomic(config_.data_dir / "exit-cache.json", state.exit.to_text(), 0644).ok();
    }
    st->cached_state = state;
    st->last_daemon_state = state;
    return ++st->state_seq;
}

json RealBackend::state_snapshot(std::optional<State> fresh, std::uint64_t seq) {
    const Language lang = settings_.language();
    std::optional<InstallSettingsApply> install_settings;
    bool ports_saved = false, api_base_saved = false;
    bool rules_loaded = false;
    {
        auto st = lock_state();
        // Numbered with what it is built from: a fresh state with the number
        // it was taken with, anything else with the next one.
        if (!fresh && st->daemon_up && st->cached_state) fresh = *st->cached_state;
        if (seq == 0) seq = ++st->state_seq;
        install_settings = st->install_settings;
        ports_saved = st->ports_saved;
        api_base_saved = st->api_base_saved;
        if (fresh) {
            rules_loaded = fresh->evidence.rules_present;
        } else if (st->last_daemon_state) {
            rules_loaded = st->last_daemon_state->evidence.rules_present;
        }
    }
    const State state = fresh ? complete_state(std::move(*fresh), lang) : offline_state(lang);
    json out = state.to_value();
    // The app's own members of the exit part: why the light is blocked and
    // the port that reason names, so that the channel row says the real
    // reason instead of blaming the channel for every block.
    if (auto e = out.find("exit"); e != out.end() && e->is_object()) {
        json condition = nullptr;
        json port = nullptr;
        if (auto by = light::blocked_by(state.light, state.detail)) {
            if (auto name = light::condition_name(by->reason)) condition = std::string(*name);
            if (by->port) port = *by->port;
        }
        (*e)["condition"] = condition;
        (*e)["held_port"] = port;
    }
    // The app's own members of the update part: what it offers, and why
    // nothing can be installed now with the host that failed (null after a
    // check that found all well, or before any).
    if (auto u = out.find("update"); u != out.end() && u->is_object())
        u->update(update::page_members(lock_state()->update_check, config_.release_url));
    // The app's own members: where each install setting saved in this run
    // stands (null for one not saved), and the snapshot's number.
    json effect = settings_standing(install_settings.value_or(InstallSettingsApply{}), rules_loaded);
    out["settings_effect"] = json{{"allow_local_ports", install_settings && ports_saved ? effect : json(nullptr)},
                                  {"custom_api_base", install_settings && api_base_saved ? effect : json(nullptr)}};
    out["seq"] = seq;
    return out;
}

State RealBackend::complete_state(State state, Language lang) {
    UpdateCheck update_status;
    {
        auto st = lock_state();
        update_status = st->update_check;
    }
    state.update = update_part(update_status);
    state.claude.logged_in = login::credentials_present(*this);
    const SurfaceId preferred = settings_.snapshot().preferred_surface;
    for (auto& s : state.surfaces) s.selected = s.id == preferred;
    {
        auto st = lock_state();
        if (state.exit.kind == ExitKind::None && st->staged_exit) state.exit = st->staged_exit->to_exit();
        if (!state.pending && st->pending) state.pending = st->pending;
    }
    // The daemon decides its light without the app's update check.
    LightInput notice;
    notice.update = notice_of(update_status);
    notice.now = now();
    notice.lang = lang;
    if (auto v = light::with_update(notice, state.light, state.action.has_value())) v->apply_to(state);
    if (clean::journal_pending(config_.data_dir / "clean")) put_clean_interrupted(state, lang, notice.now);
    return state;
}

State RealBackend::offline_state(Language lang) {
    const std::int64_t t = now();
    const bool installed = mode_.daemon_installed();

    std::optional<std::vector<health::ClaudeInstall>> installs;
    {
        auto st = lock_state();
        if (st->installs_cache && t - st->installs_cache->first < kInstallsCacheAge) installs = st->installs_cache->second;
    }
    if (!installs) {
        installs = seams_.scan_installs(config_.home);
        lock_state()->installs_cache.emplace(t, *installs);
    }

    State state;
    UpdateCheck update_status;
    bool uninstalled = false;
    std::optional<std::string> known_window_end;
    {
        auto st = lock_state();
        if (st->staged_exit) {
            state.exit = st->staged_exit->to_exit();
        } else if (st->exit_cache) {
            state.exit = *st->exit_cache;
        }
        state.pending = st->pending;
        uninstalled = st->uninstalled;
        update_status = st->update_check;
        if (st->last_daemon_state) known_window_end = clock_of(st->last_daemon_state->temp_allow_until);
    }

    LightInput in;
    in.update = notice_of(update_status);
    in.now = t;
    in.clean_interrupted = clean::journal_pending(config_.data_dir / "clean");
    in.lang = lang;
    in.protect_on = installed && !uninstalled;
    in.daemon_up = false;
    in.claude_found = !installs->empty();
    in.exit_set = state.exit.kind != ExitKind::None;
    in.known_window_end = known_window_end;
    const Verdict verdict =
        uninstalled ? light::render(in, Light::Off, LightReason::Restored) : light::evaluate(in);

    state.update = update_part(update_status);
    state.claude.logged_in = login::credentials_present(*this);
    for (const auto& install : *installs) {
        state.claude.entries.push_back(
            {install.kind, install.version, install.path, install.signature == SignatureCheck::Trusted});
    }

    // What the app cannot observe counts as absent; with isolation not
    // active no surface gets a correction for it.
    const SurfaceInput facts;
    const SurfaceId preferred = settings_.snapshot().preferred_surface;
    for (SurfaceId id : kSurfaces) {
        const SurfaceDetails d = surface::score(id, Platform::Macos, facts, lang);
        state.surfaces.push_back({d.id, d.label, d.score, d.band, d.score.has_value(), id == preferred, d.live});
    }

    state.daemon = {false, std::nullopt, Platform::Macos};
    verdict.apply_to(state);
    return state;
}

}  // namespace vorlo
