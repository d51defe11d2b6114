#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "daemon-macos/install/helpers.hpp"
#include "install_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

const fs::path kTools = "/usr/local/libexec/brenmoor/main";
const fs::path kCopies = "/Library/Application Support/Brenmoor/main/helper";

Payload payload_in(const fs::path& dir) {
    auto p = Payload::load(dir);
    EXPECT_TRUE(p.ok()) << p.error().display();
    return std::move(p).value();
}

// A fixture root with the tools installed from a fresh payload.
struct Installed {
    TempDir root;
    TempDir payload_dir;
    Sys sys = make_sys(root.path(), false);
    Layout layout = layout_of();
    helpers::ToolDigests digests;

    Installed() {
        write_payload(payload_dir.path());
        auto d = helpers::install_helpers(sys, layout, payload_in(payload_dir.path()), kInstallGid);
        EXPECT_TRUE(d.ok()) << d.error().display();
        if (d) digests = *d;
        sys.take_steps();
    }
    fs::path disk(const fs::path& real) const { return sys.fs(real); }
};

}  // namespace

TEST(InstallHelpers, FixtureModesOwnersAndCopies) {
    TempDir root, payload_dir;
    const auto digests = write_payload(payload_dir.path());
    Sys s = make_sys(root.path(), false);
    auto d = helpers::install_helpers(s, layout_of(), payload_in(payload_dir.path()), kInstallGid);
    ASSERT_TRUE(d.ok()) << d.error().display();
    EXPECT_EQ(*d, digests);

    const struct {
        const char* tool;
        unsigned mode;
        const char* owner;
    } want[] = {{"dormit", 02755, "root:701"}, {"sarkel", 0755, "root:wheel"}, {"quillet", 0755, "root:wheel"}};
    for (const auto& w : want) {
        SCOPED_TRACE(w.tool);
        EXPECT_EQ(slurp(s.fs(kTools / w.tool)), tool_bytes().at(w.tool));
        EXPECT_EQ(mode_of(s.fs(kTools / w.tool)), w.mode);
        EXPECT_EQ(vorlo::testing::ledger_owner(s.fs("/"), kTools / w.tool), w.owner);
        EXPECT_EQ(slurp(s.fs(kCopies / w.tool)), tool_bytes().at(w.tool));
        EXPECT_EQ(mode_of(s.fs(kCopies / w.tool)), 0600u);
        EXPECT_EQ(vorlo::testing::ledger_owner(s.fs("/"), kCopies / w.tool), "root:wheel");
    }
    EXPECT_EQ(mode_of(s.fs(kTools)), 0755u);
    EXPECT_EQ(mode_of(s.fs(kCopies)), 0700u);
    EXPECT_EQ(s.take_steps(), std::vector<std::string>{"wrap tools installed in /usr/local/libexec/brenmoor/main "
                                                       "(dormit root:701 2755, sarkel / quillet root:wheel 0755)"});
    // Fixture mode has no quarantine to clear.
    EXPECT_EQ(slurp(root / ".vastel-fixture/commands.log").find("xattr"), std::string::npos);
}

TEST(InstallHelpers, DryRunPlansEveryChangeAndWritesNothing) {
    TempDir root, payload_dir;
    write_payload(payload_dir.path());
    Sys s = make_sys(root.path(), true);
    auto d = helpers::install_helpers(s, layout_of(), payload_in(payload_dir.path()), kInstallGid);
    ASSERT_TRUE(d.ok()) << d.error().display();
    EXPECT_EQ(s.take_steps(), (std::vector<std::string>{
                                  "mkdir /usr/local/libexec/brenmoor (0755 root:wheel)",
                                  "mkdir /usr/local/libexec/brenmoor/main (0755 root:wheel)",
                                  "mkdir /Library/Application Support/Brenmoor/main (0700 root:wheel)",
                                  "mkdir /Library/Application Support/Brenmoor/main/helper (0700 root:wheel)",
                                  "write /usr/local/libexec/brenmoor/main/dormit (2755 root:701)",
                                  "write /Library/Application Support/Brenmoor/main/helper/dormit (0600 root:wheel)",
                                  "write /usr/local/libexec/brenmoor/main/sarkel (0755 root:wheel)",
                                  "write /Library/Application Support/Brenmoor/main/helper/sarkel (0600 root:wheel)",
                                  "write /usr/local/libexec/brenmoor/main/quillet (0755 root:wheel)",
                                  "write /Library/Application Support/Brenmoor/main/helper/quillet (0600 root:wheel)",
                                  "run /usr/bin/xattr -d com.apple.quarantine /usr/local/libexec/brenmoor/main/dormit",
                                  "wrap tools installed in /usr/local/libexec/brenmoor/main "
                                  "(dormit root:701 2755, sarkel / quillet root:wheel 0755)",
                              }));
    EXPECT_FALSE(fs::exists(root / "usr"));
    EXPECT_FALSE(fs::exists(root / "Library"));
}

