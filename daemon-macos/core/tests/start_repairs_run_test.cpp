// What a daemon killed in the middle of storing an exit leaves on disk, step
// by step, and what the next daemon makes of it: the exit it names is the one
// it loaded, and no temporary of a dead writer stays, not even a stale copy of
// the proxy secret.
#include <gtest/gtest.h>

#include <functional>

#include "daemon-macos/exitrec/record.hpp"
#include "daemon-macos/exitrec/secrets.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "exit/channel.hpp"
#include "os/files.hpp"
#include "daemon_run_util.hpp"
#include "testing/eventually.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using testing::DaemonRun;
using testing::slurp;
using testing::spit;

const std::string kOldUrl = "socks5://10.0.0.1:1080";
const std::string kOldName = "10.0.0.1:1080";
const std::string kNewUrl = "http://10.0.0.2:3128";
const std::string kNewName = "10.0.0.2:3128";
const std::string kKeyName = "Tokyo";

std::string key_file_text() {
    std::string text = testing::key_file("# Name = " + kKeyName + "\n");
    const std::string stock = "# Expires = 2026-12-31";
    text.replace(text.find(stock), stock.size(), "# Expires = 2099-12-31");
    return text;
}

// The pid of a process that has ended.
int dead_pid() {
    testing::Child gone({"/bin/true"}, {});
    testing::eventually([&] { return !gone.running(); });
    return gone.pid();
}

struct Disk {
    Sys sys;
    Layout layout;

    static Disk at(const DaemonRun& d) {
        const auto u = testing::test_user();
        auto sys = Sys::create(d.root(), false, SysUser{"alice", "/Users/alice", u.uid, u.gid});
        EXPECT_TRUE(sys.ok());
        auto layout = Layout::create("main", "/Users/alice");
        EXPECT_TRUE(layout.ok());
        return Disk{std::move(*sys), std::move(*layout)};
    }
    void proxy(const std::string& url) { ASSERT_TRUE(exit::write_proxy_secret(sys, layout, url, "u", "pw-Zq7").ok()); }
    void record_of(const std::string& url) {
        auto parsed = channel::parse(url, "u", "pw-Zq7", 47001);
        ASSERT_TRUE(parsed.ok());
        const LoadedExit loaded = std::get<UserProxy>(*parsed);
        ASSERT_TRUE(exit::write_record(sys, layout, exit::record_for(loaded)).ok());
    }
    fs::path file(const fs::path& logical) const { return sys.fs(logical); }
};

