// The Claude desktop app's policy on a temporary fixture root.
#include <gtest/gtest.h>

#include "daemon-macos/claude/desktop_policy.hpp"
#include "managed_test_util.hpp"
#include "plist_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;
using S = DesktopPolicyState;

namespace {

const std::string kPolicy = "/Library/Managed Preferences/com.anthropic.claudefordesktop.plist";
const std::string kState = kMainState + "/";
const std::string kPolicyRecord = kState + "desktop-policy.installed.sha256";
const std::string kBefore = kState + "desktop-policy.before.plist";
const std::string kMarker = kState + "desktop-policy.original-missing";

std::string info_plist(const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>\n";
}

struct PolicyRoot : FixtureRoot {
    bool has(const std::string& real) const { return fs::exists(fs::symlink_status(disk(real))); }
    std::string read(const std::string& real) const { return slurp(disk(real)); }

    // A Desktop bundle; nothing for the version leaves Info.plist out.
    void app(std::optional<std::string> version, bool signed_exe = true,
             const std::string& where = "/Applications/Claude.app") const {
        spit(disk(where + "/Contents/MacOS/Claude"), signed_exe ? "\x7f" "ELF..FIXTURE_ANTHROPIC_SIGNED.." : "unsigned");
        if (version) spit(disk(where + "/Contents/Info.plist"), info_plist(*version));
    }
    void policy(const std::string& bytes) const { spit(disk(kPolicy), bytes); }
    plist::Dict dict() { return *desktop::read_policy(sys, kPolicy); }
    Result<S, Fail> apply(std::uint16_t port = 47738) { return desktop::apply_policy(sys, layout, port); }
    Result<void, Fail> restore(std::uint16_t port = 47738) { return desktop::restore_policy(sys, layout, port); }
};

std::vector<std::string> keys(const plist::Dict& d) {
    std::vector<std::string> out;
    for (const auto& [k, v] : d) out.push_back(k);
    return out;
}

std::string xml_of(const plist::Dict& d) { return *desktop::serialize(d); }

}  // namespace

TEST(DesktopPolicy, FirstInstallPinned) {
    PolicyRoot r;
    r.app("1.44121.1");
    auto state = r.apply();
    ASSERT_TRUE(state.ok()) << state.error().display();
    EXPECT_EQ(*state, S::PolicyPinned);
    EXPECT_EQ(desktop_policy_state_name(*state), "POLICY_PINNED");
    EXPECT_EQ(r.read(kPolicy), test_data("desktop_policy_pinned.plist"));
    EXPECT_EQ(r.read(kPolicyRecord), sys::sha256_hex(r.read(kPolicy)));
    EXPECT_EQ(r.read(kMarker), "");
    EXPECT_FALSE(r.has(kBefore));
    EXPECT_EQ(mode_of(r.disk(kPolicy)), 0644u);
    for (const auto& p : {kPolicyRecord, kMarker}) {
        EXPECT_EQ(mode_of(r.disk(p)), 0600u) << p;
        EXPECT_EQ(vorlo::testing::ledger_owner(r.sys.fs("/"), p), "root:wheel") << p;
    }
    EXPECT_EQ(vorlo::testing::ledger_owner(r.sys.fs("/"), kPolicy), "root:wheel");
    EXPECT_EQ(r.sys.take_steps(), std::vector<std::string>{
                                      "Desktop policy: egressProxyUrl = http://127.0.0.1:47738 (POLICY_PINNED, Desktop 1.44121.1)"});
}

