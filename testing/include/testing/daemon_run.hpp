#pragma once
// The daemon program run as its callers run it: `vasteld run` on a fixture
// root, the stand-in engine, clients that really are the protected user (or
// are not). The including program defines VORLO_VASTELD and VORLO_SING_BOX,
// the built programs; where the test runner staged copies another user can
// start, environment variables of the same names name them.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/frames.hpp"
#include "ipc/install_id.hpp"
#include "testing/children.hpp"
#include "testing/eventually.hpp"
#include "testing/files.hpp"
#include "testing/ports.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_user.hpp"

#if !defined(VORLO_VASTELD) || !defined(VORLO_SING_BOX)
#error "testing/daemon_run.hpp runs the built daemon: define VORLO_VASTELD and VORLO_SING_BOX"
#endif

namespace vorlo::testing {

// The built program, or the copy the test runner staged under `name`.
inline std::string staged_program(const char* name, const char* built) {
    const char* copy = std::getenv(name);
    return copy && *copy ? copy : built;
}

inline const std::string kDaemonState = "Library/Application Support/Brenmoor/main";

// An install of id "main" for a daemon on `root` to find, with its engine on
// `port`; the gid is one the test user does not carry.
inline void write_receipt(const std::filesystem::path& root, std::uint16_t port, std::uint32_t gid = 7777) {
    const nlohmann::ordered_json doc = {{"id", "main"},
                                        {"port", port},
                                        {"group", layout::group_name("main")},
                                        {"gid", gid},
                                        {"helpers", nlohmann::ordered_json::object()},
                                        {"desktop_policy", "POLICY_PINNED"},
                                        {"version", "0.1.7"}};
    spit(root / kDaemonState / "install.json", doc.dump(2));
}

class DaemonRun {
public:
    // On a root of its own.
    DaemonRun() : DaemonRun(nullptr) {}
    // On `root`, which outlives the run.
    explicit DaemonRun(const TempDir& root) : DaemonRun(&root) {}
    ~DaemonRun() {
        if (child_ && child_->running()) child_->stop();
    }
    DaemonRun(const DaemonRun&) = delete;
    DaemonRun& operator=(const DaemonRun&) = delete;

    const std::filesystem::path& root() const { return root_.path(); }
    // The engine port of this run's receipt, free when the run was made.
    std::uint16_t port() const { return port_; }
    std::filesystem::path state(const std::string& name) const { return root() / kDaemonState / name; }
    std::filesystem::path socket() const { return root() / "var/run/brenmoor/main.sock"; }
    std::string log() const { return slurp(state("vasteld.log")); }
    // The daemon's standard output and error.
    std::string output() const { return slurp(out_.path() / "out"); }

    // The install receipt, before a start or for a running daemon's next tick.
    void receipt(std::uint32_t gid = 7777) { write_receipt(root(), port_, gid); }

    // Starts the daemon on the root (or on `at`), protecting the test user.
    void start(const std::filesystem::path& at = {}) {
        const auto user = test_user();
        const std::filesystem::path r = at.empty() ? root() : at;
        listening_before_ = count_listening();
        std::vector<std::string> argv{staged_program("VORLO_VASTELD", VORLO_VASTELD),
                                      "run", "--id", "main", "--root", r.string(), "--uid",
                                      std::to_string(user.uid), "--gid", std::to_string(user.gid), "--home",
                                      "/Users/alice", "--user", "alice"};
        if (file_limit_) {
            // Set in the shell that then becomes the daemon: soft and hard
            // alike, so the daemon cannot raise it; the test's own stays.
            argv.insert(argv.begin(),
                        {"/bin/sh", "-c", "ulimit -n " + std::to_string(file_limit_) + R"( && exec "$0" "$@")"});
        }
        child_.emplace(argv, env(), std::nullopt, (out_.path() / "out").string());
    }
    // The next start runs under this descriptor limit (soft and hard).
    void limit_files(unsigned n) { file_limit_ = n; }
    // One more "NAME=value" for the next start.
    void add_env(std::string entry) { extra_env_.push_back(std::move(entry)); }
    // This start's server is up: an earlier run's line and socket do not
    // count. A daemon starting on a loaded machine may take a while.
    bool serving() {
        return eventually(
            [&] { return std::filesystem::exists(socket()) && count_listening() > listening_before_; },
            std::chrono::seconds(60));
    }
    // Sends a signal to the running daemon, without waiting.
    void signal(int sig) { child_->signal(sig); }
    bool running() { return child_ && child_->running(); }
    int pid() const { return child_ ? child_->pid() : -1; }
    // Waits for the end; the exit code, 128 + the signal, or -1 when it
    // did not end.
    int finish(int sig = 0) {
        if (sig) child_->signal(sig);
        auto st = child_->wait_for(std::chrono::seconds(30));
        if (!st) return -1;
        return WIFEXITED(*st) ? WEXITSTATUS(*st) : 128 + WTERMSIG(*st);
    }
    // Dies at once, as a crash would: socket, engine and rules left behind.
    int kill() { return finish(SIGKILL); }

    // One request from a process of the given identity.
    Result<Response, std::string> ask(const std::string& cmd, nlohmann::json args, std::uint32_t uid,
                                      std::uint32_t gid, std::vector<std::uint32_t> groups = {}) {
        using std::chrono::seconds;
        PeerClient client(socket().string(), uid, gid, groups);
        if (client.fd() < 0) return err("connect failed");
        if (!rpc::write_frame(client.fd(), Request{7, cmd, std::move(args)}, os::Deadline::after(seconds(30))))
            return err("write failed");
        auto frame = rpc::read_frame(client.fd(), os::Deadline::after(seconds(30)));
        if (!frame || !frame->response()) return err("no response");
        return *frame->response();
    }
    Result<Response, std::string> ask(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
        const auto u = test_user();
        return ask(cmd, std::move(args), u.uid, u.gid);
    }

private:
    explicit DaemonRun(const TempDir* root) : root_(root ? *root : own_root_) {
        // The protected user must reach the socket below the root.
        ::chmod(root_.path().c_str(), 0755);
    }

    std::vector<std::string> env() const {
        std::vector<std::string> all{"TZ=UTC", "PATH=/usr/bin:/bin",
                                     "VASTEL_SING_BOX=" + staged_program("VORLO_SING_BOX", VORLO_SING_BOX)};
        all.insert(all.end(), extra_env_.begin(), extra_env_.end());
        return all;
    }
    std::size_t count_listening() const {
        static constexpr std::string_view kListening = "rpc: listening on";
        const std::string text = log();
        std::size_t n = 0;
        for (auto at = text.find(kListening); at != std::string::npos; at = text.find(kListening, at + 1)) ++n;
        return n;
    }

    std::vector<std::string> extra_env_;
    unsigned file_limit_ = 0;
    std::size_t listening_before_ = 0;
    std::uint16_t port_ = free_port();
    TempDir own_root_;
    const TempDir& root_;
    TempDir out_;
    std::optional<Child> child_;
};

}  // namespace vorlo::testing
