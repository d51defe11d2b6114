// The real daemon in its fixture mode for the backend's end-to-end tests:
// one on a root of its own, and the backend that talks to it.
#pragma once
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/real_backend.hpp"
#include "backend/wire_readers.hpp"
#include "base/sha256.hpp"
#include "exit/date.hpp"
#include "ipc/install_id.hpp"
#include "../tests/proxy_free_env.hpp"
#include "testing/children.hpp"
#include "testing/eventually.hpp"
#include "testing/files.hpp"
#include "testing/installer_guard.hpp"
#include "testing/key_files.hpp"
#include "testing/payload.hpp"
#include "testing/peers.hpp"
#include "testing/ports.hpp"
#include "testing/release_signer.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_user.hpp"
#include "../tests/recording_hooks.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A built program, or the copy the test runner staged where the test user
// can start it.
inline std::string program(const char* staged, const char* built) {
    const char* copy = std::getenv(staged);
    return copy && *copy ? copy : built;
}

// An install for a daemon on `root` to find; the gid is one the test user
// does not carry.
inline void write_receipt(const fs::path& root) {
    const json doc = {{"id", "main"},       {"port", testing::free_port()},
                      {"group", layout::group_name("main")}, {"gid", 7777},
                      {"helpers", json::object()}, {"desktop_policy", "POLICY_PINNED"},
                      {"version", "0.1.7"}};
    testing::spit(root / "Library/Application Support/Brenmoor/main/install.json", doc.dump(2));
}

class FixtureDaemon {
public:
    // On a root of its own, or on `root` (which must outlive it).
    // `installed`: the receipt is there from the start. `extra_env`: more
    // "NAME=value" entries for the daemon.
    explicit FixtureDaemon(const testing::TempDir* root = nullptr, std::vector<std::string> extra_env = {},
                           bool installed = false)
        : root_(root ? *root : own_root_) {
        ::chmod(root_.path().c_str(), 0755);
        if (installed) receipt();
        std::vector<std::string> env{"TZ=UTC", "PATH=/usr/bin:/bin",
                                     "VASTEL_SING_BOX=" + program("VORLO_SING_BOX", VORLO_SING_BOX)};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        const auto user = testing::test_user();
        child_.emplace(std::vector<std::string>{program("VORLO_VASTELD", VORLO_VASTELD), "run", "--id", "main", "--root", root_.str(), "--uid",
                                                std::to_string(user.uid), "--gid", std::to_string(user.gid), "--home",
                                                "/Users/alice", "--user", "alice"},
                       env, std::nullopt, (root_.path() / "out").string());
    }
    ~FixtureDaemon() {
        if (child_->running()) child_->stop();
    }

    const fs::path& root() const { return root_.path(); }
    fs::path socket() const { return root_.path() / "var/run/brenmoor/main.sock"; }
    std::string log() const { return testing::slurp(root_.path() / "Library/Application Support/Brenmoor/main/vasteld.log"); }
    // An install for the daemon to find on its next tick.
    void receipt() { write_receipt(root_.path()); }
    std::string output() const { return testing::slurp(root_.path() / "out"); }
    bool serving() {
        for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
            if (DaemonClient::connect(socket())) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    void stop() { child_->stop(); }
    // Dies at once, as a crash would: socket, engine and rules left behind.
    void kill() {
        child_->signal(SIGKILL);
        (void)child_->wait_for(10s);
    }

private:
    testing::TempDir own_root_;
    const testing::TempDir& root_;
    std::optional<testing::Child> child_;
};

// A real daemon on a loaded machine: up to a minute.
inline bool wait_for(const std::function<bool()>& done) { return testing::eventually(done, 60s); }

inline std::shared_ptr<RealBackend> backend_for(const testing::TempDir& dir, const fs::path& socket) {
    BackendConfig c;
    c.data_dir = dir / "data";
    c.home = dir / "home";
    c.socket_path = socket;
    return RealBackend::create(c);
}

}  // namespace
}  // namespace vorlo
