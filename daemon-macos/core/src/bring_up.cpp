// From the stored exit to a running engine, and the engine port kept in step
// with it: passed only by an answered probe, withdrawn whenever the engine
// stops or is blocked, so Claude's group never gets out past a dead exit.
#include <array>
#include <filesystem>
#include <system_error>

#include "daemon-macos/core/core.hpp"
#include "daemon-macos/exitrec/secrets.hpp"
#include "exit/date.hpp"

namespace vorlo {

namespace {

// Handed to the engine spec as its stop grace. Unlike the backoff beside it in ensure_engine, it
// is fixed here and not an option of the run.
constexpr auto kEngineStopGrace = std::chrono::milliseconds(3000);

// How an engine start failure reaches the caller, and whether its text goes
// into the answer's detail and into the log line.
struct EngineErrorRow {
    const char* code;
    ErrorCode answer;
    bool detail_has_text;
    bool log_has_text;
};

// The two flags are independent: CONFIG_INVALID with the text "bad port" gives "CONFIG_INVALID:
// bad port" in both answer and log, while ENGINE_IO puts its text in the answer and only the bare
// code in the log.
constexpr std::array<EngineErrorRow, 5> kEngineErrors{{
    {"ENGINE_ALREADY_RUNNING", ErrorCode::DaemonNotRunning, false, false},
    {"CONFIG_INVALID", ErrorCode::ConfigInvalid, true, true},
    {"PORT_UNAVAILABLE", ErrorCode::ConfigInvalid, false, false},
    {"ENGINE_START_FAILED", ErrorCode::ConfigInvalid, true, true},
    {"ENGINE_IO", ErrorCode::DaemonNotRunning, true, false},
}};

// Null for a code the table does not hold; engine_start then answers DaemonNotRunning and logs the
// failure with its text.
const EngineErrorRow* engine_error_row(const std::string& code) {
    for (const auto& row : kEngineErrors)
        if (code == row.code) return &row;
    return nullptr;
}

std::string with_text(const Fail& f, bool text) { return text && !f.text.empty() ? f.code + ": " + f.text : f.code; }

// The path facts of a key file at this bring-up.
struct PathFacts {
    // None when no physical interface was found, which rules out the direct modes.
    std::optional<std::string> nic;
    bool hy2 = false;
    bool tcp = false;
};

// Whether a stored mode can be run again on today's facts; a key file is
// never run as a proxy.
bool reusable(const Mode& m, const PathFacts& f) {
    switch (m.kind()) {
        // A direct mode carries its interface name, so one stored for en0 is refused once the
        // machine is on en1. The other two direct kinds need just some interface, because they are
        // rendered with today's.
        case Mode::Kind::Direct: return f.nic && *f.nic == m.interface_name();
        case Mode::Kind::System: return true;
        case Mode::Kind::Hy2Direct: return f.nic && f.hy2;
        case Mode::Kind::Hy2: return f.hy2;
        case Mode::Kind::TcpDirect: return f.nic && f.tcp;
        case Mode::Kind::Tcp: return f.tcp;
        case Mode::Kind::Proxy: return false;
    }
    return false;
}

std::string nic_text(const std::optional<std::string>& nic) { return nic ? "Some(\"" + *nic + "\")" : "None"; }

}  // namespace

// Run for a freshly started or newly selected engine, so that failures counted against the
// previous one do not weigh on it.
void Core::clear_probe_record() {
    last_probe_at.reset();
    latency_ms.reset();
    probe_failures = 0;
    probe_v4_ok = false;
    probe_v6_ok_or_disabled = false;
}

// Builds the engine object without starting it. Once it exists, later calls return at once, so the
// program and state directory checks run only before it is made.
Result<void, RpcError> Core::ensure_engine() {
    if (engine) return {};
    // A program root would run that others can replace is never started.
    std::error_code ec;
    if (std::filesystem::exists(sing_box, ec) && !sys.program_trusted(sing_box)) {
        return unexpected(RpcError(ErrorCode::DaemonNotRunning, "ENGINE_PROGRAM_UNSAFE: " + path_text(sing_box)));
    }
    if (auto made = sys.ensure_dir(layout.state_dir(), Layout::kStateDirMode, Owner::root_wheel()); !made) {
        return unexpected(RpcError(ErrorCode::DaemonNotRunning, "STATE_DIR: " + made.error().text));
    }
    EngineSpec spec = EngineSpec::make(sing_box, sys.fs(layout.state_dir()));
    spec.stop_grace = kEngineStopGrace;
    spec.backoff = engine_backoff;
    engine = std::make_unique<Engine>(std::move(spec));
    return {};
}

Result<void, RpcError> Core::engine_start(RenderedConfig config) {
    VORLO_TRY_VOID(ensure_engine());
    // Mode and port are copied out first because the config is moved into the engine, and both are
    // still needed for the log and the held port.
    const std::string mode_text = config.mode.as_string();
    const std::uint16_t port = config.port;
    auto started = engine->start(std::move(config));
    // Cleared on every attempt, so it names a port only while the latest start failed for want of
    // that port.
    engine_port_held.reset();
    if (!started && started.error().code == "PORT_UNAVAILABLE") engine_port_held = port;
    if (started) {
        log("engine: started on " + mode_text);
        clear_probe_record();
        upstream = UpstreamStatus::Up;
        exit_retry_at.reset();
        return {};
    }
    const Fail& f = started.error();
    const EngineErrorRow* row = engine_error_row(f.code);
    log("engine: start failed on " + mode_text + ": " + with_text(f, row ? row->log_has_text : true));
    // A failed start leaves nothing behind the local port, so the fence must stop passing it
    // before the error is returned.
    withdraw_pass();
    if (!row) return unexpected(RpcError(ErrorCode::DaemonNotRunning, f.display()));
    return unexpected(RpcError(row->answer, with_text(f, row->detail_has_text)));
}

// The pass is withdrawn even when no engine object exists yet.
void Core::engine_block(BlockReason reason) {
    if (engine) engine->block(reason);
    withdraw_pass();
}

void Core::withdraw_pass() {
    // Without a pass there is nothing to withdraw, and without a receipt apply_fence cannot be
    // called. This makes repeated blocks cheap.
    if (!fence.engine_pass || !receipt) return;
    fence.engine_pass = false;
    if (auto applied = fence::apply_fence(sys, layout, *receipt, fence)) {
        log("fence: engine port withdrawn");
    } else {
        log("fence: withdraw failed: " + applied.error().text);
    }
}

// No minutes means a session without an end. Only the fence state in memory changes here; nothing
// is applied or stored.
void Core::begin_session(std::optional<std::uint32_t> minutes) {
    session_over = false;
    // Only the verdict of an ended session is lifted; a refused credential or an unreachable exit
    // stays as it was.
    if (upstream == UpstreamStatus::SessionOver) upstream = UpstreamStatus::Up;
    if (!minutes) {
        fence.session_until.reset();
        return;
    }
    // Widened before the multiplication, since a large 32-bit count of minutes times 60 would
    // wrap. With 90 minutes at time 1000000 the end is 1005400.
    const std::int64_t until = now() + static_cast<std::int64_t>(*minutes) * 60;
    fence.session_until = until;
    log("session: " + std::to_string(*minutes) + " min until " + date::rfc3339_local(until));
}

// Having no stored exit is success with nothing started. A key file reuses its stored mode or
// selects a path; the other kinds always run as Proxy, so reselect changes nothing for them.
Result<void, RpcError> Core::bring_up_exit(bool reselect) {
    if (!receipt) return unexpected(RpcError(ErrorCode::PermissionDenied, "NOT_INSTALLED"));
    if (!loaded_exit) return {};
    VORLO_TRY_VOID(ensure_engine());
    const std::uint16_t port = receipt->port;
    // Read once, so the retry time, the record and the probe of this bring-up share one moment
    // even if selection takes long.
    const std::int64_t t = now();
    const LoadedExit& exit = *loaded_exit;

    // The failures after which the exit is down and the tick retries.
    auto down = [&](BlockReason reason, UpstreamStatus verdict, ErrorCode code, std::string detail) {
        engine_block(reason);
        upstream = verdict;
        exit_retry_at = t + kExitRetryAfter;
        return unexpected(RpcError(code, std::move(detail)));
    };
    auto render = [&](const Mode& m, const std::optional<std::string>& nic,
                      std::optional<std::uint32_t> rate) -> Result<RenderedConfig, RpcError> {
        // A rendering error is returned as ConfigInvalid without going through down, so it neither
        // blocks the engine nor schedules a retry here.
        auto config = exit::render_candidate(exit, m, nic, port, rate, sing_box_version);
        if (!config) return unexpected(RpcError(ErrorCode::ConfigInvalid, config.error()));
        return std::move(*config);
    };

    if (const auto* key = std::get_if<KeyFileExit>(&exit)) {
        PathFacts facts{network->physical_interface(sys), key->identity.hy2.is_present(), !key->carriers.empty()};
        if (!reselect && exit_record.mode) {
            // A mode that no longer parses or no longer fits today's facts falls through to a new
            // selection.
            if (auto stored = Mode::parse(*exit_record.mode); stored && reusable(*stored, facts)) {
                std::optional<std::uint32_t> rate;
                // Only the hy2 modes take a rate: the one recorded at selection, or the default
                // when the record has none.
                if (mode::is_hy2(*stored)) rate = exit_record.hy2_up_mbps.value_or(exit::kDefaultHy2Mbps);
                VORLO_TRY(auto config, render(*stored, facts.nic, rate));
                // If the stored mode fails to start, the error goes back to the caller; no
                // selection is tried in the same call.
                VORLO_TRY_VOID(engine_start(std::move(config)));
                run_probe(t);
                return {};
            }
        }

        log(std::string("exit: selecting a path (nic ") + nic_text(facts.nic) + ", hy2 " + word(facts.hy2) + ", tcp " +
            word(facts.tcp) + ")");
        // Lets the selection render each mode it wants to try. It captures locals by reference, so
        // it must not outlive this call.
        const render::ModeRenderer candidate = [&](const Mode& m, std::optional<std::uint32_t> rate) {
            return exit::render_candidate(exit, m, facts.nic, port, rate, sing_box_version);
        };
        auto selection = network->select(*engine, candidate, port, facts.nic, facts.hy2, facts.tcp);
        if (!selection) {
            const std::string why = selection.error();
            log("exit: no reliable path: " + why);
            // Only the detail and time are replaced; the mode recorded earlier stays in the
            // record.
            exit_record.detail = why;
            exit_record.selected_at = static_cast<std::uint64_t>(t);
            // The failure is what the caller must hear; a record that cannot
            // be written now is written by the next selection.
            (void)exit::write_record(sys, layout, exit_record);
            return down(BlockReason::UpstreamUnreachable, UpstreamStatus::Unreliable, ErrorCode::UpstreamUnreliable,
                        why);
        }
        std::optional<std::uint32_t> rate;
        // Taken from the speeds just measured and stored with the mode, so a later start can reuse
        // it without measuring again.
        if (selection->mode && mode::is_hy2(*selection->mode)) rate = select::brutal_up_mbps(selection->speeds);
        exit_record.record_selection(*selection, rate, static_cast<std::uint64_t>(t));
        // Written before the mode is looked at, so a selection in which nothing answered is
        // recorded too. Here a failed write ends the bring-up.
        if (auto written = exit::write_record(sys, layout, exit_record); !written) {
            return unexpected(daemon::internal(written.error()));
        }
        if (!selection->mode) {
            log("exit: nothing answered on any path");
            return down(BlockReason::UpstreamUnreachable, UpstreamStatus::Unreachable, ErrorCode::ProxyUnreachable,
                        "NO_PATH");
        }
        const Mode chosen = *selection->mode;
        log("exit: chose " + chosen.as_string() + " (" + Speeds::record(selection->speeds) + "); " +
            selection->detail);
        // The selection works on this same engine and may leave it running. Then it is not started
        // again, and the probe record, verdict and retry time are reset here because engine_start
        // is not there to do it.
        if (engine->poll().is_running()) {
            clear_probe_record();
            upstream = UpstreamStatus::Up;
            exit_retry_at.reset();
        } else {
            VORLO_TRY(auto config, render(chosen, facts.nic, rate));
            VORLO_TRY_VOID(engine_start(std::move(config)));
        }
        last_selection_at = t;
        run_probe(t);
        return {};
    }

    if (const auto* proxy = std::get_if<UserProxy>(&exit)) {
        // The proxy is asked before the engine starts, so refused credentials get their own
        // verdict instead of looking like a dead path.
        switch (network->probe_proxy(*proxy)) {
            case ProbeOutcome::AuthRejected:
                return down(BlockReason::AuthRejected, UpstreamStatus::AuthRejected, ErrorCode::ProxyAuthRejected,
                            "PROXY_AUTH_REJECTED");
            case ProbeOutcome::Unreachable:
                return down(BlockReason::UpstreamUnreachable, UpstreamStatus::Unreachable,
                            ErrorCode::ProxyUnreachable, "PROXY_UNREACHABLE");
            case ProbeOutcome::Reachable: break;
        }
        VORLO_TRY(auto config, render(Mode(Mode::Kind::Proxy), std::nullopt, std::nullopt));
        VORLO_TRY_VOID(engine_start(std::move(config)));
    } else {
        VORLO_TRY(auto config, render(Mode(Mode::Kind::Proxy), std::nullopt, std::nullopt));
        VORLO_TRY_VOID(engine_start(std::move(config)));
        // A tunnel can only be tested through the running engine, so this check comes after the
        // start, and a failure blocks the engine just started.
        if (!network->probe_local(port, false).ok) {
            log("exit: the tunnel did not answer through the local port");
            return down(BlockReason::UpstreamUnreachable, UpstreamStatus::Unreachable, ErrorCode::ProxyUnreachable,
                        "TUNNEL_NO_ANSWER");
        }
    }
    // Reached only once the engine has started. Should a key file later meet this record, reusable
    // refuses Proxy and a path is selected.
    exit_record.mode = Mode(Mode::Kind::Proxy).as_string();
    exit_record.selected_at = static_cast<std::uint64_t>(t);
    if (auto written = exit::write_record(sys, layout, exit_record); !written) {
        return unexpected(daemon::internal(written.error()));
    }
    run_probe(t);
    return {};
}

}  // namespace vorlo
