#include "daemon-macos/core/daemon.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <type_traits>

#include "daemon-macos/core/engine_program.hpp"
#include "daemon-macos/exitrec/secrets.hpp"
#include "os/fd.hpp"
#include "os/file_limit.hpp"
#include "os/thread_name.hpp"
#include "exit/date.hpp"
#include "run_signals.hpp"
#include "start_repairs.hpp"
#include "ipc/frames.hpp"
#include "ipc/install_id.hpp"
#include "ipc/record_io.hpp"

namespace vorlo {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The longest the main thread waits between looks at the stop request and
// the tick's end; each of them also wakes it at once through the run pipe.
// Without a pipe it naps the old short way.
constexpr auto kRunLoopWait = 5s;
constexpr auto kRunLoopNap = 200ms;

std::atomic<bool> g_term_requested{false};
// The write end of the run pipe, or -1: written by the signal handler and by
// the tick thread as it ends, read by run_forever's wait. Made once and never
// closed, so a late signal can never write into a descriptor reused since.
std::atomic<int> g_run_wake{-1};

// Async-signal-safe: one byte into a non-blocking pipe, errno kept.
void wake_run_loop() {
    const int fd = g_run_wake.load();
    if (fd < 0) return;
    const int saved = errno;
    const char byte = 0;
    (void)!::write(fd, &byte, 1);
    errno = saved;
}

// The run pipe's read end, made on first use; -1 when no pipe could be made
// (the wait is then a plain nap).
int run_wait_fd() {
    static const int fd = [] {
        auto pipe = os::make_pipe();
        if (!pipe || !os::set_nonblocking(pipe->write.get()) || !os::set_nonblocking(pipe->read.get())) return -1;
        g_run_wake.store(pipe->write.release());
        return pipe->read.release();
    }();
    return fd;
}

// Until a stop is asked for or the tick loop has ended.
void wait_for_stop(const std::atomic<bool>& tick_done) {
    const int fd = run_wait_fd();
    const auto wait = std::chrono::milliseconds(fd >= 0 ? kRunLoopWait : kRunLoopNap);
    while (!daemon::term_requested() && !tick_done.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
            char drain[64];
            while (::read(fd, drain, sizeof drain) > 0) {
            }
        }
    }
}

// The soft descriptor limit is raised to at most this (macOS's OPEN_MAX, the
// most it allows for a soft limit): far more than the connection cap needs.
constexpr std::size_t kFileLimitCeiling = 10240;

// Descriptors the daemon may open beyond those it holds once started, at
// their peak together: the engine (its lock, pid record, log, output pipe,
// the configuration check and the spawn's pipes), the log's rotation, a pf
// or launchctl run through the gateway (three pipes) and the tick's and the
// commands' reads and probes (they take turns under the core lock). A
// fixture daemon holds 14 once serving and 16 at its peak with the engine
// up, a check-up and an exit test; the real mode adds its pfctl and
// launchctl runs (three pipes each). With room to spare.
constexpr std::size_t kWorkDescriptors = 24;

// How the gateway runs, in one word: "plan", "fixture" or "real".
std::string mode_word(const Sys& sys) {
    if (sys.plans_only()) return "plan";
    return sys.in_fixture() ? "fixture" : "real";
}

// "key file" for a key file and a WireGuard tunnel, "own proxy" otherwise.
const char* kind_word(const LoadedExit& loaded) {
    if (std::holds_alternative<KeyFileExit>(loaded)) return "key file";
    if (const auto* t = std::get_if<Tunnel>(&loaded)) {
        if (std::holds_alternative<TunnelKind::WireGuard>(t->kind.value)) return "key file";
    }
    return "own proxy";
}

// The body of "vasteld-tick". A fault inside one tick is logged and the loop
// goes on: one bad pass must not leave the daemon without its housekeeping.
void tick_loop(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<LockedHandler> locked,
               std::shared_ptr<Core> core, std::shared_ptr<std::atomic<bool>> tick_done,
               std::chrono::milliseconds interval) {
    os::name_thread("vasteld-tick");
    while (!stop->load()) {
        {
            std::lock_guard<std::mutex> g(locked->lock);
            if (core->uninstalled || core->restart_requested) break;
            try {
                core->tick();
            } catch (const std::exception& e) {
                core->log(std::string("tick: internal fault: ") + e.what());
            } catch (...) {
                core->log("tick: internal fault");
            }
        }
        std::this_thread::sleep_for(interval);
    }
    tick_done->store(true);
    wake_run_loop();
}

// Claude Code's managed settings made to follow the fence as stored: an
// earlier version kept the engine's proxy in them while isolation was off,
// and a protect.off killed between its two writes leaves them so. An absent
// fragment is the install's to write; one as it should be is left alone.
void align_managed_settings(Core& core) {
    if (!core.sys.exists(Layout::fragment())) return;
    const ManagedValues values = core.managed_values(managed::recorded_api_base(core.sys, core.layout));
    if (auto now = managed::read_settings_file(core.sys, Layout::fragment()); now && managed::verify(*now, values))
        return;
    if (auto written = core.write_managed_settings())
        core.log(std::string("managed: settings rewritten to follow the fence (") +
                 (values.direct ? "direct" : "through the engine") + ")");
    else
        core.log("managed: " + written.error().display());
}

