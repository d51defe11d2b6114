#include "backend/daemon_keeper.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "backend/daemon_client.hpp"
#include "exit/date.hpp"
#include "os/fd.hpp"
#include "os/io.hpp"
#include "os/log_file.hpp"
#include "os/spawn.hpp"
#include "os/thread_name.hpp"

namespace vorlo {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
// Install "main"'s state folder, as the daemon's layout names it below "/".
constexpr const char* kStateDir = "Library/Application Support/Brenmoor/main";

std::string seconds_text(Clock::duration d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", std::chrono::duration<double>(d).count());
    return buf;
}
}  // namespace

fs::path keeper::log_path(const fs::path& root) { return root / kStateDir / "vasteld.log"; }

fs::path keeper::lock_path(const fs::path& root) { return root / kStateDir / "vasteld.lock"; }

// Everything the watching thread shares with the handle. `ops` makes each
// start, look, stop and release whole: none sees another's half-made child.
struct DaemonKeeper::Core {
    KeeperSetup setup;
    std::mutex ops;
    std::optional<os::Child> child;
    std::atomic<pid_t> pid{-1};
    std::atomic<bool> keeping{false};
    std::optional<InstallPlan> plan;
    std::optional<Clock::time_point> last_start;
    // When the daemon that went is started again; none while one runs.
    std::optional<Clock::time_point> restart_at;

    explicit Core(KeeperSetup s) : setup(std::move(s)) {
        if (!setup.clock) setup.clock = std::make_shared<SteadyDaemonClock>();
    }

    // One line in the daemon's log, beside the daemon's own (each its own
    // whole write on an append-only file, so the two never cut into each
    // other). Opened for each line and never moved aside here: the daemon
    // rotates the file, and a line goes to the file there is now. A root
    // without its state folder gets none.
    void log(const std::string& text) {
        auto file = os::open_private_append(keeper::log_path(setup.root));
        if (!file) return;
        const std::string line = date::rfc3339_local(static_cast<std::int64_t>(std::time(nullptr))) + " keeper: " +
                                 text + "\n";
        (void)os::write_all(file->get(), line);
    }

    // Whether a daemon runs on the root, whoever started it: its lock is
    // held (from before it serves until it has stopped), or something
    // answers on its socket. Taking a free lock for a moment is the one way
    // to see it is free; a daemon starting in that moment is refused, and
    // the next look starts one. A daemon that serves is never connected to.
    bool daemon_runs() {
        {
            auto lock = os::lock_file(keeper::lock_path(setup.root), 0600);
            if (!lock && lock.error().err == EWOULDBLOCK) return true;
        }
        return static_cast<bool>(DaemonClient::connect(setup.socket));
    }

    bool spawn(const InstallPlan& p) {
        os::SpawnSpec spec;
        spec.program = p.program;
        // The plan names the home as it lies inside the root (the daemon maps
        // every path into its root), so both sides see the same folder.
        spec.args = {"run", "--id", "main", "--root", setup.root.string(), "--home", p.home.string(), "--user", p.user};
        // The environment carries what a fixture daemon is pointed at, such
        // as VASTEL_SING_BOX.
        spec.env = os::current_environment();
        // What the daemon says outside its log (why it refused to start, a
        // crash report) lands in the log too.
        auto out = os::open_private_append(keeper::log_path(setup.root));
        if (out) spec.out = spec.err = os::Stdio::from(out->get());
        const auto now = setup.clock->now();
        last_start = now;
        auto started = os::spawn(spec);
        if (!started) {
            restart_at = now + keeper::kRestartThrottle;
            log("vasteld could not be started: " + started.error().display() + "; trying again in " +
                seconds_text(keeper::kRestartThrottle));
            return false;
        }
        restart_at.reset();
        pid = started->pid();
        child = std::move(*started);
        log("started vasteld (pid " + std::to_string(pid.load()) + ")");
        return true;
    }