TEST(StartRepairs, AnExitStoredHalfwayIsNamedByItsSecretAndNoTemporaryStays) {
    const int dead = dead_pid();
    // A temporary of a killed writer, named as every whole-file write names
    // its own.
    auto tmp = [&](const std::string& leaf, int n) {
        return "." + leaf + "." + std::to_string(dead) + "." + std::to_string(n) + ".tmp";
    };
    struct Case {
        const char* step;  // where the command was killed
        std::function<void(Disk&)> left;
        std::string name;  // the exit the next daemon names
        ExitKind kind;
    };
    const Case cases[] = {
        {"set_proxy: writing the secret",
         [&](Disk& k) {
             k.proxy(kOldUrl);
             k.record_of(kOldUrl);
             spit(k.file(exit::secrets_dir(k.layout) / tmp("proxy.json", 1)),
                  R"({"url":")" + kNewUrl + R"(","user":"u","pass":"pw-Zq7"})");
         },
         kOldName, ExitKind::Proxy},
        {"set_proxy: secret stored, record not yet",
         [&](Disk& k) {
             k.proxy(kOldUrl);
             k.record_of(kOldUrl);
             k.proxy(kNewUrl);
         },
         kNewName, ExitKind::Proxy},
        {"set_proxy: writing the record",
         [&](Disk& k) {
             k.proxy(kOldUrl);
             k.record_of(kOldUrl);
             k.proxy(kNewUrl);
             spit(k.file(k.layout.state_dir() / tmp("exit.json", 2)), "{");
         },
         kNewName, ExitKind::Proxy},
        {"set_proxy: done", [&](Disk& k) {
             k.proxy(kOldUrl);
             k.record_of(kOldUrl);
             k.proxy(kNewUrl);
             k.record_of(kNewUrl);
         },
         kNewName, ExitKind::Proxy},
        // A change tried while an exit is in use writes the new record in
        // its bring-up and the secret only once the new exit answered.
        {"a channel change on trial: the new record written, the secret still the old one",
         [&](Disk& k) {
             k.proxy(kOldUrl);
             k.record_of(kOldUrl);
             k.record_of(kNewUrl);
         },
         kOldName, ExitKind::Proxy},
        {"import_key: key stored, proxy secret not yet removed",
         [&](Disk& k) {
             k.proxy(kOldUrl);
             k.record_of(kOldUrl);
             spit(k.file(k.layout.secret_identity()), key_file_text());
         },
         kKeyName, ExitKind::Key},
        {"set_proxy after a key file: secret stored, key file not yet removed",
         [&](Disk& k) {
             spit(k.file(k.layout.secret_identity()), key_file_text());
             auto loaded = exit::load_exit(k.sys, k.layout, CivilDate{2027, 1, 1}, std::nullopt);
             ASSERT_TRUE(loaded && *loaded);
             ASSERT_TRUE(exit::write_record(k.sys, k.layout, exit::record_for(**loaded)).ok());
             spit(k.file(k.layout.secret_proxy()), R"({"url":")" + kNewUrl + R"(","user":null,"pass":null})");
         },
         kKeyName, ExitKind::Key},
    };
    for (const auto& c : cases) {
        DaemonRun d;
        d.receipt();
        spit(d.state("fence.json"), R"({"enabled":false,"engine_pass":false,"temp_allow_until":null,"session_until":null})");
        Disk disk = Disk::at(d);
        c.left(disk);
        d.start();
        ASSERT_TRUE(d.serving()) << c.step << "\n" << d.log() << d.output();
        auto state = d.ask("state.get");
        ASSERT_TRUE(state && state->ok && state->result) << c.step << " " << testing::error_of(state);
        EXPECT_EQ((*state->result)["exit"]["name"], c.name) << c.step << "\n" << d.log();
        // Never both secrets: the proxy secret a key file overrides is gone.
        if (c.kind == ExitKind::Key) {
            EXPECT_FALSE(fs::exists(disk.file(disk.layout.secret_proxy()))) << c.step;
        }
        const ExitRecord on_disk = exit::read_record(disk.sys, disk.layout);
        EXPECT_EQ(on_disk.name, c.name) << c.step;
        EXPECT_EQ(on_disk.kind, c.kind) << c.step;
        for (const auto& folder : {d.state(""), d.state("secrets")}) {
            for (const auto& e : fs::directory_iterator(folder)) {
                EXPECT_EQ(os::temp_writer(e.path().filename().native()), 0)
                    << c.step << ": " << e.path();
            }
        }
        EXPECT_EQ(d.finish(SIGTERM), 0) << c.step;
    }
}

// A temporary whose writer still runs (another vasteld command at work) is
// not the next daemon's to remove.
TEST(StartRepairs, ALivingWritersTemporaryStays) {
    DaemonRun d;
    d.receipt();
    testing::Child writer({"/bin/sleep", "30"}, {});
    const std::string gone = std::to_string(dead_pid());
    const fs::path busy = d.state(".fence.json." + std::to_string(writer.pid()) + ".1.tmp");
    const fs::path dead = d.state(".fence.json." + gone + ".1.tmp");
    // The engine's pid file, written through os::write_file_atomic by a
    // daemon killed during protect.on.
    const fs::path engine_pid = d.state(".engine.pid." + gone + ".1.tmp");
    const fs::path other = d.state(".fence.json.x.tmp");
    for (const auto& p : {busy, dead, engine_pid, other}) spit(p, "{");
    d.start();
    ASSERT_TRUE(d.serving()) << d.log() << d.output();
    EXPECT_TRUE(fs::exists(busy));
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_FALSE(fs::exists(engine_pid));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_NE(d.log().find(" start: removed 2 leftover temporary files\n"), std::string::npos) << d.log();
    EXPECT_EQ(d.finish(SIGTERM), 0);
    writer.signal(SIGKILL);
}

}  // namespace
}  // namespace vorlo