// The fence, the exit record and the stored exit, brought up unless
// protection is off or its session ran out.
void restore_protection(Core& core, const Receipt& receipt) {
    core.fence = fence::read_fence(core.sys, core.layout);
    if (core.fence.enabled && core.fence.session_until && *core.fence.session_until <= core.now()) {
        // The past end stays in the record, so every later start finds the
        // session over too until a new session or protect.off replaces it.
        core.session_over = true;
        core.upstream = UpstreamStatus::SessionOver;
        // Whether it ended before this daemon's predecessor went away or
        // after is not recorded: only that it is over.
        core.log("session: over since " + date::rfc3339_local(*core.fence.session_until) +
                 "; waiting for protect.on / protect.resume");
    }
    if (core.fence.temp_allow_until && *core.fence.temp_allow_until <= core.now()) {
        // A window that ended while no daemon was there to close it is
        // dropped before the first rules are loaded: otherwise the loads of
        // the start-up pass Claude's group out directly until the first tick.
        core.fence.temp_allow_until.reset();
        core.log("fence: temporary allow window ended while the daemon was down; dropped");
    }
    if (core.fence.enabled) {
        core.fence.engine_pass = false;
        if (auto applied = fence::apply_fence(core.sys, core.layout, receipt, core.fence)) {
            // A window still open is loaded with it: the log says so.
            core.log(core.fence.temp_allow_until
                         ? "fence: deny stage applied (engine port withheld) with the temporary allow window open until " +
                               std::to_string(*core.fence.temp_allow_until)
                         : std::string("fence: deny stage applied (engine port withheld)"));
        } else {
            core.log("fence: " + applied.error().display());
        }
    } else {
        core.log("fence: protection is off (protect.off); not applying rules");
        // A protect.off killed after it stored the state may have left the
        // rules and our hold on pf: pf is made to match the stored state.
        if (auto cleared = fence::apply_fence(core.sys, core.layout, receipt, core.fence); !cleared)
            core.log("fence: " + cleared.error().display());
    }

    align_managed_settings(core);

    core.exit_record = exit::read_record(core.sys, core.layout);
    const auto today = CivilDate::from_unix_days(core.now() >= 0 ? core.now() / 86400 : (core.now() - 86399) / 86400);
    auto loaded = exit::load_exit(core.sys, core.layout, today, core.exit_record.name);
    if (!loaded) {
        core.log("exit: stored exit unusable: " + loaded.error().display());
        if (loaded.error().kind == ExitLoadError::Kind::Identity) {
            core.upstream = UpstreamStatus::Up;
            core.log("exit: key file problem " + loaded.error().text);
        }
    } else if (!*loaded) {
        core.log("exit: none configured; local port stays closed");
    } else {
        core.log(std::string("exit: ") + kind_word(**loaded) + " \"" + exit::exit_name(**loaded) + "\" loaded");
        daemon::repair_exit_record(core, **loaded);
        core.loaded_exit = std::move(**loaded);
        if (core.fence.enabled && !core.session_over) {
            if (auto up = core.bring_up_exit(false)) {
                core.log("exit: engine up");
            } else {
                core.log("exit: not up: " + std::string(to_string(up.error().code)) + " " +
                         up.error().detail.value_or(""));
                core.reselect_on_retry = true;
                if (!core.exit_retry_at) core.exit_retry_at = core.now() + 30;
            }
        }
    }
}

}  // namespace