    // A daemon killed outright would leave its engine running with the
    // engine port and the socket file: the next daemon on that root could
    // never start its engine.
    void end_child() {
        if (!child) return;
        const pid_t was = pid.load();
        const int status = child->terminate(keeper::kStopGrace);
        child.reset();
        pid = -1;
        log("vasteld (pid " + std::to_string(was) + ") stopped by the app: " + os::wait_status_text(status));
    }

    void look() {
        if (!keeping.load() || !plan) return;
        const auto now = setup.clock->now();
        if (child) {
            auto status = child->try_wait();
            if (status && !status->has_value()) return;  // still running
            const pid_t was = pid.load();
            child.reset();
            pid = -1;
            std::string line = "vasteld (pid " + std::to_string(was) + ") ended";
            if (last_start) line += " after " + seconds_text(now - *last_start);
            line += ": " + (status ? os::wait_status_text(**status) : status.error().display());
            if (!setup.installed()) {
                log(line + "; the install is gone, so it stays down");
                return;
            }
            restart_at = last_start ? std::max(now, *last_start + keeper::kRestartThrottle) : now;
            log(line + "; starting it again in " + seconds_text(*restart_at - now));
        }
        if (!restart_at) {
            if (!setup.installed() || daemon_runs()) return;
            // A daemon the keeper did not start has gone.
            restart_at = last_start ? std::max(now, *last_start + keeper::kRestartThrottle) : now;
            log("no vasteld runs on the root; starting one in " + seconds_text(*restart_at - now));
        }
        if (now < *restart_at) return;
        restart_at.reset();
        // The install gone meanwhile, or a daemon started by another hand.
        if (!setup.installed()) return;
        if (daemon_runs()) {
            log("another vasteld holds the root (its lock or its socket); watching it instead");
            return;
        }
        spawn(*plan);
    }
};

DaemonKeeper::DaemonKeeper(KeeperSetup setup) : core_(std::make_shared<Core>(std::move(setup))) {}

DaemonKeeper::~DaemonKeeper() { stop(); }

bool DaemonKeeper::start(const InstallPlan& plan) {
    bool started = false;
    {
        std::lock_guard lock(core_->ops);
        core_->plan = plan;
        core_->keeping = true;
        core_->end_child();
        started = core_->spawn(plan);
    }
    ensure_thread();
    return started;
}

void DaemonKeeper::keep(const InstallPlan& plan) {
    {
        std::lock_guard lock(core_->ops);
        core_->plan = plan;
        core_->keeping = true;
        if (!core_->child && core_->setup.installed() && !core_->daemon_runs()) core_->spawn(plan);
    }
    ensure_thread();
}

void DaemonKeeper::stop() {
    end_thread();
    std::lock_guard lock(core_->ops);
    core_->keeping = false;
    core_->restart_at.reset();
    core_->end_child();
}

pid_t DaemonKeeper::release() {
    end_thread();
    std::lock_guard lock(core_->ops);
    core_->keeping = false;
    core_->restart_at.reset();
    if (!core_->child) return -1;
    const pid_t pid = core_->child->release();
    core_->child.reset();
    core_->pid = -1;
    if (pid > 0) core_->log("vasteld (pid " + std::to_string(pid) + ") goes on without the app");
    return pid;
}

std::optional<pid_t> DaemonKeeper::child_pid() const {
    const pid_t pid = core_->pid.load();
    if (pid <= 0) return std::nullopt;
    return pid;
}

bool DaemonKeeper::keeping() const { return core_->keeping.load(); }

void DaemonKeeper::ensure_thread() {
    std::lock_guard lock(thread_mutex_);
    if (thread_.running()) return;
    auto started = os::StoppableThread::start([core = core_](const os::StopSignal& stop) {
        os::name_thread("brenmoor-daemon-keeper");
        while (!core->setup.clock->pause(keeper::kLookEvery, stop)) {
            std::lock_guard held(core->ops);
            core->look();
        }
    });
    // Without the thread a daemon that goes stays down, as with no keeper.
    if (started) thread_ = std::move(*started);
}

void DaemonKeeper::end_thread() {
    os::StoppableThread thread;
    {
        std::lock_guard lock(thread_mutex_);
        thread = std::move(thread_);
    }
    thread.stop();
}

}  // namespace vorlo
