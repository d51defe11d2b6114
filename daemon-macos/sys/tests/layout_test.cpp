/*
 * Pins the exact strings that an install id and the fixed locations turn into, and how a wrong id
 * or home is refused. Layout::create hands back a result, so the tests check ok() before they read
 * paths or error fields through it. Paths that do not depend on the id are static and need no
 * instance. A changed folder name anywhere in the layout fails here, which matters because
 * installed machines are found again by these strings.
 */
#include <gtest/gtest.h>

#include "daemon-macos/sys/layout.hpp"

using namespace vorlo;

TEST(Layout, MainId) {
    auto l = Layout::create("main", "/Users/alice");
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->id(), "main");
    EXPECT_EQ(l->home(), "/Users/alice");

    struct Case {
        std::filesystem::path got;
        std::string want;
    };
    // The id adds one folder below the state base and one below the libexec base. vasteld and
    // sing-box sit beside that id folder, while dormit sits inside it.
    const Case cases[] = {
        {Layout::state_base(), "/Library/Application Support/Brenmoor"},
        {l->state_dir(), "/Library/Application Support/Brenmoor/main"},
        {l->fence_file(), "/Library/Application Support/Brenmoor/main/fence.json"},
        {l->receipt(), "/Library/Application Support/Brenmoor/main/install.json"},
        {l->exit_file(), "/Library/Application Support/Brenmoor/main/exit.json"},
        {l->secret_proxy(), "/Library/Application Support/Brenmoor/main/secrets/proxy.json"},
        {l->secret_identity(), "/Library/Application Support/Brenmoor/main/secrets/identity.conf"},
        {l->update_record(), "/Library/Application Support/Brenmoor/main/update.json"},
        {l->updates_dir(), "/Library/Application Support/Brenmoor/main/updates"},
        {l->helper_copies(), "/Library/Application Support/Brenmoor/main/helper"},
        {Layout::libexec_base(), "/usr/local/libexec/brenmoor"},
        {l->libexec_dir(), "/usr/local/libexec/brenmoor/main"},
        {Layout::daemon_bin(), "/usr/local/libexec/brenmoor/vasteld"},
        {Layout::sing_box_bin(), "/usr/local/libexec/brenmoor/sing-box"},
        {l->dormit(), "/usr/local/libexec/brenmoor/main/dormit"},
        {Layout::daemon_plist(), "/Library/LaunchDaemons/app.brenmoor.daemon.plist"},
        {Layout::pf_anchor_file(), "/etc/pf.anchors/com.brenmoor"},
        {Layout::code_managed_dir(), "/Library/Application Support/ClaudeCode/managed-settings.d"},
        {Layout::fragment(), "/Library/Application Support/ClaudeCode/managed-settings.d/zz-brenmoor.json"},
        {Layout::desktop_policy(), "/Library/Managed Preferences/com.anthropic.claudefordesktop.plist"},
        {Layout::app_payload_dir(), "/Applications/Vorlo.app/Contents/Resources/brenmoor"},
        {Layout::app_executable(), "/Applications/Vorlo.app/Contents/MacOS/Vorlo"},
    };
    // Compared as strings, because path equality goes by components and would accept a doubled
    // slash.
    for (const auto& c : cases) EXPECT_EQ(c.got.string(), c.want);
}

TEST(Layout, IdValidation) {
    // The length limit sits between these two: 32 characters pass, 33 are refused.
    const std::string max32(32, 'a');
    const std::string too_long(33, 'a');
    // A digit may come first and a hyphen may come last. The braced list needs one element type,
    // hence c_str() beside the literals.
    for (std::string ok : {"a", "0", "main", "a-b", "a-", "9z-x", max32.c_str()})
        EXPECT_TRUE(Layout::create(ok, "/Users/x").ok()) << ok;
    // A hyphen may not come first, and capitals, underscores, dots, blanks and non-ASCII letters
    // are refused. A slash would add a path level of its own.
    for (std::string bad : {"", "-a", "Main", "a_b", "a.b", "\xc3\xa9", "a b", "a/b", too_long.c_str()}) {
        auto l = Layout::create(bad, "/Users/x");
        ASSERT_FALSE(l.ok()) << bad;
        EXPECT_EQ(l.error().code, "INSTALL_ID_INVALID");
        // The error carries the id exactly as it was passed in.
        EXPECT_EQ(l.error().text, bad);
    }
}

TEST(Layout, HomeCheckedAfterId) {
    auto rel = Layout::create("main", "Users/alice");
    ASSERT_FALSE(rel.ok());
    EXPECT_EQ(rel.error(), Fail("HOME_INVALID", "Users/alice"));
    auto empty = Layout::create("main", "");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().code, "HOME_INVALID");
    // Both arguments are wrong here, and the id is the one reported.
    auto both = Layout::create("Main", "relative");
    ASSERT_FALSE(both.ok());
    EXPECT_EQ(both.error(), Fail("INSTALL_ID_INVALID", "Main"));
}

TEST(Layout, OtherIdsChangeOnlyTheirFolders) {
    // Other ids depend on the id only in their state and tool folders.
    auto other = Layout::create("second", "/Users/bob");
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->state_dir().string(), "/Library/Application Support/Brenmoor/second");
    EXPECT_EQ(other->dormit().string(), "/usr/local/libexec/brenmoor/second/dormit");
}