TEST(DesktopPolicy, VersionGate) {
    struct Case {
        std::optional<std::string> version;
        S state;
        std::string shown;
    };
    const Case cases[] = {
        {"1.44121.1", S::PolicyPinned, "1.44121.1"},
        {"1.44121.1.0", S::PolicyPinned, "1.44121.1.0"},
        {"2", S::PolicyPinned, "2"},
        {"1.44120.9", S::PendingDesktopUpdate, "1.44120.9"},
        {"1.44121", S::PendingDesktopUpdate, "1.44121"},
        {"", S::PendingDesktopUpdate, "UNKNOWN"},
        {std::nullopt, S::PendingDesktopUpdate, "UNKNOWN"},
    };
    for (const auto& c : cases) {
        PolicyRoot r;
        r.app(c.version);
        auto state = r.apply();
        ASSERT_TRUE(state.ok()) << c.shown;
        EXPECT_EQ(*state, c.state) << c.shown;
        const bool pinned = c.state == S::PolicyPinned;
        EXPECT_EQ(keys(r.dict()), pinned ? (std::vector<std::string>{"egressProxyUrl", "disableAutoUpdates"})
                                         : std::vector<std::string>{"egressProxyUrl"})
            << c.shown;
        EXPECT_EQ(r.sys.take_steps(), std::vector<std::string>{"Desktop policy: egressProxyUrl = http://127.0.0.1:47738 (" +
                                                               std::string(desktop_policy_state_name(c.state)) +
                                                               ", Desktop " + c.shown + ")"})
            << c.shown;
    }
}

TEST(DesktopPolicy, ExistingPolicyKeepsItsOrderAndIsCopiedOnce) {
    PolicyRoot r;
    r.app("1.44121.1");
    const plist::Dict mine = {{"zeta", "z"}, {"egressProxyUrl", "http://corp:3128"}, {"alpha", std::int64_t{7}},
                              {"disableDeploymentModeChooser", false}, {"coworkTabEnabled", true}};
    const std::string old = binary_plist(plist::Value(mine));
    r.policy(old);
    ASSERT_TRUE(r.apply().ok());
    EXPECT_EQ(keys(r.dict()), (std::vector<std::string>{"zeta", "egressProxyUrl", "alpha", "coworkTabEnabled",
                                                        "disableAutoUpdates"}));
    EXPECT_EQ(*r.dict()[1].second.string(), "http://127.0.0.1:47738");
    EXPECT_EQ(r.read(kBefore), old);
    EXPECT_FALSE(r.has(kMarker));

    // Another port on the unchanged policy: the URL changes in place, the
    // before-copy stays as first taken, the record follows the file.
    ASSERT_TRUE(r.apply(47001).ok());
    EXPECT_EQ(keys(r.dict())[1], "egressProxyUrl");
    EXPECT_EQ(*r.dict()[1].second.string(), "http://127.0.0.1:47001");
    EXPECT_EQ(r.read(kBefore), old);
    EXPECT_EQ(r.read(kPolicyRecord), sys::sha256_hex(r.read(kPolicy)));

    // Restoring the unchanged policy gives the old bytes back exactly.
    r.sys.take_steps();
    ASSERT_TRUE(r.restore(47001).ok());
    EXPECT_EQ(r.read(kPolicy), old);
    for (const auto& p : {kPolicyRecord, kBefore, kMarker}) EXPECT_FALSE(r.has(p)) << p;
    EXPECT_EQ(r.sys.take_steps(), std::vector<std::string>{"Desktop policy restored"});
}

TEST(DesktopPolicy, SomeoneElsesEdit) {
    PolicyRoot r;
    r.app("1.44121.1");
    ASSERT_TRUE(r.apply().ok());
    plist::Dict edited = r.dict();
    edited.emplace_back("mine", "kept");
    r.policy(xml_of(edited));
    const std::string record = r.read(kPolicyRecord);
    r.sys.take_steps();

    auto refused = r.apply();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), Fail("DESKTOP_POLICY_CONCURRENT_MODIFICATION", kPolicy));
    EXPECT_EQ(r.read(kPolicy), xml_of(edited));
    EXPECT_EQ(r.read(kPolicyRecord), record);
    EXPECT_TRUE(r.sys.steps().empty());

    // The uninstall takes out only this system's values.
    ASSERT_TRUE(r.restore().ok());
    EXPECT_EQ(r.dict(), (plist::Dict{{"mine", "kept"}}));
    for (const auto& p : {kPolicyRecord, kBefore, kMarker}) EXPECT_FALSE(r.has(p)) << p;

    // With nothing of its own left the file goes.
    PolicyRoot e;
    e.app("1.44121.1");
    ASSERT_TRUE(e.apply().ok());
    e.policy(xml_of({{"disableAutoUpdates", true}, {"egressProxyUrl", "http://127.0.0.1:47738"}}));
    ASSERT_TRUE(e.restore().ok());
    EXPECT_FALSE(e.has(kPolicy));

    // A URL for another port and a false stay.
    PolicyRoot o;
    o.app("1.44121.1");
    ASSERT_TRUE(o.apply().ok());
    o.policy(xml_of({{"egressProxyUrl", "http://127.0.0.1:9"}, {"disableAutoUpdates", false}}));
    ASSERT_TRUE(o.restore().ok());
    EXPECT_EQ(o.dict(), (plist::Dict{{"egressProxyUrl", "http://127.0.0.1:9"}, {"disableAutoUpdates", false}}));
}

