#pragma once
// The backend the app runs: the settings, the daemon client, the shell's
// hooks and one record of mutable state behind a short-held lock.
//
// Lock order: the settings locks, the daemon client's lock and the state lock
// are never held together; code that needs state and then a daemon call
// copies what it needs, releases the state lock, calls, and locks again to
// store the outcome.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/app_mode.hpp"
#include "backend/app_operations.hpp"
#include "backend/backend.hpp"
#include "backend/backend_config.hpp"
#include "backend/claude_installs.hpp"
#include "backend/daemon_client.hpp"
#include "backend/daemon_keeper.hpp"
#include "backend/events.hpp"
#include "backend/install_plan.hpp"
#include "backend/keyfiles.hpp"
#include "backend/settings.hpp"
#include "backend/staged_exit.hpp"
#include "ipc/commands.hpp"
#include "ipc/state.hpp"
#include "os/spawn.hpp"
#include "os/thread.hpp"

namespace vorlo {

struct InstallReport;

// The exit last seen in a daemon state, also kept in exit-cache.json.
using ExitCacheRecord = Exit;

// How the allowed local ports and the API address last handed to the daemon
// fared: taken; kept for the install (nothing installed yet); waiting for a
// daemon that did not answer, to be handed over when it answers again; or
// refused, with the daemon's code and detail.
struct InstallSettingsApply {
    enum class Outcome { Taken, ForInstall, Waiting, Refused };
    Outcome outcome = Outcome::Waiting;
    std::string error_code;
    std::string detail;

    bool operator==(const InstallSettingsApply&) const = default;
};

struct BackendState {
    std::optional<State> cached_state;
    // The last state a daemon gave, kept while none answers: what it said
    // may still hold then (a direct-access window nothing has closed).
    std::optional<State> last_daemon_state;
    std::optional<StagedExit> staged_exit;
    UpdateCheck update_check;
    std::optional<LoginSession> login;
    std::optional<Pending> pending;  // the app's own long operation
    // When the app's own scan found them (Unix seconds), and what it found.
    std::optional<std::pair<std::int64_t, std::vector<health::ClaudeInstall>>> installs_cache;
    std::optional<ExitCacheRecord> exit_cache;
    bool exit_cache_saved = false;  // exit-cache.json holds exit_cache
    std::optional<std::uint16_t> local_port;
    bool daemon_up = false;
    bool retire_legacy = false;
    bool uninstalled = false;
    // The signed-in answer and when it was found (Unix seconds).
    std::optional<bool> credentials_cached;
    std::int64_t credentials_checked_at = 0;
    // Counts what the snapshots are built from: every daemon state taken and
    // every snapshot built takes the next number, so that of two snapshots
    // the one with the higher number is the newer (the page keeps it).
    std::uint64_t state_seq = 0;
    // The last hand-over of the install settings, and which of the two were
    // saved in this run (the page says where those stand).
    std::optional<InstallSettingsApply> install_settings;
    bool ports_saved = false;
    bool api_base_saved = false;
};

// What the tests replace: the snapshot's clock, the subscriber's pauses and
// the app's scan of Claude installs. Empty members take the real ones.
struct BackendSeams {
    std::function<std::int64_t()> unix_now;  // whole Unix seconds
    std::shared_ptr<Pacer> pacer;
    std::function<std::vector<health::ClaudeInstall>(const std::filesystem::path& home)> scan_installs;
    std::function<bool()> keychain_probe;  // whether the keychain holds Claude Code's credentials
    update::Sleeper update_sleep;  // the background worker's pause between passes
    // How long sign-in waits for the tool's address, and protect-on for the
    // socket of a daemon it just installed; tests shorten them.
    std::chrono::milliseconds login_url_wait = std::chrono::seconds(25);
    std::chrono::milliseconds daemon_start_wait = std::chrono::seconds(20);
    // The daemon keeper's throttle and looks, and the wait for a daemon's
    // socket.
    std::shared_ptr<DaemonClock> daemon_clock;
    // When the subscriber asks a quiet daemon whether it answers, and how
    // long the answer may take.
    SubscriberTimes subscriber_times;
};

class RealBackend final : public Backend, public std::enable_shared_from_this<RealBackend> {
public:
    // Never fails: every file problem leaves its default. Starts no thread
    // and does not contact the daemon.
    static std::shared_ptr<RealBackend> create(BackendConfig config, BackendSeams seams = {});
    ~RealBackend() override;
    RealBackend(const RealBackend&) = delete;
    RealBackend& operator=(const RealBackend&) = delete;

