// The real daemon in its fixture mode for the backend's end-to-end tests
// (testing::DaemonRun runs it), and the backend that talks to it: on a
// folder of its own, or on the daemon's fake root as the app runs there.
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

#include <gtest/gtest.h>

#include "backend/real_backend.hpp"
#include "backend/wire_readers.hpp"
#include "base/sha256.hpp"
#include "exit/date.hpp"
#include "ipc/install_id.hpp"
#include "recording_hooks.hpp"
#include "testing/children.hpp"
#include "testing/daemon_run.hpp"
#include "testing/eventually.hpp"
#include "testing/files.hpp"
#include "testing/installer_guard.hpp"
#include "testing/key_files.hpp"
#include "testing/payload.hpp"
#include "testing/peers.hpp"
#include "testing/ports.hpp"
#include "testing/proxy_free_env.hpp"
#include "testing/release_signer.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_user.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::DaemonRun;
using testing::staged_program;

inline std::string vasteld_program() { return staged_program("VORLO_VASTELD", VORLO_VASTELD); }
inline std::string engine_program() { return staged_program("VORLO_SING_BOX", VORLO_SING_BOX); }

// A real daemon on a loaded machine: up to a minute.
inline bool wait_for(const std::function<bool()>& done) { return testing::eventually(done, 60s); }

inline const fs::path kStateDir = testing::kDaemonState;

// A backend with its data and home in `dir`, talking to the daemon at `socket`.
inline std::shared_ptr<RealBackend> backend_for(const testing::TempDir& dir, const fs::path& socket) {
    BackendConfig c;
    c.data_dir = dir / "data";
    c.home = dir / "home";
    c.socket_path = socket;
    return RealBackend::create(c);
}

// The app on the fake root `root`, as fixture mode runs it: its data in
// `app`, its home there too unless given, the daemon's socket below the root.
inline BackendConfig fake_root_config(const fs::path& root, const testing::TempDir& app,
                                      std::optional<fs::path> home = std::nullopt) {
    BackendConfig c;
    c.data_dir = app / "data";
    c.home = home ? *home : app / "home";
    c.socket_path = root / "var/run/brenmoor/main.sock";
    c.install_mode = install_mode::FakeRoot{root};
    return c;
}

// The processes whose command line mentions `text`.
inline std::vector<std::string> processes_naming(const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string cmdline = testing::proc_text(entry.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(text) != std::string::npos) found.push_back(entry.path().filename().string() + ": " + cmdline);
    }
    return found;
}

// A built payload in `dir`: the built daemon, the fixture engine in place of
// the real one (the install copies the payload's), and the manifest. Its
// daemon is a launcher of the built one: the debug build's program is some
// hundred megabytes, which the payload, the install's digest checks and its
// copy into the root would each read in full, seconds apiece on a busy
// machine, while the install treats any program's bytes alike.
inline void build_payload(const fs::path& dir) {
    static const testing::TempDir launchers;
    const fs::path launcher = launchers / "vasteld";
    if (!fs::exists(launcher)) {
        testing::spit_program(launcher, "#!/bin/sh\nexec '" + vasteld_program() + "' \"$@\"\n");
        ::chmod(launchers.path().c_str(), 0755);
    }
    testing::write_built_payload(dir, launcher, engine_program());
}

// The app's install passes no port, so it asks for the id's default, which
// another program or test run may hold: the fixture answers on `root` steer
// it to a port free here.
inline bool steer_install_port(const fs::path& root) {
    return testing::steer_install_port(root / ".vastel-fixture", layout::default_port("main")) != 0;
}

inline const char* own_user_name() {
    const passwd* account = ::getpwuid(::getuid());
    return account ? account->pw_name : "";
}

// The app before its first press, on a fake root of its own: the payload
// built, the install's port steered to a free one, HOME, USER, TZ and the
// engine set for the daemon child it will start, a stand-in internet its
// probes reach, and the backend started with recording hooks. With
// `daemon_probes`, the daemon child's probes reach that internet too.
struct FakeRootApp {
    testing::HttpServer internet;
    testing::TempDir root, app, home, payload;
    testing::ScopedEnv h{"HOME", home.str()};
    testing::ScopedEnv u{"USER", own_user_name()};
    testing::ScopedEnv tz{"TZ", "UTC"};
    testing::ScopedEnv engine{"VASTEL_SING_BOX", engine_program()};
    std::optional<testing::ScopedEnv> target;
    BackendConfig c;
    std::shared_ptr<RealBackend> b;
    std::shared_ptr<testing::RecordingHooks> hooks = std::make_shared<testing::RecordingHooks>();
    fs::path state_dir = root / kStateDir.string();
    fs::path plist = root / "Library/LaunchDaemons/app.brenmoor.daemon.plist";
    fs::path receipt = state_dir / "install.json";
    bool steered = false;

    explicit FakeRootApp(bool daemon_probes = false) {
        if (daemon_probes) target.emplace("VASTEL_PROBE_TARGET", "127.0.0.1:" + std::to_string(internet.port()));
        build_payload(payload.path());
        ::chmod(root.path().c_str(), 0755);
        steered = steer_install_port(root.path());
        c = fake_root_config(root.path(), app, home.path());
        c.payload_dir = payload.path();
        c.probe_target = BackendConfig::ProbeTarget{"127.0.0.1", internet.port()};
        b = RealBackend::create(c);
        b->start(hooks);
    }
    std::string log() const { return testing::slurp(state_dir / "vasteld.log"); }
    // The app and every process it started on the root are gone.
    bool ended() {
        b.reset();
        return wait_for([&] { return processes_naming(root.str()).empty(); });
    }
};

}  // namespace
}  // namespace vorlo
