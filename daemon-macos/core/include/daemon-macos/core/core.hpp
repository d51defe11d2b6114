#pragma once
// The daemon's whole runtime state, one record behind one lock: the tick,
// every socket command and shutdown work on it in turn.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/health_input.hpp"
#include "core/release.hpp"
#include "core/surface.hpp"
#include "daemon-macos/claude/managed.hpp"
#include "daemon-macos/core/file_log.hpp"
#include "daemon-macos/core/kept_state.hpp"
#include "daemon-macos/core/options.hpp"
#include "daemon-macos/exitrec/loaded.hpp"
#include "daemon-macos/exitrec/record.hpp"
#include "daemon-macos/fence/fence.hpp"
#include "daemon-macos/patrol/patrol.hpp"
#include "daemon-macos/rpc/event_hub.hpp"
#include "daemon-macos/rpc/services.hpp"
#include "daemon-macos/receipt/receipt.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "engine/render.hpp"
#include "engine/supervisor.hpp"
#include "exit/date.hpp"
#include "exit/secret.hpp"
#include "ipc/errors.hpp"
#include "ipc/progress_steps.hpp"
#include "ipc/state.hpp"
#include "vorlo/version.hpp"

namespace vorlo {

inline constexpr const char* kDaemonVersion = product::kVersionText;

// One key file a request names or carries: where it came from, and its bytes
// or why they could not be had.
struct KeyFileInput {
    std::string name;  // the path read, or the name sent with the content
    Result<Secret, Fail> bytes;
};

// One connection test through the engine: answered or not (with why), its
// latency and the public address traffic leaves from.
struct ExitCheck {
    bool ok = false;
    std::optional<std::uint32_t> latency_ms;
    std::optional<std::string> exit_ip;
    std::optional<ErrorCode> error;
};

// The Claude entries of the snapshot, and what and when they were built from.
struct ClaudeCache {
    std::vector<std::filesystem::path> paths;  // in marking::targets order
    std::vector<ClaudeEntry> entries;
    // Editors that start Claude through a wrapper setting of their own.
    std::size_t editors_unfenced = 0;
    std::int64_t built_at = 0;  // Unix seconds
};

class Core final : public Handler {
public:
    // The values every core starts with; `sing_box` and its version come
    // from start-up.
    Core(Sys sys, Layout layout, const DaemonOptions& options, std::shared_ptr<EventHub> hub,
         std::shared_ptr<FileLog> log, std::filesystem::path sing_box, SingBoxVersion sing_box_version);

    // ---- firewall and session ----
    FenceState fence;
    // When this daemon last turned protection off (epoch seconds): Claude
    // started before then still has the engine as its proxy.
    std::optional<std::int64_t> off_since;
    bool session_over = false;
    bool uninstalled = false;
    bool restart_requested = false;

    // ---- exit and engine ----
    std::optional<Receipt> receipt;
    ExitRecord exit_record;
    std::optional<LoadedExit> loaded_exit;
    std::unique_ptr<Engine> engine;
    std::filesystem::path sing_box;
    SingBoxVersion sing_box_version;
    UpstreamStatus upstream = UpstreamStatus::Up;
    std::optional<std::int64_t> exit_retry_at;
    // Seconds before an exit that could not be brought up is tried again.
    static constexpr std::int64_t kExitRetryAfter = 30;
    bool reselect_on_retry = false;
    std::int64_t last_selection_at = 0;
    bool engine_was_running = false;
    // The port of the engine's last start when another program held it;
    // cleared by the next start that runs.
    std::optional<std::uint16_t> engine_port_held;
    EngineBackoff engine_backoff;

    // ---- probes through the local port ----
    std::optional<std::int64_t> last_probe_at;
    std::optional<std::uint32_t> latency_ms;
    std::uint32_t probe_failures = 0;
    bool probe_v4_ok = false;
    bool probe_v6_ok_or_disabled = false;
    std::uint64_t probe_interval_secs;
    // The channel fault last told in an "error" event; told again only once
    // it changed or the channel answered in between.
    std::optional<ErrorCode> told_fault;

    // ---- state publication and bookkeeping ----
    std::optional<Pending> pending;
    std::optional<std::string> last_state_json;
    std::optional<MonoClock::time_point> last_tick_emit;
    std::chrono::milliseconds state_event_gap;
    std::optional<std::string> last_engine_status;
    std::int64_t engine_status_written_at = 0;
    std::optional<ClaudeCache> claude_cache;
    // The state.get answers served without the core lock; marked changed by
    // every tick and every other command.
    KeptState kept_state;
    std::int64_t started_at = 0;
    Language lang;