TEST(DesktopPolicy, UnsafePolicyPaths) {
    struct Case {
        std::string name;
        std::function<void(const PolicyRoot&)> plant;
    };
    const Case cases[] = {
        {"link", [](const PolicyRoot& r) {
             spit(r.t / "target.plist", xml_of({{"a", "b"}}));
             fs::create_directories(r.disk(kPolicy).parent_path());
             fs::create_symlink(r.t / "target.plist", r.disk(kPolicy));
         }},
        {"folder", [](const PolicyRoot& r) { fs::create_directories(r.disk(kPolicy)); }},
        {"empty file", [](const PolicyRoot& r) { r.policy(""); }},
        {"top-level array", [](const PolicyRoot& r) { r.policy(binary_plist(plist::Value(plist::Array{"a"}))); }},
        {"not a property list", [](const PolicyRoot& r) { r.policy("<?xml version=\"1.0\"?><plist><dict><key>"); }},
    };
    for (const auto& c : cases) {
        PolicyRoot r;
        r.app("1.44121.1");
        c.plant(r);
        auto out = r.apply();
        ASSERT_FALSE(out.ok()) << c.name;
        EXPECT_EQ(out.error(), Fail("DESKTOP_POLICY_UNSAFE", kPolicy)) << c.name;
        for (const auto& p : {kPolicyRecord, kBefore, kMarker}) EXPECT_FALSE(r.has(p)) << c.name << " " << p;
        EXPECT_TRUE(r.sys.steps().empty()) << c.name;
    }
}

TEST(DesktopPolicy, NoSignedApp) {
    // No bundle, or one whose executable is unsigned: nothing is written.
    for (bool bundle : {false, true}) {
        PolicyRoot r;
        if (bundle) r.app("1.44121.1", false);
        auto out = r.apply();
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(*out, S::NotInstalled);
        EXPECT_FALSE(r.has(kPolicy));
        EXPECT_FALSE(fs::exists(r.disk(kState)));
        EXPECT_TRUE(r.sys.steps().empty());
    }

    // A policy written earlier loses its retired keys, without a step.
    PolicyRoot r;
    r.app("1.44121.1");
    ASSERT_TRUE(r.apply().ok());
    fs::remove(r.disk("/Applications/Claude.app/Contents/MacOS/Claude"));
    r.policy(xml_of({{"chatTabEnabled", true}, {"egressProxyUrl", "http://127.0.0.1:47738"}, {"x", "y"}}));
    spit(r.disk(kPolicyRecord), "not the digest");  // not compared here
    r.sys.take_steps();
    ASSERT_EQ(*r.apply(), S::NotInstalled);
    EXPECT_EQ(r.dict(), (plist::Dict{{"egressProxyUrl", "http://127.0.0.1:47738"}, {"x", "y"}}));
    EXPECT_EQ(r.read(kPolicyRecord), sys::sha256_hex(r.read(kPolicy)));
    EXPECT_TRUE(r.sys.steps().empty());

    // "chatTabEnabled" false stays and nothing is rewritten.
    r.policy(xml_of({{"chatTabEnabled", false}}));
    const std::string record = r.read(kPolicyRecord);
    ASSERT_EQ(*r.apply(), S::NotInstalled);
    EXPECT_EQ(r.dict(), (plist::Dict{{"chatTabEnabled", false}}));
    EXPECT_EQ(r.read(kPolicyRecord), record);
}

