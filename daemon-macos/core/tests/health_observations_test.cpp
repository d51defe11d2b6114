// The daemon's check-up observations over fixture trees.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "health_test_util.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using testing::CoreRig;
using testing::spit;

using testing::D1;
using testing::D2;
using testing::exe;
using testing::kCredentials;
using testing::kGid;
using testing::kSigned;
using testing::kVersions;

// The folder name carries two facts that the report splits: the id anthropic.claude-code and,
// after the next hyphen, the version 2.0.1-darwin-arm64.
const std::string kExtension =
    "/Users/alice/.vscode/extensions/anthropic.claude-code-2.0.1-darwin-arm64/resources/native-binary/claude";

const std::string kProfile = "/Library/Managed Preferences/com.anthropic.claudecode.plist";
// One key is enough to make the profile count; a later case uses the same document with an empty
// dict.
const std::string kProfileWithKey =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>cleanupPeriodDays</key>"
    "<integer>14</integer></dict></plist>\n";
const std::string kFragments = "/Library/Application Support/ClaudeCode/managed-settings.d/";

// Gives the core a receipt, and with it the group that executables are compared with.
void installed(CoreRig& rig) { rig.core->set_receipt(testing::core_receipt(kGid)); }

using Marks = std::vector<std::pair<std::string, std::optional<bool>>>;
// Reduces the entries to path and isolation in report order, so one comparison checks the set, the
// order and the marks together.
Marks marks(const HealthInput& in) {
    Marks out;
    for (const auto& e : in.entries) out.emplace_back(e.path, e.isolated);
    return out;
}

