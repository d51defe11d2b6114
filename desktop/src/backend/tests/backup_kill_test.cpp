// Fixes and normal cleans killed at every step of their work, and run on a
// full disk: whatever the next operation finds, every backup folder has its
// MANIFEST.txt, names every copy in it and verifies, and every original that
// was changed or removed has its copy in one of them.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "backend/backup.hpp"
#include "backend/real_backend.hpp"
#include "testing/proxy_free_env.hpp"
#include "base/text.hpp"
#include "testing/children.hpp"
#include "testing/files.hpp"
#include "testing/hostile.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::slurp;
using testing::spit;

constexpr const char* kOldState = "Library/Application Support/Kellowmere";
constexpr const char* kKillNoCap = "1073741824";

struct KillHome {
    testing::TempDir tmp;
    fs::path home = tmp / "Users/alice";
    fs::path data = tmp / "data";
    KillHome() {
        fs::create_directories(home);
        fs::create_directories(data);
    }
    fs::path backups() const { return home / backup::kBackupsDir; }
};

// The backend as the child runs it, here.
std::shared_ptr<RealBackend> backend_at(const KillHome& h) {
    BackendConfig c;
    c.home = h.home;
    c.data_dir = h.data;
    c.payload_dir = h.data / "payload";
    c.socket_path = h.data / "d.sock";
    c.app_version = "0.1.7";
    c.install_mode = install_mode::DryRun{};
    return RealBackend::create(c);
}

// One operation of the child; its status.
int run_kill_child(const KillHome& h, const std::string& command, const json& args, long kill_at, const std::string& cap,
              const fs::path& steps_out = {}) {
    std::vector<std::string> env = {"TZ=UTC", "PATH=/usr/bin:/bin"};
    if (kill_at > 0) env.push_back("VORLO_KILL_AT=" + std::to_string(kill_at));
    if (!steps_out.empty()) env.push_back("VORLO_STEPS_OUT=" + steps_out.string());
    const auto r = testing::run_program({VORLO_CLEAN_CHILD, h.home.string(), h.data.string(), cap, command, args.dump()},
                                        env, "");
    return r.status;
}

// The stored paths a MANIFEST.txt names, as bytes; each line must read.
std::set<std::string> manifest_names(const std::string& manifest) {
    std::set<std::string> out;
    for (auto line : text::lines(manifest)) {
        if (line.empty() || line.front() == '#') continue;
        const auto fields = backup::read_manifest_line(line);
        EXPECT_TRUE(fields.has_value()) << line;
        if (fields) out.insert(fields->stored);
    }
    return out;
}

// Each backup folder: its MANIFEST.txt, every entry below "files" named (or
// on the way to a named one), nothing else beside the two lists, and the
// sums verified by the standard tool.
void expect_complete_backups(const KillHome& h) {
    std::error_code ec;
    if (!fs::exists(h.backups(), ec)) return;
    for (const auto& folder : fs::directory_iterator(h.backups())) {
        const fs::path dir = folder.path();
        ASSERT_TRUE(fs::exists(dir / "MANIFEST.txt")) << "a folder without a manifest: " << dir;
        const std::set<std::string> names = manifest_names(slurp(dir / "MANIFEST.txt"));
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            EXPECT_TRUE(n == "MANIFEST.txt" || n == "SHA256SUMS.txt" || n == "files") << e.path();
        }
        for (auto it = fs::recursive_directory_iterator(dir / "files", ec); it != fs::recursive_directory_iterator();
             ++it) {
            const std::string rel = fs::relative(it->path(), dir).string();
            bool ok = names.contains(rel);
            for (const auto& n : names) ok = ok || n.starts_with(rel + "/");
            EXPECT_TRUE(ok) << "not named: " << rel << "\n" << slurp(dir / "MANIFEST.txt");
        }
        // Empty when only folders were copied, which the tool refuses to check.
        if (slurp(dir / "SHA256SUMS.txt").empty()) continue;
        const std::string check = "cd '" + dir.string() + "' && sha256sum --quiet --strict -c SHA256SUMS.txt";
        EXPECT_EQ(std::system(check.c_str()), 0) << dir;
    }
}