TEST(DesktopPolicy, UpdatesKeyOfAnEarlierApplyGoesWhenTheAppIsTooOld) {
    PolicyRoot r;
    r.app("1.44121.1");
    r.policy(xml_of({{"a", "1"}, {"disableAutoUpdates", true}, {"b", "2"}, {"c", "3"}}));
    ASSERT_EQ(*r.apply(), S::PolicyPinned);
    r.app("1.44120.0");  // an older app replaces it
    ASSERT_EQ(*r.apply(), S::PendingDesktopUpdate);
    EXPECT_EQ(keys(r.dict()), (std::vector<std::string>{"a", "egressProxyUrl", "b", "c"}));

    // Without a record of an earlier write a user's true stays.
    PolicyRoot u;
    u.app("1.0");
    u.policy(xml_of({{"disableAutoUpdates", true}}));
    ASSERT_EQ(*u.apply(), S::PendingDesktopUpdate);
    EXPECT_EQ(keys(u.dict()), (std::vector<std::string>{"disableAutoUpdates", "egressProxyUrl"}));
}

TEST(DesktopPolicy, RestorePaths) {
    {  // first install without a policy: the policy goes
        PolicyRoot r;
        r.app("1.44121.1");
        ASSERT_TRUE(r.apply().ok());
        ASSERT_TRUE(r.restore().ok());
        EXPECT_FALSE(r.has(kPolicy));
        for (const auto& p : {kPolicyRecord, kBefore, kMarker}) EXPECT_FALSE(r.has(p)) << p;
    }
    {  // the policy deleted after the install: nothing written back
        PolicyRoot r;
        r.app("1.44121.1");
        r.policy(xml_of({{"a", "b"}}));
        ASSERT_TRUE(r.apply().ok());
        fs::remove(r.disk(kPolicy));
        r.sys.take_steps();
        ASSERT_TRUE(r.restore().ok());
        EXPECT_FALSE(r.has(kPolicy));
        for (const auto& p : {kPolicyRecord, kBefore, kMarker}) EXPECT_FALSE(r.has(p)) << p;
        EXPECT_EQ(r.sys.take_steps(), std::vector<std::string>{"Desktop policy restored"});
    }
    {  // no record: no change, no step
        PolicyRoot r;
        r.policy(xml_of({{"egressProxyUrl", "http://127.0.0.1:47738"}}));
        spit(r.disk(kMarker), "");
        ASSERT_TRUE(r.restore().ok());
        EXPECT_TRUE(r.has(kPolicy));
        EXPECT_TRUE(r.has(kMarker));
        EXPECT_TRUE(r.sys.steps().empty());
    }
    {  // neither copy nor marker: only this system's values come out
        PolicyRoot r;
        r.app("1.44121.1");
        r.policy(xml_of({{"a", "b"}}));
        ASSERT_TRUE(r.apply().ok());
        fs::remove(r.disk(kBefore));
        ASSERT_TRUE(r.restore().ok());
        EXPECT_EQ(r.dict(), (plist::Dict{{"a", "b"}}));
    }
    {  // an unreadable before-copy fails and keeps the records
        PolicyRoot r;
        r.app("1.44121.1");
        r.policy(xml_of({{"a", "b"}}));
        ASSERT_TRUE(r.apply().ok());
        fs::remove(r.disk(kBefore));
        fs::create_directories(r.disk(kBefore));
        auto out = r.restore();
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().code, "DESKTOP_POLICY_RESTORE_FAILED");
        EXPECT_EQ(out.error().text, "Is a directory (os error 21)");
        EXPECT_TRUE(r.has(kPolicyRecord));
    }
}