    // A backend row of the page's command table, matched exactly; any other name is
    // {"code": "UNKNOWN_COMMAND"}. A non-object args reads as {}.
    CallResult call(std::string_view command, nlohmann::json args) override;
    nlohmann::json state() override;
    std::string language() const override;
    nlohmann::json settings() const override;
    // The first hooks stay; later ones are dropped.
    void start(std::shared_ptr<ShellHooks> hooks) override;
    // Ends what runs on the backend's own threads: transfers in flight end
    // as "STOPPED", the update worker and the event subscriber are stopped
    // and joined, a sign-in is ended; none starts again. The app calls it as
    // it quits, before letting the backend go (a thread still holding the
    // backend would otherwise be the one to end it, as the process exits);
    // the destructor does the same.
    void stop_threads();
    // Set once stop_threads() began: transfers and waits made for this
    // backend end at it.
    const std::atomic<bool>& quitting() const { return quitting_; }

    const BackendConfig& config() const { return config_; }
    // What differs by install mode, chosen once from config().install_mode.
    const AppMode& mode() const { return mode_; }
    // Whole Unix seconds on the backend's clock (the tests' own, when given).
    std::int64_t now() const { return seams_.unix_now(); }
    SettingsStore& settings_store() { return settings_; }
    const std::shared_ptr<DaemonClient>& client() const { return client_; }
    const std::filesystem::path& last_report_path() const { return last_report_path_; }
    const BackendSeams& seams() const { return seams_; }
    const TrustedKeys& release_keys() const { return release_keys_; }
    // Empty until start.
    std::shared_ptr<ShellHooks> hooks() const;
    // The fake-root mode's keeper of the daemon on its root; none elsewhere,
    // where launchd keeps the installed daemon.
    DaemonKeeper* keeper() const { return keeper_.get(); }

    // The state record under its lock; hold the guard briefly, never across
    // a daemon request or a child process.
    class Locked {
    public:
        BackendState* operator->() { return state_; }
        BackendState& operator*() { return *state_; }

    private:
        friend class RealBackend;
        Locked(std::mutex& m, BackendState& s) : lock_(m), state_(&s) {}
        std::unique_lock<std::mutex> lock_;
        BackendState* state_;
    };
    Locked lock_state() { return Locked(state_mutex_, state_); }

