/*
 * Checks how older installs are found and taken away: v5 devices, known by ids such as D1, and
 * other Brenmoor installs, known by their folder names. Each test lays out files in a temporary
 * root, calls one finder or retire function, then compares what is left on disk with the command
 * log and the reported steps. The cases that keep something matter as much as those that remove: a
 * second device, the user's own files, linked folders and pf references of other programs must
 * survive. Commands are compared in order, so moving a retire step breaks a test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/sha256.hpp"
#include "daemon-macos/install/retire.hpp"
#include "install_test_util.hpp"
#include "ipc/install_id.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

// D1 sorts before D2, which the expected lists rely on.
const std::string D1 = "US1-VL-20261030-01";
const std::string D2 = "ZIDOV1-Mac-VL-20250101-07";
const std::string kHome = "/Users/alice";
const std::string kDev = kHome + "/Library/Application Support/Kellowmere/";
const std::string kStateParent = "/Library/Application Support/Brenmoor/";
const std::string kLibexec = "/usr/local/libexec/brenmoor/";

// Group and sudoers names carry the first eight hex digits of the id's SHA-256 in place of the id
// itself, so the tests have to derive them the same way.
std::string h8(const std::string& d) { return sha256_hex(d).substr(0, 8); }

// Files (real paths) made in the fixture root; a path ending in "/" is a folder.
void make_tree(const Sys& s, const std::vector<std::string>& paths) {
    // Paths must not be empty, since back() on an empty string is undefined.
    for (const auto& p : paths) {
        if (p.back() == '/') {
            fs::create_directories(s.fs(p));
        } else {
            spit(s.fs(p), "x");
        }
    }
}

std::string commands(const TempDir& root) { return slurp(root / ".vastel-fixture/commands.log"); }

}  // namespace

TEST(FindV5Devices, EachPlaceYieldsItsIds) {
    struct Case {
        const char* name;
        std::vector<std::string> tree;
        std::vector<std::string> found;
    } cases[] = {
        {"nothing", {}, {}},
        {"a role job and an anchor of one device",
         {"/Library/LaunchDaemons/com.harrowvane.watchdog." + D1 + ".plist", "/etc/pf.anchors/com.harrowvane." + D1},
         {D1}},
        {"job names",
         {"/Library/LaunchDaemons/com.harrowvane." + D2 + ".plist",
          "/Library/LaunchDaemons/com.harrowvane.forwarder." + D1 + ".plist",
          "/Library/LaunchDaemons/com.harrowvane.remote." + D1 + ".plist",
          "/Library/LaunchDaemons/com.harrowvane.plist", "/Library/LaunchDaemons/app.brenmoor.daemon.plist",
          "/Library/LaunchDaemons/com.harrowvane." + D1 + ".plist.bak"},
         {D1, D2}},
        {"program and state folders",
         {"/usr/local/libexec/harrow-vane/" + D2 + "/", "/Library/Application Support/Harrowvane/" + D1 + "/",
          "/Library/Application Support/Harrowvane/cache/"},
         {D1, D2}},
        {"managed settings",
         {"/Library/Application Support/ClaudeCode/managed-settings.d/zz-" + D1 + "-remote-control.json",
          "/Library/Application Support/ClaudeCode/managed-settings.d/zz-brenmoor.json"},
         {D1}},
        {"home folders need a marker",
         {kDev + D1 + "/profile-installed", kDev + D2 + "/notes.txt"},
         {D1}},
        {"a marker folder counts", {kDev + D2 + "/identity/"}, {D2}},
    };
    // Several places can name the same device, yet it is listed once, and D1 comes before D2 even
    // where the tree names D2 first. A folder such as "cache" is no device id and is passed over,
    // and a home folder with only notes.txt does not count.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        Sys s = make_sys(root.path(), false);
        make_tree(s, c.tree);
        EXPECT_EQ(retire::find_v5_devices(s, layout_of()), c.found);
    }
}

TEST(RetireV5Device, ThirteenStepsRemoveExactlyTheNamedThings) {
    TempDir root;
    Sys s = make_sys(root.path(), false);
    const std::string dev = kDev + D1 + "/";
    // One entry for each place a device leaves something: system jobs, pf anchor, sudoers, state,
    // program, managed settings, the files in its home folder and the user's agent.
    const std::vector<std::string> removed = {
        "/Library/LaunchDaemons/com.harrowvane.forwarder." + D1 + ".plist",
        "/Library/LaunchDaemons/com.harrowvane.watchdog." + D1 + ".plist",
        "/Library/LaunchDaemons/com.harrowvane.protect." + D1 + ".plist",
        "/Library/LaunchDaemons/com.harrowvane.pin." + D1 + ".plist",
        "/Library/LaunchDaemons/com.harrowvane." + D1 + ".plist",
        "/etc/pf.anchors/com.harrowvane." + D1,
        "/etc/sudoers.d/harrowvane_" + h8(D1),
        "/etc/sudoers.d/harrowvane-forwarder-" + h8(D1),
        "/Library/Application Support/Harrowvane/" + D1 + "/state.json",
        "/usr/local/libexec/harrow-vane/" + D1 + "/forwarder",
        "/Library/Application Support/ClaudeCode/managed-settings.d/zz-" + D1 + "-remote-control.json",
        dev + "identity/key.conf", dev + ".identity-work/tmp", dev + "identity.adopted", dev + "lock.env",
        dev + "installed", dev + "forwarder.installed", dev + "forwarder.package", dev + "settings-written",
        dev + "settings.proxy-url", dev + "launch-checked.sh", dev + "bin/launch-checked", dev + "bin/claude-vscode",
        dev + "open-in-claude-browser.sh", dev + "shim/open",
        kHome + "/Library/LaunchAgents/com.harrowvane.remote." + D1 + ".plist",
    };
    // Neighbours of the removed files: the user's history and own tool in the same device folder,
    // a second device, and entries that belong to others. A removal by whole folder or by loose
    // name match would take some of them.
    const std::vector<std::string> kept = {
        dev + "profile-installed",
        dev + "history.log",
        dev + "bin/own-tool",
        "/Library/LaunchDaemons/com.harrowvane." + D2 + ".plist",
        "/Library/Application Support/Harrowvane/" + D2 + "/state.json",
        "/etc/sudoers.d/admins",
        "/Library/Application Support/ClaudeCode/managed-settings.d/zz-brenmoor.json",
    };
    make_tree(s, removed);
    make_tree(s, kept);
    make_tree(s, {dev + "shim/"});
    // The block has a blank line in front of it, and the text expected afterwards lacks that line
    // too, so removal leaves no gap behind.
    spit(s.fs("/etc/pf.conf"), "scrub-anchor \"com.apple/*\"\n\n# BEGIN com.harrowvane." + D1 +
                                   "\nanchor \"com.harrowvane." + D1 + "\"\n# END com.harrowvane." + D1 + "\n");
    // The group has to exist beforehand, because the delete command is run only for a group that
    // is there.
    spit(root / (".vastel-fixture/groups/harrowvane_" + h8(D1)), "702");
    spit(root / (".vastel-fixture/pf-loaded/com.harrowvane." + D1), "block all\n");

    auto r = retire::retire_v5_device(s, layout_of(), D1);
    ASSERT_TRUE(r.ok()) << r.error().display();
    for (const auto& p : removed) EXPECT_FALSE(fs::exists(s.fs(p))) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(s.fs(p))) << p;
    EXPECT_FALSE(fs::exists(s.fs(dev + "shim")));  // emptied, so removed
    EXPECT_TRUE(fs::exists(s.fs(dev + "bin")));    // still holds the user's tool
    // The parent folder goes once D1's program folder was the last thing in it; the state parent
    // on the next line stays because D2 still has a folder there.
    EXPECT_FALSE(fs::exists(s.fs("/usr/local/libexec/harrow-vane")));
    EXPECT_TRUE(fs::exists(s.fs("/Library/Application Support/Harrowvane")));
    EXPECT_EQ(slurp(s.fs("/etc/pf.conf")), "scrub-anchor \"com.apple/*\"\n");
    EXPECT_FALSE(fs::exists(root / (".vastel-fixture/groups/harrowvane_" + h8(D1))));
    EXPECT_FALSE(fs::exists(root / (".vastel-fixture/pf-loaded/com.harrowvane." + D1)));

    const std::string boot = "/bin/launchctl bootout system/com.harrowvane.";
    // The order is fixed: the five system jobs, the flush of the anchor's rules, the group, and
    // last the agent in the user's own domain, gui/501, which takes the user's uid.
    EXPECT_EQ(commands(root), boot + "forwarder." + D1 + "\n" + boot + "watchdog." + D1 + "\n" + boot + "protect." +
                                  D1 + "\n" + boot + "pin." + D1 + "\n" + boot + D1 + "\n" +
                                  "/sbin/pfctl -a com.harrowvane." + D1 + " -F all\n" +
                                  "/usr/sbin/dseditgroup -o delete harrowvane_" + h8(D1) + "\n" +
                                  "/bin/launchctl bootout gui/501/com.harrowvane.remote." + D1 + "\n");
    // The many single removals are not reported; only the pf.conf change and the closing summary
    // appear as steps.
    EXPECT_EQ(s.take_steps(), (std::vector<std::string>{
                                  "/etc/pf.conf: block com.harrowvane." + D1 + " removed",
                                  "v5 install " + D1 +
                                      " retired (its identity copy deleted; Claude login, history and settings kept)",
                              }));

    // The marker that stays brings the device back; retiring again costs nothing.
    EXPECT_EQ(retire::find_v5_devices(s, layout_of()), (std::vector<std::string>{D1, D2}));
    // A second run on the same device must succeed although nearly all of its things are gone.
    ASSERT_TRUE(retire::retire_v5_device(s, layout_of(), D1).ok());
    // Searches on from just behind the first match. No second one may follow, since the agent's
    // file is gone and its bootout is not repeated.
    EXPECT_EQ(commands(root).find("gui/501", commands(root).find("gui/501") + 1), std::string::npos);
}

TEST(RetireV5Device, NoAgentNoDeviceFolder) {
    TempDir root;
    Sys s = make_sys(root.path(), false);
    // Retiring a device that left no trace is a success, not an error.
    ASSERT_TRUE(retire::retire_v5_device(s, layout_of(), D1).ok());
    EXPECT_EQ(commands(root).find("gui/"), std::string::npos);
    // No group to delete and no pf.conf block: neither is touched.
    EXPECT_EQ(commands(root).find("dseditgroup"), std::string::npos);
    // The file must not be created merely to take a block out of it.
    EXPECT_FALSE(fs::exists(s.fs("/etc/pf.conf")));
}

TEST(RetireV5Device, LinkedSubfolderOfTheDeviceIsNotFollowed) {
    TempDir root;
    Sys s = make_sys(root.path(), false);
    const std::string dev = kDev + D1 + "/";
    // The names in /usr/local/bin match files that retiring removes from a device's shim and bin
    // folders, so following either link below would delete them there.
    make_tree(s, {dev + "installed", "/usr/local/bin/open", "/usr/local/bin/launch-checked"});
    fs::create_symlink(s.fs("/usr/local/bin"), s.fs(dev + "shim"));
    fs::create_symlink(s.fs("/usr/local/bin"), s.fs(dev + "bin"));
    ASSERT_TRUE(retire::retire_v5_device(s, layout_of(), D1).ok());
    EXPECT_TRUE(fs::exists(s.fs("/usr/local/bin/open")));
    EXPECT_TRUE(fs::exists(s.fs("/usr/local/bin/launch-checked")));
    // The device's own marker is gone, which shows that the run did reach this folder and passed
    // over the links only.
    EXPECT_FALSE(fs::exists(s.fs(dev + "installed")));
}

TEST(RetireV5Device, FailedRemovalStopsTheRest) {
    TempDir root;
    Sys s = make_sys(root.path(), false);
    // A folder where a job file is expected cannot be removed as a file.
    make_tree(s, {"/etc/pf.anchors/com.harrowvane." + D1 + "/rules", "/etc/sudoers.d/harrowvane_" + h8(D1)});
    auto r = retire::retire_v5_device(s, layout_of(), D1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "REMOVE_FAILED");
    // The sudoers file comes later in the order than the anchor, so it is still there after the
    // failure.
    EXPECT_TRUE(fs::exists(s.fs("/etc/sudoers.d/harrowvane_" + h8(D1))));
    // No summary step either: a half-finished retire must not be reported as done.
    EXPECT_TRUE(s.steps().empty());
}

TEST(FindOtherIds, FoldersWithValidIdsOnly) {
    TempDir root;
    Sys s = make_sys(root.path(), false);
    // Plain files are no installs, and "Main", "-x" and "a_b" are not valid ids. "work" lies in
    // both parents to check that it is listed once.
    make_tree(s, {kLibexec + "vasteld", kLibexec + "sing-box", kLibexec + "main/", kLibexec + "work/",
                  kLibexec + "Main/", kLibexec + "-x/", kStateParent + "work/", kStateParent + "spare/", kStateParent + "notes",
                  kStateParent + "a_b/"});
    // The name "linked" would be a valid id, so only its being a link keeps it out.
    fs::create_symlink(s.fs(kStateParent + "spare"), s.fs(kStateParent + "linked"));
    // The id passed in is left out of the result, and the rest comes back sorted.
    EXPECT_EQ(retire::find_other_ids(s, "main"), (std::vector<std::string>{"spare", "work"}));
    EXPECT_EQ(retire::find_other_ids(s, "work"), (std::vector<std::string>{"main", "spare"}));
}

TEST(RetireVastelId, AdoptsMarksThenRemovesTheInstall) {
    // A case holds both ledgers before the call and ours after it; nothing in ours or theirs means
    // that the file is not created.
    struct Case {
        const char* name;
        std::optional<std::string> ours;
        std::optional<std::string> theirs;
        std::optional<std::string> after;  // nothing: no ledger of ours
    } cases[] = {
        {"rows move over, ours win", "/b\t40\n", "/a\t20\n/b\t30\n\n/c\t50\n", "/b\t40\n/a\t20\n/c\t50\n"},
        {"no ledger of ours yet", std::nullopt, "/a\t20\n/a\t21\n", "/a\t20\n"},
        {"our last row without its line end", "/b\t40", "/a\t20", "/b\t40\n/a\t20\n"},
        {"no other ledger leaves ours alone", "/b\t40", std::nullopt, "/b\t40"},
        {"an empty other ledger too", std::nullopt, "", std::nullopt},
    };
    const std::string group = layout::group_name("work");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        Sys s = make_sys(root.path(), false);
        const fs::path ours = kStateParent + "main/marked.tsv";
        if (c.ours) spit(s.fs(ours), *c.ours);
        if (c.theirs) spit(s.fs(kStateParent + "work/marked.tsv"), *c.theirs);
        make_tree(s, {kLibexec + "work/dormit", kStateParent + "work/install.json", kLibexec + "main/dormit"});
        spit(root / (".vastel-fixture/groups/" + group), "703");

        auto r = retire::retire_vastel_id(s, layout_of(), "work");
        ASSERT_TRUE(r.ok()) << r.error().display();
        if (c.after) {
            EXPECT_EQ(slurp(s.fs(ours)), *c.after);
        } else {
            EXPECT_FALSE(fs::exists(s.fs(ours)));
        }
        // Mode and owner are checked only where rows were adopted. Otherwise our ledger must not
        // be written at all, which the missing owner entry shows, and so even its missing line end
        // stays.
        if (c.theirs && !c.theirs->empty()) {
            EXPECT_EQ(mode_of(s.fs(ours)), 0600u);
            EXPECT_EQ(vorlo::testing::ledger_owner(s.fs("/"), ours), "root:wheel");
        } else {
            EXPECT_FALSE(vorlo::testing::ledger_owner(s.fs("/"), ours).has_value());
        }
        EXPECT_FALSE(fs::exists(s.fs(kLibexec + "work")));
        EXPECT_FALSE(fs::exists(s.fs(kStateParent + "work")));
        // Both installs share the parent folder, so removing "work" must not reach into "main".
        EXPECT_TRUE(fs::exists(s.fs(kLibexec + "main/dormit")));
        // Deleting the group is the only command: nothing is sent to launchctl here.
        EXPECT_EQ(commands(root), "/usr/sbin/dseditgroup -o delete " + group + "\n");
        EXPECT_EQ(s.take_steps(), std::vector<std::string>{"other Brenmoor install work retired"});
    }
}

TEST(RetireVastelId, GivesBackItsHoldOnPf) {
    TempDir root;
    Sys s = make_sys(root.path(), false);
    // The other install took a reference that still holds pf on, and so
    // does another program.
    auto theirs = s.pf_take_reference();
    auto other_program = s.pf_take_reference();
    // Each result may succeed and still hold no token, so both levels are tested before the double
    // dereference below.
    ASSERT_TRUE(theirs.ok() && *theirs && other_program.ok() && *other_program);
    // The token is stored in the other install's state folder, which the retire deletes. It has to
    // be read and given back before that, or the reference could no longer be released.
    spit(s.fs(kStateParent + "work/pf-token"), **theirs + "\n");
    ASSERT_TRUE(retire::retire_vastel_id(s, layout_of(), "work").ok());
    // Only the named reference is dropped. The other program's remains, and pf stays enabled
    // because of it.
    EXPECT_EQ(slurp(root / ".vastel-fixture/pf-references"), **other_program + "\n");
    EXPECT_TRUE(fs::exists(root / ".vastel-fixture/pf-enabled"));
    EXPECT_FALSE(fs::exists(s.fs(kStateParent + "work")));
}

TEST(RetireVastelId, InvalidIdIsRefused) {
    TempDir root;
    Sys s = make_sys(root.path(), false);
    // An id becomes part of folder names, and "../main" would lead out of the libexec and state
    // folders. It must be refused before a path is built from it, with the id as the error's
    // detail.
    auto r = retire::retire_vastel_id(s, layout_of(), "../main");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Fail("INSTALL_ID_INVALID", "../main"));
}