TEST(InstallHelpers, MissingToolStopsBeforeAnyFolder) {
    TempDir root, payload_dir;
    auto digests = write_payload(payload_dir.path());
    digests.erase("quillet");
    spit(payload_dir / "wrap-manifest.json", manifest_of(digests));
    Sys s = make_sys(root.path(), false);
    auto d = helpers::install_helpers(s, layout_of(), payload_in(payload_dir.path()), kInstallGid);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), Fail("HELPER_BINARY_MISSING", "quillet"));
    EXPECT_FALSE(fs::exists(root / "usr"));
    EXPECT_FALSE(fs::exists(root / "Library"));
}

TEST(InstallHelpers, FailedCopyIsReportedAsInstallFailure) {
    TempDir root, payload_dir;
    write_payload(payload_dir.path());
    Sys s = make_sys(root.path(), false);
    // A link where sarkel goes is never written through.
    fs::create_directories(s.fs(kTools));
    fs::create_symlink("/tmp/elsewhere", s.fs(kTools / "sarkel"));
    auto d = helpers::install_helpers(s, layout_of(), payload_in(payload_dir.path()), kInstallGid);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), Fail("HELPER_INSTALL_FAILED", (kTools / "sarkel").string()));
    // What was written before stays.
    EXPECT_EQ(slurp(s.fs(kTools / "dormit")), tool_bytes().at("dormit"));
}