TEST(DesktopPolicyDict, OrderRulesAndRetiredKeys) {
    plist::Dict d = {{"a", "1"}, {"disableAutoUpdates", true}, {"b", "2"}, {"c", "3"}};
    EXPECT_TRUE(desktop::swap_remove(d, "disableAutoUpdates"));
    EXPECT_EQ(keys(d), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_FALSE(desktop::swap_remove(d, "disableAutoUpdates"));
    EXPECT_TRUE(desktop::swap_remove(d, "b"));  // the last entry itself
    EXPECT_EQ(keys(d), (std::vector<std::string>{"a", "c"}));
    desktop::set(d, "a", "new");
    desktop::set(d, "z", "appended");
    EXPECT_EQ(d, (plist::Dict{{"a", "new"}, {"c", "3"}, {"z", "appended"}}));

    struct Case {
        std::string key;
        plist::Value value;
        bool retired;
    };
    const Case cases[] = {
        {"disableDeploymentModeChooser", "anything", true},
        {"disableDeploymentModeChooser", false, true},
        {"coworkTabEnabled", false, true},
        {"coworkTabEnabled", true, false},
        {"coworkTabEnabled", "false", false},
        {"chatTabEnabled", true, true},
        {"chatTabEnabled", false, false},
        {"chatTabEnabled", std::int64_t{1}, false},
        {"disableEssentialTelemetry", true, true},
        {"disableNonessentialServices", true, true},
        {"disableNonessentialTelemetry", true, true},
        {"isClaudeCodeForDesktopEnabled", true, true},
        {"isClaudeCodeForDesktopEnabled", false, false},
        {"egressProxyUrl", true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop::retired_key_matches(c.key, c.value), c.retired) << c.key;

    // Removing retired keys keeps the order of the rest.
    PolicyRoot r;
    r.app("1.0");
    r.policy(xml_of({{"a", "1"}, {"chatTabEnabled", true}, {"b", "2"}, {"disableDeploymentModeChooser", "x"},
                     {"c", "3"}, {"coworkTabEnabled", true}}));
    ASSERT_TRUE(r.apply().ok());
    EXPECT_EQ(keys(r.dict()), (std::vector<std::string>{"a", "b", "c", "coworkTabEnabled", "egressProxyUrl"}));
}

TEST(DesktopPolicyXml, EveryKindFromBinaryAndTextForm) {
    const plist::Dict every = {
        {"string", "a <b> & \"c\" \xC3\xBC"},
        {"yes", true},
        {"no", false},
        {"count", std::int64_t{-42}},
        {"ratio", 0.25},
        {"whole", 3.0},
        {"when", plist::Date{1767225600, 0}},
        {"blob", plist::Data{std::string("\x00\xff\x10", 3)}},
        {"ref", plist::Uid{7}},
        {"list", plist::Array{"x", plist::Array{}, plist::Dict{}}},
        {"nested", plist::Dict{{"k", "v"}, {"deeper", plist::Dict{{"n", std::int64_t{1}}}}}},
    };
    const std::string want = test_data("desktop_policy_every_kind.plist");
    PolicyRoot r;
    r.policy(binary_plist(plist::Value(every)));
    EXPECT_EQ(r.dict(), every);
    EXPECT_EQ(xml_of(r.dict()), want);
    // The written XML reads back as the same value; our reader, like
    // libplist's, gives the XML form of a uid back as its dictionary.
    plist::Dict reread = every;
    reread[8].second = plist::Dict{{"CF$UID", std::int64_t{7}}};
    EXPECT_EQ(*plist::parse(want), plist::Value(reread));

    r.policy("// old style\n{ name = \"x y\"; list = (a, \"b\"); blob = <0fbd>; nested = { k = v; }; }\n");
    EXPECT_EQ(xml_of(r.dict()), test_data("desktop_policy_text_form.plist"));
}

TEST(DesktopPolicyXml, TextXmlCannotCarryIsRefused) {
    for (const std::string& bad : {std::string("\xff"), std::string("a\x01"), std::string("\xEF\xBF\xBE")}) {
        auto out = desktop::serialize({{"k", bad}});
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().code, "DESKTOP_POLICY_SERIALIZE_FAILED");
        EXPECT_FALSE(desktop::serialize({{bad, "v"}}).ok());
    }
    // Tabs, line feeds and carriage returns are carried (the last as a reference).
    auto ok = desktop::serialize({{"k", "a\tb\nc\rd"}});
    ASSERT_TRUE(ok.ok());
    EXPECT_NE(ok->find("<string>a\tb\nc&#13;d</string>"), std::string::npos);
    EXPECT_EQ(*plist::parse(*ok)->find_string("k"), "a\tb\nc\rd");
}
