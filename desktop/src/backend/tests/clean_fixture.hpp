#pragma once
// A backend over a home at <temp>/Users/alice (so the journal's root is a
// folder of its own) in the dry-run install mode, with recording hooks, TZ=UTC
// and a fixed clock; and what the cleanup tests ask of its folders.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/backup.hpp"
#include "backend/real_backend.hpp"
#include "recording_hooks.hpp"
#include "testing/fake_daemon.hpp"
#include "testing/files.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo::testing {

namespace clean_fs = std::filesystem;
using nlohmann::json;

constexpr std::int64_t kNow = 1765000000;
constexpr const char* kLeftover = "Library/Application Support/Kellowmere";
// The official installer's stand-in: a script that installs a fake Claude.
inline const std::string kFakeInstaller = std::string(VORLO_TEST_DATA_DIR) + "/fake-installer.sh";

const std::vector<std::string> kPlatformItems = {
    "mac.v5.pfconf · private/etc/pf.conf",
    "mac.v5.group · harrowvane_*",
    "mac.v5.desktop_policy · Library/Managed Preferences/com.anthropic.claudefordesktop.plist",
    "mac.v5.setgid_marks · Claude binaries",
    "mac.v5.user_settings · .claude/settings.json",
    "mac.v5.editor_settings · Library/Application Support/Code/User/settings.json",
    "mac.v2.profile · local.tamberly.*",
};

struct CleanRig {
    ScopedEnv tz{"TZ", "UTC"};
    TempDir tmp;
    clean_fs::path home = tmp / "Users/alice";
    clean_fs::path data = tmp / "data";
    std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
    std::shared_ptr<RealBackend> backend;

    CleanRig() {
        clean_fs::create_directories(home);
        BackendConfig c;
        c.data_dir = data;
        c.payload_dir = tmp / "payload";
        c.home = home;
        c.socket_path = tmp / "d.sock";
        c.app_version = "0.1.7";
        c.install_mode = install_mode::DryRun{};
        backend = RealBackend::create(c, BackendSeams{.unix_now = [] { return kNow; }});
        backend->start(hooks);
    }

    clean_fs::path clean_dir() const { return data / "clean"; }
    clean_fs::path backups() const { return home / backup::kBackupsDir; }

    json run(json args = json::object()) {
        auto got = backend->call("clean.run", std::move(args));
        EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().dump());
        return got.ok() ? json(*got) : json();
    }
    json journal() const { return json::parse(slurp(clean_dir() / "clean-journal.json")); }

    // The one backup folder the clean made.
    clean_fs::path backup_dir() const {
        std::vector<clean_fs::path> dirs;
        for (const auto& e : clean_fs::directory_iterator(backups())) dirs.push_back(e.path());
        EXPECT_EQ(dirs.size(), 1u);
        return dirs.empty() ? clean_fs::path() : dirs[0];
    }

    // The left-over folder with a set-user-id file, a link and a FIFO.
    void leftover() {
        const clean_fs::path k = home / kLeftover;
        spit(k / "receipt", "r");
        ::chmod((k / "receipt").c_str(), 04755);
        clean_fs::create_symlink("receipt", k / "shim");
        ::mkfifo((k / "wire").c_str(), 0600);
    }

    // A saved journal of this home's plan, in the given phase.
    Journal pending(JournalPhase phase, std::vector<Target> targets, std::vector<std::string> deleted) {
        Journal j;
        j.id = "normal-1700000000";
        j.phase = phase;
        j.roots = Roots::of_path(home);
        j.targets = std::move(targets);
        j.deleted = std::move(deleted);
        j.started_at = 1700000000;
        j.clean_dir = clean_dir();
        clean_fs::create_directories(clean_dir());
        EXPECT_TRUE(j.save(1700000000).ok());
        return j;
    }
};

// Every path below the folder with its kind, mode and size, for "nothing
// changed" checks.
inline std::string listing(const clean_fs::path& top) {
    std::ostringstream out;
    for (auto it = clean_fs::recursive_directory_iterator(top); it != clean_fs::recursive_directory_iterator(); ++it) {
        struct stat st;
        ::lstat(it->path().c_str(), &st);
        out << it->path().string() << " " << std::oct << st.st_mode << std::dec << " "
            << (S_ISREG(st.st_mode) ? st.st_size : 0) << "\n";
    }
    return out.str();
}

// The percents of one operation's progress events, in order.
inline std::vector<std::uint32_t> progress_percents(const RecordingHooks& hooks, std::string_view op = "clean.run") {
    std::vector<std::uint32_t> out;
    for (const auto& e : hooks.events())
        if (e.event == "progress" && e.payload["op"] == op) out.push_back(e.payload["percent"]);
    return out;
}

// How a scripted daemon answers "health.fix"; every other request but
// subscribe gets {}.
using FixAnswer = std::function<FakeStep(const FakeRequest&)>;
inline FixAnswer fix_result(json value) {
    return [value](const FakeRequest& r) { return FakeDaemon::ok(r, value); };
}
inline FakeStep fix_refused(const FakeRequest& r) {
    return FakeStep::answer(Response::failure(r.request.id, RpcError{ErrorCode::PermissionDenied, "X"}));
}
inline FakeScript fix_script(FixAnswer answer) {
    return [answer](const FakeRequest& r) -> std::vector<FakeStep> {
        if (r.request.cmd == "subscribe") return {};
        if (r.request.cmd == "health.fix") return {answer(r)};
        return {FakeDaemon::ok(r, json::object())};
    };
}
// The arguments of every "health.fix" the daemon received.
inline std::vector<json> fix_requests(FakeDaemon& daemon) {
    std::vector<json> out;
    for (const auto& r : daemon.requests())
        if (r.request.cmd == "health.fix") out.push_back(r.request.args);
    return out;
}

}  // namespace vorlo::testing
