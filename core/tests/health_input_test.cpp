/*
 * Checks the starting point of a check-up and the version matching behind the known bad list. A
 * fresh input must be empty apart from the builtin list, the list must hold its one entry and be
 * handed out as a copy, and version ranges must treat odd spellings and missing bounds as the
 * table says.
 */
#include <gtest/gtest.h>

#include "core/health_input.hpp"

using namespace vorlo;

// A new field with a default other than empty, false or unset belongs in this list, as tests that
// build on a fresh input take for granted that nothing has been observed yet.
TEST(HealthInput, FreshInputHoldsOnlyTheBuiltinList) {
    for (bool full : {false, true}) {
        for (Language lang : {Language::ZhCn, Language::En}) {
            HealthInput in = HealthInput::make(full, lang);
            EXPECT_EQ(in.full, full);
            EXPECT_EQ(in.lang, lang);
            ASSERT_EQ(in.known_bad.size(), 1u);
            EXPECT_EQ(in.known_bad, health::known_bad_builtin());
            EXPECT_TRUE(in.entries.empty());
            EXPECT_TRUE(in.residue.empty());
            EXPECT_TRUE(in.fence.unfenced.empty());
            EXPECT_TRUE(in.fence.allow_local_ports.empty());
            EXPECT_FALSE(in.fence.protected_);
            // Unset and false differ: unset means the rules were not looked at, false that they
            // were found missing. A default of false would report a problem nobody saw.
            EXPECT_FALSE(in.fence.rules_present.has_value());
            EXPECT_TRUE(in.exit_dns.blocked_ports.empty());
            EXPECT_FALSE(in.exit_dns.exit_address.has_value());
            EXPECT_FALSE(in.exit_dns.exit_configured);
            EXPECT_FALSE(in.exit_dns.exit_reachable.has_value());
            EXPECT_FALSE(in.exit_dns.resolver_seen.has_value());
            EXPECT_TRUE(in.coexistence.other_apps.empty());
            EXPECT_TRUE(in.engine_ports.empty());
            EXPECT_TRUE(in.network_settings.empty());
            EXPECT_TRUE(in.hosts.empty());
            EXPECT_TRUE(in.path_claudes.empty());
            EXPECT_TRUE(in.launch_items.empty());
            EXPECT_TRUE(in.settings_layers.empty());
            EXPECT_TRUE(in.credentials.keychain_items.empty());
            EXPECT_FALSE(in.credentials.account.has_value());
            EXPECT_FALSE(in.credentials.account_file.has_value());
            EXPECT_FALSE(in.credentials.signed_in);
            EXPECT_TRUE(in.not_observable.empty());
            EXPECT_FALSE(in.credentials_file.has_value());
            EXPECT_FALSE(in.keychain_open.has_value());
            EXPECT_FALSE(in.home.has_value());
        }
    }
}

TEST(HealthInput, BuiltinKnownBadEntry) {
    auto list = health::known_bad_builtin();
    // Stops the test here if the list is empty, since the next line takes its first element.
    ASSERT_EQ(list.size(), 1u);
    const KnownBad& k = list[0];
    EXPECT_EQ(k.id, "Anthropic.claude-code");
    EXPECT_EQ(k.kinds, std::vector<EntryKind>{EntryKind::Cursor});
    EXPECT_EQ(k.note_en, "Malicious look-alike published on the Cursor marketplace on 2026-10-29");
    EXPECT_EQ(k.note_zh, "2026-10-29 Cursor 扩展市场上出现的冒名恶意版本");
    EXPECT_EQ(k.date, "2026-10-29");
    // An exact range is one whose two bounds are the same version, so both ends have to be
    // inclusive for it to match anything.
    EXPECT_EQ(k.versions, VersionRange::exact("2.1.313"));
    EXPECT_EQ(k.versions.min, std::optional<std::string>("2.1.313"));
    EXPECT_EQ(k.versions.max, std::optional<std::string>("2.1.313"));

    // A caller changing its copy does not change the next one.
    list[0].id = "changed";
    EXPECT_EQ(health::known_bad_builtin()[0].id, "Anthropic.claude-code");
}

TEST(HealthInput, VersionRangeContains) {
    using S = std::optional<std::string>;
    struct Case {
        VersionRange range;
        std::string version;
        bool want;
    };
    // Versions compare number by number, not as text: 1.10 lies above a maximum of 1.2 because 10
    // is more than 2. A leading v, a trailing .0 and a suffix such as -beta make no difference. A
    // version that does not parse is in no range, not even one with both bounds open, so an empty
    // or odd version string never matches a known bad entry.
    const Case cases[] = {
        {VersionRange::exact("2.1.313"), "2.1.313", true},
        {VersionRange::exact("2.1.313"), "v2.1.313", true},
        {VersionRange::exact("2.1.313"), "2.1.313.0", true},
        {VersionRange::exact("2.1.313"), "2.1.313-beta", true},
        {VersionRange::exact("2.1.313"), "2.1.312", false},
        {VersionRange::exact("2.1.313"), "2.1.314", false},
        {VersionRange::exact("2.1.313"), "latest", false},
        {VersionRange{S{}, S{}}, "0", true},
        {VersionRange{S{}, S{}}, "99.1", true},
        {VersionRange{S{}, S{}}, "", false},
        {VersionRange{S{}, S{}}, "abc", false},
        {VersionRange{"1.2", S{}}, "1.2.0", true},
        {VersionRange{"1.2", S{}}, "1.1.9", false},
        {VersionRange{S{}, "1.2"}, "1.10", false},
        {VersionRange{S{}, "1.2"}, "1.1.99", true},
        {VersionRange{"1.0", "2.0"}, "1.5", true},
        // A bound that does not parse cannot be met.
        {VersionRange{"bogus", S{}}, "1.0", false},
        {VersionRange{S{}, "bogus"}, "1.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.range.contains(c.version), c.want)
            << c.range.min.value_or("-") << ".." << c.range.max.value_or("-") << " " << c.version;
}