TEST(HelpersOk, FindsTheFirstFault) {
    const std::string dormit = (kTools / "dormit").string();
    const std::string sarkel = (kTools / "sarkel").string();
    struct Case {
        const char* name;
        std::function<void(Installed&)> change;
        bool empty_digests;
        Fail fault;  // empty code: in order
    } cases[] = {
        {"in order", [](Installed&) {}, false, {}},
        {"dormit missing", [](Installed& i) { fs::remove(i.disk(kTools / "dormit")); }, false,
         {"HELPER_MISSING", dormit}},
        {"sarkel altered", [](Installed& i) { spit(i.disk(kTools / "sarkel"), "x"); }, false,
         {"HELPER_HASH_MISMATCH", sarkel}},
        {"any content without digests", [](Installed& i) { spit(i.disk(kTools / "sarkel"), "x"); }, true, {}},
        {"dormit lost its setgid bit", [](Installed& i) { fs::permissions(i.disk(kTools / "dormit"), fs::perms(0755)); },
         false, {"HELPER_MODE_WRONG", dormit + " 755"}},
        {"sarkel group writable",
         [](Installed& i) { fs::permissions(i.disk(kTools / "sarkel"), fs::perms(0775)); }, false,
         {"HELPER_MODE_WRONG", sarkel + " 775"}},
        {"sarkel recorded root:staff",
         [&](Installed& i) { (void)FixtureStore(i.sys.fs("/"), true).append("owners.tsv", sarkel + "\troot:20"); }, false,
         {"HELPER_OWNER_WRONG", sarkel}},
        {"dormit recorded root:wheel",
         [&](Installed& i) { (void)FixtureStore(i.sys.fs("/"), true).append("owners.tsv", dormit + "\troot:wheel"); }, false,
         {"HELPER_OWNER_WRONG", dormit}},
        {"no owner record", [](Installed& i) { fs::remove(i.root / ".vastel-fixture/owners.tsv"); }, false,
         {"HELPER_OWNER_WRONG", dormit}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installed i;
        c.change(i);
        auto ok = helpers::helpers_ok(i.sys, i.layout, kInstallGid, c.empty_digests ? helpers::ToolDigests{} : i.digests);
        if (c.fault.code.empty()) {
            EXPECT_TRUE(ok.ok()) << ok.error().display();
        } else {
            ASSERT_FALSE(ok.ok());
            EXPECT_EQ(ok.error(), c.fault);
        }
    }
}

TEST(HelpersOk, RealModeWantsRootAndOnlyDormitsGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to root and another group";
    TempDir t;
    Sys s = make_sys(std::nullopt, false);
    spit(t / "tool", "x");
    ASSERT_EQ(::chown((t / "tool").c_str(), 0, 4321), 0);
    EXPECT_TRUE(s.owned_by_root(t / "tool", std::nullopt));
    EXPECT_TRUE(s.owned_by_root(t / "tool", 4321u));
    EXPECT_FALSE(s.owned_by_root(t / "tool", 701u));
    ASSERT_EQ(::chown((t / "tool").c_str(), 501, 4321), 0);
    EXPECT_FALSE(s.owned_by_root(t / "tool", std::nullopt));
    EXPECT_FALSE(s.owned_by_root(t / "absent", std::nullopt));
}

TEST(EnsureHelpers, RewritesAllThreeFromTheKeptCopies) {
    Installed i;
    auto nothing = helpers::ensure_helpers(i.sys, i.layout, kInstallGid, i.digests);
    ASSERT_TRUE(nothing.ok());
    EXPECT_FALSE(*nothing);
    EXPECT_TRUE(i.sys.take_steps().empty());

    fs::permissions(i.disk(kTools / "dormit"), fs::perms(0755));
    fs::remove(i.disk(kTools / "quillet"));
    spit(i.disk(kTools / "sarkel"), "tampered");
    auto fixed = helpers::ensure_helpers(i.sys, i.layout, kInstallGid, i.digests);
    ASSERT_TRUE(fixed.ok()) << fixed.error().display();
    EXPECT_TRUE(*fixed);
    EXPECT_EQ(i.sys.take_steps(), std::vector<std::string>{"wrap tools restored in /usr/local/libexec/brenmoor/main"});
    for (const auto& [tool, bytes] : tool_bytes()) EXPECT_EQ(slurp(i.disk(kTools / tool)), bytes) << tool;
    EXPECT_EQ(mode_of(i.disk(kTools / "dormit")), 02755u);
    EXPECT_TRUE(helpers::helpers_ok(i.sys, i.layout, kInstallGid, i.digests).ok());
}

TEST(EnsureHelpers, KeptCopyMissingOrAltered) {
    struct Case {
        const char* name;
        std::function<void(Installed&)> change;
        Fail fault;
    } cases[] = {
        {"missing", [](Installed& i) { fs::remove(i.disk(kCopies / "sarkel")); },
         {"HELPER_COPY_MISSING", (kCopies / "sarkel").string()}},
        {"altered", [](Installed& i) { spit(i.disk(kCopies / "sarkel"), "x"); },
         {"HELPER_COPY_HASH_MISMATCH", (kCopies / "sarkel").string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installed i;
        fs::remove(i.disk(kTools / "dormit"));
        c.change(i);
        auto r = helpers::ensure_helpers(i.sys, i.layout, kInstallGid, i.digests);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.fault);
        // dormit came before the broken copy and is back.
        EXPECT_EQ(slurp(i.disk(kTools / "dormit")), tool_bytes().at("dormit"));
    }
}

TEST(RemoveHelpers, ToolFolderGoesKeptCopiesStay) {
    Installed i;
    spit(i.disk("/usr/local/libexec/brenmoor/vasteld"), "daemon");
    ASSERT_TRUE(helpers::remove_helpers(i.sys, i.layout).ok());
    EXPECT_FALSE(fs::exists(i.disk(kTools)));
    EXPECT_TRUE(fs::exists(i.disk("/usr/local/libexec/brenmoor/vasteld")));
    EXPECT_TRUE(fs::exists(i.disk(kCopies / "dormit")));

    fs::remove(i.disk("/usr/local/libexec/brenmoor/vasteld"));
    ASSERT_TRUE(helpers::remove_helpers(i.sys, i.layout).ok());
    EXPECT_FALSE(fs::exists(i.disk("/usr/local/libexec/brenmoor")));
}