// Whether one of the backups holds `original` (a path in the home) with
// these bytes.
bool has_copy(const KillHome& h, const fs::path& original, const std::string& bytes) {
    std::error_code ec;
    if (!fs::exists(h.backups(), ec)) return false;
    for (const auto& folder : fs::directory_iterator(h.backups())) {
        const fs::path copy = folder.path() / backup::stored_path(original);
        if (fs::is_regular_file(copy, ec) && slurp(copy) == bytes) return true;
    }
    return false;
}

struct KillOp {
    const char* name;
    std::string command;
    json args;
    std::function<void(const KillHome&)> setup;
    // The originals the operation changes or removes.
    std::vector<std::string> touched;
};

const std::string kKillZshrc = "# mine\nexport HTTPS_PROXY=\"http://10.0.0.1:8080\"\necho hi\n";
const std::string kKillBashrc = "export HTTP_PROXY=http://10.0.0.2:3128\n";

// The leftover tree's files below "sub" named as no line or field holds
// them: the name is also the file's content.
std::vector<std::string> hostile_leftovers() {
    std::vector<std::string> out;
    for (const auto& n : testing::hostile_names()) out.push_back(std::string(kOldState) + "/sub/" + n);
    return out;
}

std::vector<std::string> leftover_files() {
    std::vector<std::string> out = {std::string(kOldState) + "/state.json", std::string(kOldState) + "/sub/log.txt"};
    for (const auto& n : hostile_leftovers()) out.push_back(n);
    return out;
}

std::vector<KillOp> kill_ops() {
    auto leftover = [](const KillHome& h) {
        spit(h.home / kOldState / "state.json", "{\"a\":1}");
        spit(h.home / kOldState / "sub/log.txt", "log");
        for (const auto& rel : hostile_leftovers()) spit(h.home / rel, rel);
    };
    return {
        {"two start-up lines", "health.fix", json{{"item_id", "exit_and_dns"}},
         [](const KillHome& h) {
             spit(h.home / ".zshrc", kKillZshrc);
             spit(h.home / ".bashrc", kKillBashrc);
         },
         {".zshrc", ".bashrc"}},
        {"a leftover tree", "health.fix", json{{"item_id", "fence_and_residue"}}, leftover, leftover_files()},
        {"the normal clean", "clean.run", json::object(), leftover, leftover_files()},
    };
}

const std::map<std::string, std::string>& kill_originals() {
    static const std::map<std::string, std::string> originals = [] {
        std::map<std::string, std::string> m = {
            {".zshrc", kKillZshrc},
            {".bashrc", kKillBashrc},
            {std::string(kOldState) + "/state.json", "{\"a\":1}"},
            {std::string(kOldState) + "/sub/log.txt", "log"},
        };
        for (const auto& rel : hostile_leftovers()) m.emplace(rel, rel);
        return m;
    }();
    return originals;
}

// Each original the operation touched that is no longer as it was has its
// copy in a backup.
void expect_originals_kept(const KillHome& h, const KillOp& op) {
    for (const auto& rel : op.touched) {
        const fs::path p = h.home / rel;
        const std::string& bytes = kill_originals().at(rel);
        std::error_code ec;
        const bool unchanged = fs::is_regular_file(p, ec) && slurp(p) == bytes;
        if (!unchanged) {
            EXPECT_TRUE(has_copy(h, p, bytes)) << rel << " changed without a copy";
        }
    }
}

// Nothing in the home but the originals (as they were or as the operation
// leaves them) and the backups: no temporary file, no debris.
void expect_no_debris(const KillHome& h) {
    for (auto it = fs::recursive_directory_iterator(h.home); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), h.home).string();
        if (rel.starts_with(std::string(backup::kBackupsDir) + "/")) continue;
        const std::string name = it->path().filename().string();
        EXPECT_EQ(name.find("tmp"), std::string::npos) << rel;
    }
}