    // ---- system, services and settings ----
    Sys sys;
    Layout layout;
    TrustedKeys release_keys;
    Patrol patrol;
    std::chrono::milliseconds relaunch_grace;
    std::shared_ptr<const clock::Clock> clock;
    std::function<MonoClock::time_point()> monotonic;
    std::shared_ptr<Network> network;
    std::shared_ptr<procs::ProcessTable> processes;
    std::shared_ptr<EventHub> hub;
    std::shared_ptr<FileLog> log_file;
    // The socket's peer check, when it is the core's own: told the install
    // group whenever a receipt is loaded.
    std::shared_ptr<InstallUidPolicy> peer_gate;

    // Epoch seconds now.
    std::int64_t now() const { return static_cast<std::int64_t>(clock->now()); }

    // ---- the log ----
    void log(std::string text);
    // A flag as the log lines spell it.
    static const char* word(bool b) { return b ? "true" : "false"; }
    // Every step the gateway recorded since the last drain, as "step: {}".
    void drain_steps();

    // ---- the receipt ----
    // Stores a receipt and gives its install group to the peer check, so no
    // fenced program can reach the socket.
    void set_receipt(std::optional<Receipt> loaded);

    // ---- the exit and the engine (all with the core lock held) ----
    // The one road from the stored exit to a running engine: checks the
    // proxy or tunnel, or chooses a key file's path (`reselect` forces a new
    // choice), starts the engine, records the choice and probes once.
    Result<void, RpcError> bring_up_exit(bool reselect);
    // A new exit from "exit.set_proxy" or "exit.import_key". Nothing in use
    // (protection off, or no exit loaded): stored, then brought up when
    // protection is on. An exit in use: the new one is tried first (a user
    // proxy asked directly, then brought up in the engine) and stored only
    // once it came up; otherwise the old exit, its secret and its engine
    // stay. `stored` says whether the new exit is now the core's; `failed`
    // holds the bring-up's or the trial's failure. A failed write is the
    // result's error.
    struct TakenExit {
        bool stored = false;
        std::optional<RpcError> failed;
        // False for an exit stored without anything having contacted it: a
        // link or key file while protection is off, which only the engine
        // can speak.
        bool tried = true;
    };
    Result<TakenExit, RpcError> take_exit(LoadedExit next, const std::function<Result<void, Fail>()>& store_secret);
    Result<void, RpcError> engine_start(RenderedConfig config);
    // Creates the supervisor once.
    Result<void, RpcError> ensure_engine();
    // Stops the engine with a reason and takes its port out of the fence.
    void engine_block(BlockReason reason);
    // Back to the deny stage when the port is passed; only an answered probe
    // passes it again.
    void withdraw_pass();
    // A new protection session, ending after `minutes` or never; the caller
    // applies the fence.
    void begin_session(std::optional<std::uint32_t> minutes);
    // No probe taken yet: no time, latency, failures or answers.
    void clear_probe_record();
    // A probe through the engine port; passes it on an answer, gives up on
    // the third silence in a row.
    void run_probe(std::int64_t t);
    // The channel is down for `code`'s reason: the engine blocked, the port
    // withdrawn, the retry 30 s on, the state and the fault told at once.
    void channel_down(std::int64_t t, BlockReason reason, UpstreamStatus verdict, ErrorCode code);
    // The engine started again on its last configuration and probed once:
    // whether it answers now.
    bool fresh_engine_answers(std::int64_t t);
    // An "error" event for a fault of the channel, unless it was the last told.
    void tell_fault(ErrorCode code);

    // ---- one tick ----
    void tick();
    // The tick's time-driven steps, each on the pass's one clock reading.
    void supervise_engine(std::int64_t t);
    void end_session_if_due(std::int64_t t);
    void close_window_if_due(std::int64_t t);
    void retry_exit_if_due(std::int64_t t);
    // The patrol's pass of the tick, its findings logged.
    void guard();

    // ---- engine status ----
    nlohmann::json engine_status_json();
    void write_engine_status(bool force);
    // The tick's write: only when the document differs from the last one
    // written (its stamp aside), so an idle daemon leaves the file alone.
    void refresh_engine_status();

    // ---- progress ----
    // One step of a long operation, as the shared table words it.
    void emit_progress(ProgressStep step);
    void end_progress() { pending.reset(); }