// Each case builds a tree on its own rig, takes one full observation and looks only at the part it
// is about. Optional values matter here: an empty one means that nothing was looked at or found
// out, which is not the same as false.
TEST(HealthInput, Observations) {
    struct Case {
        const char* what;
        std::function<void(CoreRig&)> setup;
        std::function<void(const HealthInput&)> check;
    };
    const Case cases[] = {
        {"an editor extension's executable",
         [](CoreRig& rig) {
             installed(rig);
             exe(rig, kExtension, 0755);
         },
         [](const HealthInput& in) {
             // Stops this check before the entry is read below, which would be out of range if the
             // list were empty.
             ASSERT_EQ(in.entries.size(), 1u);
             const auto& e = in.entries[0];
             EXPECT_EQ(e.path, kExtension);
             EXPECT_EQ(e.kind, EntryKind::Vscode);
             EXPECT_EQ(e.extension_id, "anthropic.claude-code");
             EXPECT_EQ(e.version, "2.0.1-darwin-arm64");
             EXPECT_FALSE(e.unverified);
             // False and not empty: a receipt exists, so the comparison was made and the unmarked
             // file failed it.
             EXPECT_EQ(e.isolated, false);
         }},
        {"marked needs both the group and the setgid bit",
         [](CoreRig& rig) {
             installed(rig);
             // One file has both marks, the next lacks the setgid bit, and the third has the bit
             // but group 20. The fourth has both marks and no signature.
             exe(rig, kVersions + "2.1.1", 02755, kGid);
             exe(rig, kVersions + "2.1.2", 0755, kGid);
             exe(rig, kVersions + "2.1.3", 02755, 20);
             exe(rig, kVersions + "2.1.4", 02755, kGid, "unsigned");
         },
         [](const HealthInput& in) {
             EXPECT_EQ(marks(in), (Marks{{kVersions + "2.1.1", true},
                                         {kVersions + "2.1.2", false},
                                         {kVersions + "2.1.3", false},
                                         {kVersions + "2.1.4", true}}));
             ASSERT_EQ(in.entries.size(), 4u);
             EXPECT_EQ(in.entries[0].kind, EntryKind::Native);
             EXPECT_EQ(in.entries[0].version, "2.1.1");
             EXPECT_EQ(in.entries[0].extension_id, std::nullopt);
             EXPECT_FALSE(in.entries[0].unverified);
             // Isolation and signature are judged apart: the unsigned file counts as isolated, yet
             // is reported as unverified.
             EXPECT_TRUE(in.entries[3].unverified);
         }},
        {"without a receipt nothing is compared with the install",
         [](CoreRig& rig) { exe(rig, kVersions + "2.1.1", 02755, kGid); },
         [](const HealthInput& in) {
             // The same marked file as before, but without a receipt there is no group to compare
             // with, so the answer is empty instead of true.
             EXPECT_EQ(marks(in), (Marks{{kVersions + "2.1.1", std::nullopt}}));
             EXPECT_EQ(in.fence.rules_present, std::nullopt);
             EXPECT_FALSE(in.fence.protected_);
         }},
        {"with a receipt the rules are looked at and protection is the fence's",
         [](CoreRig& rig) {
             installed(rig);
             // Read as a list with one port to a line. The result is sorted and 1023 is dropped,
             // so 8080, 1023, 3000 become 3000 and 8080.
             spit(rig.fs(rig.core->layout.state_dir() / "allow-local-ports"), "8080\n1023\n3000\n");
         },
         [](const HealthInput& in) {
             // Looked at and not there, which is why this is false and not empty.
             EXPECT_EQ(in.fence.rules_present, false);
             EXPECT_TRUE(in.fence.protected_);
             EXPECT_EQ(in.fence.allow_local_ports, (std::vector<std::uint16_t>{3000, 8080}));
             EXPECT_TRUE(in.entries.empty());
         }},
        {"protection switched off",
         [](CoreRig& rig) {
             installed(rig);
             rig.core->fence.enabled = false;
         },
         [](const HealthInput& in) { EXPECT_FALSE(in.fence.protected_); }},
        {"unfenced Claude processes come from the snapshot",
         [](CoreRig& rig) {
             installed(rig);
             // The two processes differ only in pid and group. The one in group 7777 is fenced, so
             // the report may name only 102, in group 20.
             testing::write_ps_fixture(rig.root / ".vastel-fixture",
                                       {{101, 501, 7777, 60, "claude", "", kVersions + "2.1.1"},
                                        {102, 501, 20, 60, "claude", "", kVersions + "2.1.1"}});
         },
         [](const HealthInput& in) {
             ASSERT_EQ(in.fence.unfenced.size(), 1u);
             EXPECT_EQ(in.fence.unfenced[0].pid, 102u);
         }},
        {"leftovers: a device's own places in order, another named by itself",
         [](CoreRig& rig) {
             // Listed here out of order; the report keeps the table's.
             spit(rig.fs("/etc/pf.anchors/com.harrowvane." + D2), "x");
             spit(rig.fs("/Library/LaunchDaemons/com.harrowvane." + D2 + ".plist"), "x");
             // Only a role job: none of the six places exists.
             spit(rig.fs("/Library/LaunchDaemons/com.harrowvane.watchdog." + D1 + ".plist"), "x");
         },
         [](const HealthInput& in) {
             // One line for the first device, which is named by its id alone, and two for the
             // second, whose places are known by path.
             ASSERT_EQ(in.residue.size(), 3u);
             EXPECT_EQ(in.residue[0].path, D1);
             EXPECT_EQ(in.residue[1].path, "/Library/LaunchDaemons/com.harrowvane." + D2 + ".plist");
             EXPECT_EQ(in.residue[2].path, "/etc/pf.anchors/com.harrowvane." + D2);
             for (const auto& r : in.residue) EXPECT_EQ(r.what, "v5");
         }},
        {"leftovers in the home and in the managed settings",
         [](CoreRig& rig) {
             // The report names the device's folder, not the file inside it.
             spit(rig.fs("/Users/alice/Library/Application Support/Kellowmere/" + D1 + "/installed"), "x");
             spit(rig.fs("/Library/Application Support/ClaudeCode/managed-settings.d/zz-" + D1 + "-remote-control.json"),
                  "{}");
         },
         [](const HealthInput& in) {
             // The managed settings come before the home in the report, although the setup made
             // them the other way round.
             ASSERT_EQ(in.residue.size(), 2u);
             EXPECT_EQ(in.residue[0].path,
                       "/Library/Application Support/ClaudeCode/managed-settings.d/zz-" + D1 + "-remote-control.json");
             EXPECT_EQ(in.residue[1].path, "/Users/alice/Library/Application Support/Kellowmere/" + D1);
         }},
        {"a profile with a key overrides the install's managed settings",
         [](CoreRig& rig) {
             installed(rig);
             spit(rig.fs(kProfile), kProfileWithKey);
             // Claude Code never reads these; they change nothing.
             spit(rig.fs(kFragments + ".DS_Store"), std::string("\0\0\0\1Bud1", 8));
             // Not valid JSON, so an attempt to read it as settings could not pass unnoticed as an
             // empty fragment.
             spit(rig.fs(kFragments + "10-old.json.bak"), "[");
         },
         [](const HealthInput& in) {
             EXPECT_EQ(in.coexistence.overriding_profile, kProfile);
             EXPECT_TRUE(in.residue.empty());
         }},
        {"a profile without a key overrides nothing",
         [](CoreRig& rig) {
             installed(rig);
             // The profile is there and well formed, but its dict is empty: the file's presence
             // alone must not count as overriding.
             spit(rig.fs(kProfile), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n");
         },
         [](const HealthInput& in) { EXPECT_EQ(in.coexistence.overriding_profile, std::nullopt); }},
        {"without an install there is nothing for a profile to override",
         [](CoreRig& rig) { spit(rig.fs(kProfile), kProfileWithKey); },
         [](const HealthInput& in) { EXPECT_EQ(in.coexistence.overriding_profile, std::nullopt); }},
        {"a credentials file and its mode",
         [](CoreRig& rig) {
             spit(rig.fs(kCredentials), "{}");
             ::chmod(rig.fs(kCredentials).c_str(), 0644);
         },
         [](const HealthInput& in) {
             // The path is the one seen on the Mac, without the fixture root, and the mode is
             // reported as found, not judged here.
             EXPECT_EQ(in.credentials_file, (std::pair<std::string, std::uint32_t>{kCredentials, 0644}));
         }},
        {"a linked credentials file is none",
         [](CoreRig& rig) {
             spit(rig.fs("/Users/alice/elsewhere.json"), "{}");
             fs::create_directories(rig.fs("/Users/alice/.claude"));
             // The link leads to a readable file, so only a check of the link itself can make the
             // observation empty.
             fs::create_symlink(rig.fs("/Users/alice/elsewhere.json"), rig.fs(kCredentials));
         },
         [](const HealthInput& in) { EXPECT_EQ(in.credentials_file, std::nullopt); }},
        {"no exit",
         [](CoreRig&) {},
         [](const HealthInput& in) {
             EXPECT_FALSE(in.exit_dns.exit_configured);
             EXPECT_EQ(in.exit_dns.exit_reachable, std::nullopt);
         }},
        {"a key exit before its first probe",
         [](CoreRig& rig) {
             rig.core->exit_record.kind = ExitKind::Key;
             // True without a probe time must not count as reachable: the time of the last probe
             // decides whether there is a result at all.
             rig.core->probe_v4_ok = true;
         },
         [](const HealthInput& in) {
             EXPECT_TRUE(in.exit_dns.exit_configured);
             EXPECT_EQ(in.exit_dns.exit_reachable, std::nullopt);
         }},
        {"a key exit after a failed probe",
         [](CoreRig& rig) {
             rig.core->exit_record.kind = ExitKind::Key;
             // With a time on record the false below is a real result, so the exit is reported as
             // unreachable and not as unknown.
             rig.core->last_probe_at = static_cast<std::int64_t>(testing::kT0);
             rig.core->probe_v4_ok = false;
         },
         [](const HealthInput& in) { EXPECT_EQ(in.exit_dns.exit_reachable, false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoreRig rig;
        c.setup(rig);
        // The rig lives until the end of the pass, and the check works on the finished input, so a
        // case cannot disturb the next one.
        c.check(rig.core->health_input(true, Language::En));
    }
}

// Covers the fields that do not depend on a fixture tree: the two arguments and the built-in list
// are passed on, and the app's own observations stay empty.
TEST(HealthInput, CarriesTheSettingsAndLeavesTheAppsObservationsEmpty) {
    CoreRig rig;
    const HealthInput in = rig.core->health_input(false, Language::En);
    EXPECT_FALSE(in.full);
    EXPECT_EQ(in.lang, Language::En);
    EXPECT_EQ(in.known_bad, health::known_bad_builtin());
    EXPECT_EQ(in.home, std::nullopt);
    EXPECT_TRUE(in.path_claudes.empty() && in.launch_items.empty() && in.network_settings.empty());
    // The flag is checked both ways, so a fixed value could not pass.
    EXPECT_TRUE(rig.core->health_input(true, Language::ZhCn).full);
}

}  // namespace
}  // namespace vorlo