    // One daemon command with `lang` set from the settings (a non-object
    // args becomes {}); clears daemon_up when no socket answers, or when the
    // daemon does not answer and the event connection does not hear it
    // either. `once` as in DaemonClient::call. A daemon state someone asked
    // to be shown while this call held the connection is asked for and
    // shown as it ends.
    Result<nlohmann::json, DaemonError> daemon_call(Command cmd, nlohmann::json args,
                                                    std::chrono::seconds read_timeout, bool once = false);
    // The result, or {"ok": false, "error_code", "detail"} with the entries
    // of `extra` (when an object) added over it.
    nlohmann::ordered_json daemon_call_json(Command cmd, nlohmann::json args,
                                            std::chrono::seconds read_timeout,
                                            const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

    nlohmann::json cmd_settings_get(const nlohmann::json& args) const;
    // "exit.reconnect": the daemon's "protect.on" without the precheck,
    // between progress 40 and 100, then a fresh state.
    nlohmann::ordered_json cmd_exit_reconnect();
    CallResult cmd_settings_set(const nlohmann::json& args);
    // The allowed local ports and the API base handed to the installed
    // daemon ("settings.apply"): {"ok": true, "applied": true} once in
    // effect; {"ok": true, "applied": false} with nothing installed (the
    // install takes them); a failure object with "applied" false when an
    // install exists and its daemon did not take them.
    nlohmann::json apply_install_settings();
    // "clean.run": the normal clean, or with mode "thorough" the thorough
    // one (its archive, the removal, the reinstall of Claude Code).
    // Every failure is an answer with "ok" false, never a rejection.
    CallResult cmd_clean_run(const nlohmann::json& args);
    // "protect.on": the daemon's protect.on when one answers, otherwise
    // the privileged install of the daemon with the staged exit handed
    // over. Every outcome is an answer, never a rejection.
    CallResult cmd_protect_on(const nlohmann::json& args);
    // "clean.restore": an archive back into the home, or the rollback of a
    // normal clean that deleted nothing; answers, never rejects.
    CallResult cmd_clean_restore(const nlohmann::json& args);
    // "health.run" {level}: the daemon's report (when it gives a readable
    // one) merged with the app's scan, kept in last-report.json; an unread
    // level is "quick". Never fails.
    nlohmann::json cmd_health_run(const nlohmann::json& args);
    // "health.fix" {item_id, detail}: one row or one line repaired, answered
    // with the nine keys; an unread item_id is {"code": "UNKNOWN_SETTING"}.
    CallResult cmd_health_fix(const nlohmann::json& args);
    // "update.apply": the newer release's package handed to the daemon's
    // install; always an answer {"ok", "error_code", ...}, never a rejection.
    nlohmann::ordered_json cmd_update_apply();
    // "uninstall.run" {confirm, keep_backups}: the daemon's own uninstall,
    // else the privileged one while the daemon's property list is there,
    // then the app's clean-up and an uninstalled state.
    CallResult cmd_uninstall_run(const nlohmann::json& args);

    // The Claude sign-in: the address (starting the tool when none runs),
    // opening it, and passing the user's code back.
    CallResult cmd_login_get_url();
    CallResult cmd_login_open_browser();
    CallResult cmd_login_submit_code(const nlohmann::json& args);
    // Writes the diagnostics file: {"path"}.
    CallResult cmd_diag_export();

    // Before protection goes on: nothing when the app's scan offers no
    // switch to the official Claude Code, or the switch (health.fix of
    // "entries") took; otherwise the reason it did not (possibly empty).
    std::optional<std::string> ensure_official_claude();
    // The progress of protect.on, also while protect.resume runs its precheck.
    static constexpr std::string_view kProtectOnOp = "protect.on";
    // The refusal of protect.on or protect.resume after the precheck: an
    // "error" event pointing to the check-up, the "protect.on" progress
    // ended, and {"ok": false, "error_code": "CONFIG_INVALID", ...}.
    nlohmann::json refuse_protect_on(const std::string& reason);

    // Starts the event subscriber thread once; later calls do nothing.
    void ensure_subscriber();

    // After an install, in this order: spawn_daemon_child, wait_for_daemon,
    // ensure_subscriber, apply_staged_exit.
    //
    // Fake-root mode only (elsewhere launchd runs the daemon): the keeper
    // starts the plan's daemon program as the app's child, ending the one
    // before it (DaemonKeeper::start). A start that fails is logged, not
    // reported; wait_for_daemon then runs out.
    void spawn_daemon_child(const InstallPlan& plan);
    // At start in the fake-root mode: the keeper keeps the daemon of an
    // install on the root (its LaunchDaemon property list), whoever started
    // it, starting it now when none runs, as launchd starts the installed
    // daemon on a Mac.
    void keep_installed_daemon();
    // Tries the daemon socket every 200 ms until `deadline` has passed on the
    // daemon clock, or `gone` (when given) says the daemon waited for has
    // ended: true, with daemon_up set, once it accepts; false leaves
    // daemon_up as it was.
    bool wait_for_daemon(std::chrono::milliseconds deadline, const std::function<bool()>& gone = nullptr);
    // "health.fix" of the fence row while no daemon answers and an install
    // is there (its job, or the app's own record of it): the daemon started
    // again as the install starts it (the keeper here, launchd or the
    // privileged install on a Mac), then the answer of what answers now,
    // with "service" {"answering", "started_by"}. Nothing when a daemon
    // answers or nothing is installed: the row's own repair runs then.
    std::optional<nlohmann::ordered_json> restart_silent_service();
    // Keeps what a successful install reported: the engine port, the
    // install record in install.json, and the end of an uninstalled state.
    void record_install(const InstallReport& report);
    // Hands the staged exit to the daemon ("exit.set_proxy" or
    // "exit.import_key"). Nothing staged: {"ok": true, "error_code": null}
    // and no request. The daemon's result is answered as it came; the exit
    // is dropped only when that result's `ok` is true, and put back (over
    // one staged meanwhile) otherwise, also when the request failed, which
    // answers {"ok": false, "error_code", "detail"}.
    nlohmann::ordered_json apply_staged_exit();
    // Stages the key file just read (replacing any staged exit) for the
    // install to hand over.
    void store_identity_summary(const std::string& path, std::string content, const keyfiles::KeyFileSummary& summary);

    // Interface events leave only through here; dropped until start attached
    // the shell's hooks.
    void emit(std::string_view event, const nlohmann::json& payload);
    // "consent:required" {"kind", "text"}.
    void emit_consent(std::string_view kind, std::string_view text);
    // Records the app's long operation in `pending` (below 100 and a long
    // operation's name) or clears it, then emits "progress".
    void progress(std::string_view op, std::uint8_t percent, std::string_view text);
    // "state:changed" with the snapshot built without asking the daemon.
    void emit_state_changed();
    // "error" with the code's texts in the user's language and the given
    // action, or the code's own suggestion.
    void emit_error(ErrorCode code, std::optional<Action> action = std::nullopt);

    // "state.get": asks the daemon (DaemonClient::kStateWait at most) and
    // answers the interface state; never fails (a daemon that does not answer
    // gives the cached or offline state).
    nlohmann::json fetch_state();
    // The daemon's state, asked for and emitted as "state:changed"; while
    // another request holds the daemon connection, asked for by that
    // request's caller as soon as it ends, so that the event thread never
    // waits behind a long command.
    // `pushed`: a state the daemon pushed, shown should the ask fail.
    void show_daemon_state(std::optional<State> pushed = std::nullopt);
    // The interface state from `fresh` (numbered `seq` when remember_state
    // gave it one), else from the last daemon state while the daemon is up,
    // else from local facts. Its "seq" orders it among the others.
    nlohmann::json state_snapshot(std::optional<State> fresh = std::nullopt, std::uint64_t seq = 0);
    // The daemon's state with what only the app knows.
    State complete_state(State state, Language lang);
    // Records a daemon state: daemon up, cached, and its exit remembered
    // (also in exit-cache.json) unless it has none. Answers its number.
    std::uint64_t remember_state(const State& state);
    // The event connection's verdicts: the daemon answers again (its state
    // shown, install settings left waiting handed over), or it has stopped
    // answering (shown as not answering, with what the app last knew).
    void daemon_answering();
    void daemon_silent();
    DaemonPulse& pulse() { return *pulse_; }

private:
    RealBackend(BackendConfig config, BackendSeams seams);
    State offline_state(Language lang);
    // daemon_up as a failed request leaves it.
    void note_failure(const DaemonError& error);
    // Runs what waited for the daemon connection: install settings left
    // waiting, then the daemon's state to show.
    void run_due();

    BackendConfig config_;
    AppMode mode_;
    BackendSeams seams_;
    SettingsStore settings_;
    std::filesystem::path last_report_path_;
    TrustedKeys release_keys_;
    std::shared_ptr<DaemonPulse> pulse_;
    std::shared_ptr<DaemonClient> client_;
    // A daemon state to show, and install settings to hand over, once the
    // request holding the connection ends.
    std::atomic<bool> state_due_{false};
    std::atomic<bool> settings_due_{false};
    // "state:changed" leaves in the order of the snapshots' numbers: one
    // built earlier and sent later is dropped, unless it says the same as
    // the last one sent (its number aside).
    std::mutex emit_mutex_;
    std::uint64_t emitted_seq_ = 0;
    nlohmann::json emitted_state_;
    mutable std::mutex hooks_mutex_;
    std::shared_ptr<ShellHooks> hooks_;
    std::mutex state_mutex_;
    BackendState state_;
    std::atomic<bool> quitting_{false};
    // Guards the two threads below; never held by them.
    std::mutex threads_mutex_;
    os::StoppableThread subscriber_;     // the daemon's event stream, from start
    os::StoppableThread update_worker_;  // the background update checks
    // Last, so that it goes first: it ends its child as it goes.
    std::unique_ptr<DaemonKeeper> keeper_;
};

}  // namespace vorlo
