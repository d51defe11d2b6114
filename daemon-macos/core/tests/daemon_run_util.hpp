#pragma once
// The daemon program run as its callers run it: a fixture root, the stand-in
// engine, clients that really are the protected user (or are not).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon-macos/fence/fence.hpp"
#include "daemon-macos/receipt/receipt.hpp"
#include "ipc/frames.hpp"
#include "ipc/install_id.hpp"
#include "testing/children.hpp"
#include "testing/files.hpp"
#include "testing/key_files.hpp"
#include "testing/ports.hpp"
#include "testing/ps_table.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_user.hpp"

namespace vorlo::testing {

using namespace std::chrono_literals;

inline const std::string kState = "Library/Application Support/Brenmoor/main";

// How often `line` occurs in `text`.
inline std::size_t count(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// Log lines without their time stamps.
inline std::vector<std::string> texts(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const auto blank = line.find(' ');
        out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return out;
}

class DaemonRun {
public:
    DaemonRun() {
        // The protected user must reach the socket below the root.
        ::chmod(root_.path().c_str(), 0755);
    }
    ~DaemonRun() {
        if (child_ && child_->running()) child_->stop();
    }

    const std::filesystem::path& root() const { return root_.path(); }
    // The engine port of this run's receipt, free when the run was made.
    std::uint16_t port() const { return port_; }
    std::filesystem::path state(const std::string& name) const { return root() / kState / name; }
    std::filesystem::path socket() const { return root() / "var/run/brenmoor/main.sock"; }
    std::string log() const { return slurp(state("vasteld.log")); }
    std::string output() const { return slurp(out_.path() / "out"); }

    void receipt(std::uint32_t gid = 7777) {
        Receipt r;
        r.id = "main";
        r.port = port_;
        r.group = layout::group_name("main");
        r.gid = gid;
        r.desktop_policy = "POLICY_PINNED";
        r.version = "0.1.7";
        spit(state("install.json"), *r.to_json());
    }

    void start(const std::filesystem::path& at = {}) {
        const auto user = test_user();
        const std::filesystem::path r = at.empty() ? root() : at;
        listening_before_ = count(log(), kListening);
        std::vector<std::string> argv{VORLO_VASTELD, "run", "--id", "main", "--root", r.string(), "--uid",
                                      std::to_string(user.uid), "--gid", std::to_string(user.gid), "--home",
                                      "/Users/alice", "--user", "alice"};
        if (file_limit_) {
            // Set in the shell that then becomes the daemon: soft and hard
            // alike, so the daemon cannot raise it; the test's own stays.
            argv.insert(argv.begin(), {"/bin/sh", "-c", "ulimit -n " + std::to_string(file_limit_) + R"( && exec "$0" "$@")"});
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
            [&] { return std::filesystem::exists(socket()) && count(log(), kListening) > listening_before_; }, 60s);
    }
    // Sends a signal to the running daemon, without waiting.
    void signal(int sig) { child_->signal(sig); }
    bool running() { return child_ && child_->running(); }
    int pid() const { return child_ ? child_->pid() : -1; }
    // Waits for the end; the exit status.
    int finish(int sig = 0) {
        if (sig) child_->signal(sig);
        auto st = child_->wait_for(20s);
        if (!st) return -1;
        return WIFEXITED(*st) ? WEXITSTATUS(*st) : 128 + WTERMSIG(*st);
    }

    // One request from a process of the given identity.
    Result<Response, std::string> ask(const std::string& cmd, nlohmann::json args, std::uint32_t uid,
                                      std::uint32_t gid, std::vector<std::uint32_t> groups = {}) {
        PeerClient client(socket().string(), uid, gid, groups);
        if (client.fd() < 0) return err("connect failed");
        if (!rpc::write_frame(client.fd(), Request{7, cmd, std::move(args)}, os::Deadline::after(10s)))
            return err("write failed");
        auto frame = rpc::read_frame(client.fd(), os::Deadline::after(10s));
        if (!frame || !frame->response()) return err("no response");
        return *frame->response();
    }
    Result<Response, std::string> ask(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
        const auto u = test_user();
        return ask(cmd, std::move(args), u.uid, u.gid);
    }

private:
    std::vector<std::string> env() const {
        std::vector<std::string> all{"TZ=UTC", "PATH=/usr/bin:/bin", std::string("VASTEL_SING_BOX=") + VORLO_SING_BOX};
        all.insert(all.end(), extra_env_.begin(), extra_env_.end());
        return all;
    }

    static constexpr const char* kListening = "rpc: listening on";
    std::vector<std::string> extra_env_;
    unsigned file_limit_ = 0;
    std::size_t listening_before_ = 0;
    std::uint16_t port_ = free_port();
    TempDir root_;
    TempDir out_;
    std::optional<Child> child_;
};

inline std::string error_of(const Result<Response, std::string>& r) {
    if (!r) return r.error();
    if (r->ok || !r->error) return "ok";
    return std::string(to_string(r->error->code)) + " " + r->error->detail.value_or("");
}

inline const std::string kPass = R"({"id":"main","op":"run","restarting":false,"status":"PASS","uninstalled":false})";

}  // namespace vorlo::testing