namespace daemon {

void on_term(int) {
    g_term_requested.exchange(true);
    wake_run_loop();
}
bool term_requested() { return g_term_requested.load(); }
void clear_term_request() { g_term_requested.store(false); }

Result<DaemonHandle, Fail> start(Sys sys, Layout layout, DaemonOptions options) {
    // launchd gives a daemon 256 descriptors, a loaded machine fewer; the
    // hard limit is usually far higher.
    const std::size_t file_limit = os::raise_file_limit(kFileLimitCeiling);
    std::shared_ptr<InstallUidPolicy> own_gate;
    std::shared_ptr<const PeerPolicy> policy = options.peer_policy;
    if (!policy) {
        own_gate = std::make_shared<InstallUidPolicy>(sys.uid());
        policy = own_gate;
    }
    auto log = FileLog::create(sys.fs(layout.state_dir()) / "vasteld.log", options.clock);
    auto hub = std::make_shared<EventHub>();
    VORLO_TRY_VOID(sys.ensure_shared_dir(daemon::kRunDir));
    const fs::path socket = sys.fs(rpc::socket_path(layout.id()));

    const fs::path program = options.sing_box ? *options.sing_box : resolve_sing_box(sys);
    const SingBoxVersion version = sing_box_version(sys, program);
    const std::string mode = mode_word(sys);

    auto core = std::make_shared<Core>(std::move(sys), std::move(layout), options, hub, log, program, version);
    core->peer_gate = own_gate;
    core->log("vasteld " + std::string(kDaemonVersion) + " starting for id " + core->layout.id() + " (" + mode +
              " mode)");
    core->log("sing-box: " + path_text(program) + " (" + std::to_string(version.major) + "." +
              std::to_string(version.minor) + ")");

    daemon::sweep_own_temporaries(*core);
    daemon::remove_shadowed_secret(*core);
    daemon::stop_left_engine(*core);

    core->set_receipt(status::read_receipt(core->sys, core->layout));
    if (!core->receipt) {
        core->log("NOT_INSTALLED: no install receipt; serving state only");
    } else {
        const Receipt receipt = *core->receipt;
        restore_protection(*core, receipt);
        core->drain_steps();
    }
    core->write_engine_status(true);

    // A cap the descriptor limit cannot hold would leave every new client,
    // the app among them, failing in accept before the cap makes room.
    ServerLimits limits = ServerLimits{}.fitted(file_limit, os::open_descriptors() + kWorkDescriptors);
    if (limits.max_connections < ServerLimits{}.max_connections)
        core->log("rpc: descriptor limit " + std::to_string(file_limit) + "; up to " +
                  std::to_string(limits.max_connections) + " connections, " +
                  std::to_string(limits.max_subscriptions) + " subscribed");

    auto locked = std::make_shared<LockedHandler>(core);
    ServerConfig config;
    config.path = socket.string();
    config.mode = static_cast<mode_t>(options.socket_mode);
    config.handler = locked;
    config.hub = hub;
    config.log = log;
    config.policy = policy;
    config.limits = limits;
    config.app = options.app ? *options.app : core->sys.fs(Layout::app_executable());
    auto server = RpcServer::start(std::move(config));
    if (!server) return unexpected(Fail("SOCKET_BIND_FAILED", path_text(socket) + ": " + server.error()));
    core->log("rpc: listening on " + path_text(socket));

    DaemonHandle h;
    h.socket_path = socket;
    h.server = std::move(*server);
    h.core = core;
    h.locked = locked;
    h.hub = hub;
    h.log = log;
    h.stop = std::make_shared<std::atomic<bool>>(false);
    h.tick_done = std::make_shared<std::atomic<bool>>(false);
    try {
        h.tick_thread = std::thread(tick_loop, h.stop, locked, core, h.tick_done, options.tick_interval);
    } catch (const std::system_error& e) {
        return unexpected(Fail("THREAD_SPAWN_FAILED", e.code().message()));
    }
    return h;
}

std::pair<int, std::string> run_forever(Sys sys, Layout layout, DaemonOptions options) {
    const std::string id = layout.id();
    // Caught before start-up: the socket is served before start returns, and
    // a stop asked for from then on must still shut down in order (withdraw
    // the engine port, remove the socket) rather than kill the daemon.
    (void)run_wait_fd();  // made before the handler can need it
    catch_signals(on_term);

    auto started = start(std::move(sys), std::move(layout), std::move(options));
    if (!started) {
        const nlohmann::json out = {{"detail", started.error().text},
                                    {"error_code", started.error().code},
                                    {"op", "run"},
                                    {"status", "FAIL"}};
        return {1, record_io::compact(out)};
    }
    DaemonHandle h = std::move(*started);

    wait_for_stop(*h.tick_done);

    bool uninstalled = false;
    bool restarting = false;
    if (h.tick_done->load()) {
        std::lock_guard<std::mutex> g(h.locked->lock);
        uninstalled = h.core->uninstalled;
        restarting = h.core->restart_requested;
    }
    auto core = h.core;
    DaemonHandle::shutdown(std::move(h));
    if (uninstalled) core->sys.bootout_own_job(layout::kJobLabel);
    const nlohmann::json out = {
        {"id", id}, {"op", "run"}, {"restarting", restarting}, {"status", "PASS"}, {"uninstalled", uninstalled}};
    return {0, record_io::compact(out)};
}

}  // namespace daemon

void DaemonHandle::shutdown(DaemonHandle h) {
    h.stop->store(true);
    if (h.server) {
        h.server->stop();
        h.server.reset();
    }
    if (h.tick_thread.joinable()) h.tick_thread.join();

    std::lock_guard<std::mutex> g(h.locked->lock);
    Core& core = *h.core;
    try {
        if (core.uninstalled) core.sys.remove_dir_if_empty(daemon::kRunDir);
        if (core.receipt && core.fence.enabled && core.fence.engine_pass) {
            FenceState withdrawn = core.fence;
            withdrawn.engine_pass = false;
            if (auto applied = fence::apply_fence(core.sys, core.layout, *core.receipt, withdrawn)) {
                core.fence = withdrawn;
                core.log("shutdown: engine port withdrawn");
            } else {
                core.log("shutdown: fence: " + applied.error().display());
            }
        }
        if (core.engine) {
            core.engine->stop();
            core.log("shutdown: engine stopped");
        }
        core.probe_v4_ok = false;
        if (!core.uninstalled) core.write_engine_status(true);
        core.drain_steps();
    } catch (const std::exception& e) {
        core.log(std::string("shutdown: internal fault: ") + e.what());
    }
    core.log("vasteld stopped");
}

}  // namespace vorlo