    // ---- state ----
    State build_state(Language in);
    Result<nlohmann::json, RpcError> cmd_state_get(const nlohmann::json& args);
    void emit_state_if_changed();
    // The surface facts of the unfenced Claude rows given; `policy_file_checked`
    // also asks that the desktop policy file exist for the policy to count.
    SurfaceInput surface_facts(bool rules_present, const std::vector<ProcInfo>& unfenced, bool policy_file_checked);

    // ---- protection switches ----
    Result<nlohmann::json, RpcError> cmd_protect_on(const nlohmann::json& args);
    Result<nlohmann::json, RpcError> cmd_protect_off(const nlohmann::json& args);
    Result<nlohmann::json, RpcError> cmd_protect_allow_temp(const nlohmann::json& args);
    Result<nlohmann::json, RpcError> cmd_protect_resume(const nlohmann::json& args);

    // ---- check-up, surfaces and relaunch ----
    // What only the daemon sees, for the check-up rules; changes nothing.
    HealthInput health_input(bool full, Language in);
    Result<nlohmann::json, RpcError> cmd_health_run(const nlohmann::json& args);
    Result<nlohmann::json, RpcError> cmd_health_fix(const nlohmann::json& args);
    Result<nlohmann::json, RpcError> cmd_surface_details(const nlohmann::json& args);
    Result<nlohmann::json, RpcError> cmd_claude_relaunch(const nlohmann::json& args);
    // The app's settings that root applies: the allowed local ports (into
    // the fence's list, the rules loaded again) and the API base (into
    // Claude Code's managed settings).
    Result<nlohmann::json, RpcError> cmd_settings_apply(const nlohmann::json& args);
    // Claude Code's managed values for this install and API base, as the
    // fence now stands: through the engine while isolation is on, direct
    // while it is off. Needs a receipt.
    ManagedValues managed_values(std::string api_base) const;
    // Claude Code's managed settings written as the fence now stands, with
    // the API base they were last written with.
    Result<void, Fail> write_managed_settings();

    // ---- exit commands ----
    // The key files of a request, in order: every `files` element, every
    // text of `paths` (read as the user), then `path` (its `content` when
    // given, else read). Never fails as a whole.
    std::vector<KeyFileInput> key_file_inputs(const nlohmann::json& args) const;
    Result<nlohmann::json, RpcError> cmd_exit_detect_files(const nlohmann::json& args);
    Result<nlohmann::json, RpcError> cmd_exit_set_proxy(const nlohmann::json& args);
    Result<nlohmann::json, RpcError> cmd_exit_import_key(const nlohmann::json& args);
    Result<nlohmann::json, RpcError> cmd_exit_list_routes();
    Result<nlohmann::json, RpcError> cmd_exit_test();
    // The connection test's own work, with a receipt: brings the exit up
    // when no engine runs, probes once through the local port, asks for the
    // public address and records the answer as a fresh probe. Also the
    // channel check of a full check-up.
    ExitCheck check_exit();
    // The UTC date of the clock's now, for key-file expiry checks.
    CivilDate today() const;

    // ---- ending and reporting ----
    Result<nlohmann::json, RpcError> cmd_uninstall_run();
    Result<nlohmann::json, RpcError> cmd_update_install(const nlohmann::json& args);
    Result<nlohmann::json, RpcError> cmd_diag_export();

    // ---- dispatch ----
    Result<nlohmann::json, RpcError> handle(Command cmd, nlohmann::json args, const PeerInfo& peer) override;
    std::optional<RpcError> refuse_unlisted() override;
    // A kept state.get answer still current; safe from any thread.
    std::shared_ptr<const std::string> kept_answer(Command cmd, const nlohmann::json& args) override;
};

namespace daemon {

// The shared run folder: the sockets and the diagnostics documents.
inline constexpr const char* kRunDir = "/var/run/brenmoor";

// The wire error of a failure inside the daemon: DAEMON_NOT_RUNNING with
// "{code}: {text}".
RpcError internal(const Fail& fail);

// The language of a request's "lang", the default when absent or unknown.
Language lang_of(const nlohmann::json& args, Language fallback);

// Which kind of Claude entry an executable path is, and its version.
EntryKind entry_kind(std::string_view path);
std::optional<std::string> entry_version(const Sys& sys, const Layout& layout, std::string_view path);

// The last component of a key file's name ("" when it has none): the file
// name that may bind the key file to a device.
std::string key_file_name(std::string_view name);

// Whether Claude's credentials file (its own mode, no link followed) gives
// anything to group or others.
bool credentials_too_open(const Sys& sys, const Layout& layout);

}  // namespace daemon
}  // namespace vorlo