// Kills the operation once before each of its steps, then runs it again to
// its end, checking the home after the kill and after the next run.
void kill_at_every_step(const KillOp& op) {
    // The child's environment, for the runs made here.
    testing::ScopedEnv tz{"TZ", "UTC"}, path{"PATH", "/usr/bin:/bin"};
    testing::ProxyFreeEnv no_proxy;
    // How many steps an undisturbed run takes.
    long total = 0;
    {
        KillHome h;
        op.setup(h);
        const fs::path out = h.tmp / "steps";
        ASSERT_EQ(run_kill_child(h, op.command, op.args, 0, kKillNoCap, out), 0);
        total = std::stol(slurp(out));
        ASSERT_GT(total, 5);
        expect_complete_backups(h);
    }
    for (long at = 1; at <= total; ++at) {
        SCOPED_TRACE("killed before step " + std::to_string(at) + " of " + std::to_string(total));
        KillHome h;
        op.setup(h);
        // A run may take a step less than the counted one (a name taken
        // within the second is retried once more there): then it ends.
        const int status = run_kill_child(h, op.command, op.args, at, kKillNoCap);
        ASSERT_TRUE(status == 128 + SIGKILL || (status == 0 && at + 2 >= total)) << status;
        expect_originals_kept(h, op);
        // The next operation, run to its end: here, since only a run that is
        // killed needs a process of its own.
        ASSERT_TRUE(backend_at(h)->call(op.command, op.args).ok());
        expect_complete_backups(h);
        expect_originals_kept(h, op);
        expect_no_debris(h);
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(BackupKill, AFixOfStartUpLinesKilledAtEveryStep) { kill_at_every_step(kill_ops()[0]); }
TEST(BackupKill, AFixOfALeftoverTreeKilledAtEveryStep) { kill_at_every_step(kill_ops()[1]); }
TEST(BackupKill, ANormalCleanKilledAtEveryStep) { kill_at_every_step(kill_ops()[2]); }

// A disk with room for files of no bytes to 1 MiB (each write past it fails
// as a full disk's does): the operation fails or does what it can, and
// leaves nothing but the originals and complete backups.
TEST(BackupKill, AFullDiskLeavesOnlyCompleteBackups) {
    testing::ScopedEnv tz{"TZ", "UTC"};
    testing::ProxyFreeEnv no_proxy;
    for (const KillOp& op : kill_ops()) {
        for (const rlim_t cap : {0, 16, 64, 200, 400, 700, 1200, 12288, 1048576}) {
            SCOPED_TRACE(std::string(op.name) + ", files up to " + std::to_string(cap) + " bytes");
            KillHome h;
            op.setup(h);
            auto backend = backend_at(h);
            {
                testing::FileSizeCap full(cap);
                ASSERT_TRUE(backend->call(op.command, op.args).ok());
            }
            expect_complete_backups(h);
            expect_originals_kept(h, op);
            expect_no_debris(h);
        }
    }
}

// The thorough clean's key on a disk with no room for it: the clean stops
// and no temporary file of the key stays in the data folder.
TEST(BackupKill, AThoroughCleanOnAFullDiskLeavesNoKeyTemporary) {
    testing::ScopedEnv tz{"TZ", "UTC"};
    for (const rlim_t cap : {0, 16}) {
        SCOPED_TRACE(cap);
        KillHome h;
        testing::ScopedEnv installer{"BRENMOOR_CLAUDE_INSTALLER", (h.tmp / "no-such-script.sh").string()};
        spit(h.home / ".claude.json", "{}");
        auto backend = backend_at(h);
        {
            testing::FileSizeCap full(cap);
            auto got = backend->call("clean.run", json{{"mode", "thorough"}});
            ASSERT_TRUE(got.ok());
            EXPECT_EQ((*got)["ok"], false) << got->dump();
        }
        EXPECT_EQ(slurp(h.home / ".claude.json"), "{}");
        for (const auto& e : fs::recursive_directory_iterator(h.data))
            EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path();
        expect_no_debris(h);
    }
}

}  // namespace
}  // namespace vorlo
