#include <gtest/gtest.h>

#include "daemon-macos/fence/pf_control.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "sys_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

const std::string kBlock =
    "# BEGIN com.brenmoor\n"
    "anchor \"com.brenmoor\"\n"
    "load anchor \"com.brenmoor\" from \"/etc/pf.anchors/com.brenmoor\"\n"
    "# END com.brenmoor\n";
const std::string kAppended = "/etc/pf.conf: anchor \"com.brenmoor\" block appended";
const std::string kRemoved = "/etc/pf.conf: block com.brenmoor removed";


}  // namespace

TEST(PfConfText, HasAndWithoutBlock) {
    struct Case {
        const char* name;
        std::string text;
        bool has;
        std::string without;
    } cases[] = {
        {"our block after a line", "a\n\n" + kBlock, true, "a\n"},
        {"block in the middle", "a\n\n" + kBlock + "b\n", true, "a\nb\n"},
        {"no final newline after it stays without", "a\n\n" + kBlock + "b", true, "a\nb"},
        {"crlf lines stay crlf", "a\r\n\r\n# BEGIN com.brenmoor\r\nx\r\n# END com.brenmoor\r\nb\r\n", true,
         "a\r\nb\r\n"},
        {"appended to a last line without newline", "a\n" + kBlock, true, "a"},
        {"a line after it keeps the line end before", "x\n" + kBlock + "y\n", true, "x\ny\n"},
        {"lone BEGIN keeps what follows", "a\n# BEGIN com.brenmoor\nb\nc\n", true, "a\nb\nc\n"},
        {"BEGIN after the last END is lone", "a\n# END com.brenmoor\n# BEGIN com.brenmoor\nb\n", true, "a\nb\n"},
        {"only the block", kBlock, true, ""},
        {"other anchor untouched", "# BEGIN com.other\nx\n# END com.other\n", false,
         "# BEGIN com.other\nx\n# END com.other\n"},
        {"indented BEGIN is not ours", " # BEGIN com.brenmoor\n", false, " # BEGIN com.brenmoor\n"},
        {"empty", "", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pf::pf_conf_has_block(c.text, "com.brenmoor"), c.has) << c.name;
        EXPECT_EQ(pf::pf_conf_without_block(c.text, "com.brenmoor"), c.without) << c.name;
    }
}

TEST(PfConfBlock, FixtureRoundTrips) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nothing: no pf.conf
        std::string added;                  // after add_pf_conf_block
        std::string removed;                // after remove_pf_conf_block
    } cases[] = {
        {"a line", "a\n", "a\n\n" + kBlock, "a\n"},
        {"no final newline", "a", "a\n" + kBlock, "a"},
        {"crlf", "a\r\nb\r\n", "a\r\nb\r\n\n" + kBlock, "a\r\nb\r\n"},
        {"crlf without final newline", "a\r\nb", "a\r\nb\n" + kBlock, "a\r\nb"},
        {"no pf.conf", std::nullopt, "\n" + kBlock, ""},
        {"empty pf.conf", "", "\n" + kBlock, ""},
    };
    for (const auto& c : cases) {
        TempDir t;
        Sys s = make_sys(t.path(), false);
        const Layout layout = main_layout();
        const fs::path conf = s.fs("/etc/pf.conf");
        if (c.before) spit(conf, *c.before);
        else fs::create_directories(conf.parent_path());

        auto r = pf::add_pf_conf_block(s, layout);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        EXPECT_EQ(slurp(conf), c.added) << c.name;
        EXPECT_EQ(mode_of(conf), 0644u) << c.name;
        EXPECT_EQ(vorlo::testing::ledger_owner(t.path(), "/etc/pf.conf"), std::optional<std::string>("root:wheel")) << c.name;
        EXPECT_EQ(s.take_steps(), std::vector<std::string>{kAppended}) << c.name;

        // Present now: adding again changes nothing.
        ASSERT_TRUE(pf::add_pf_conf_block(s, layout).ok());
        EXPECT_EQ(slurp(conf), c.added) << c.name;
        EXPECT_TRUE(s.steps().empty()) << c.name;

        ASSERT_TRUE(pf::remove_pf_conf_block(s, layout, "com.brenmoor").ok()) << c.name;
        EXPECT_EQ(slurp(conf), c.removed) << c.name;
        EXPECT_EQ(s.take_steps(), std::vector<std::string>{kRemoved}) << c.name;

        // Fixture mode reloads no pf and keeps no first copy.
        EXPECT_FALSE(fs::exists(t / ".vastel-fixture/commands.log")) << c.name;
        EXPECT_FALSE(fs::exists(s.fs(layout.state_dir() / "pf.conf.first-seen.txt"))) << c.name;
    }
}

TEST(PfConfBlock, NothingToDo) {
    struct Case {
        const char* name;
        std::optional<std::string> before;
        bool add_changes;
        bool remove_changes;
    } cases[] = {
        {"lone BEGIN counts as present", "a\n# BEGIN com.brenmoor\nb\n", false, true},
        {"no block to remove", "a\n", true, false},
        {"no pf.conf to remove from", std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        TempDir t;
        Sys s = make_sys(t.path(), false);
        const Layout layout = main_layout();
        const fs::path conf = s.fs("/etc/pf.conf");
        fs::create_directories(conf.parent_path());
        if (c.before) spit(conf, *c.before);

        ASSERT_TRUE(pf::remove_pf_conf_block(s, layout, "com.brenmoor").ok());
        const bool removed = !s.take_steps().empty();
        EXPECT_EQ(removed, c.remove_changes) << c.name;
        if (!c.remove_changes) {
            EXPECT_EQ(fs::exists(conf), c.before.has_value()) << c.name;
            if (c.before) {
                EXPECT_EQ(slurp(conf), *c.before) << c.name;
            }
        } else {
            EXPECT_EQ(slurp(conf), "a\nb\n") << c.name;
        }
        if (c.before) spit(conf, *c.before);
        ASSERT_TRUE(pf::add_pf_conf_block(s, layout).ok());
        EXPECT_EQ(!s.take_steps().empty(), c.add_changes) << c.name;
        if (!c.add_changes) {
            EXPECT_EQ(slurp(conf), *c.before) << c.name;
        }
    }
}

TEST(PfConfBlock, Failures) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    const Layout layout = main_layout();
    const fs::path conf = s.fs("/etc/pf.conf");

    // The syntax switch stops the addition before anything is written.
    spit(conf, "a\n");
    spit(t / ".vastel-fixture/pf-conf-syntax-fail", "");
    auto r = pf::add_pf_conf_block(s, layout);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Fail("PF_CONF_SYNTAX_INVALID", "/etc/pf.conf"));
    EXPECT_EQ(slurp(conf), "a\n");
    fs::remove(t / ".vastel-fixture/pf-conf-syntax-fail");

    // A link in place of pf.conf is read through but never written through.
    fs::remove(conf);
    spit(t / "system-pf.conf", "a\n");
    fs::create_symlink(t / "system-pf.conf", conf);
    r = pf::add_pf_conf_block(s, layout);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Fail("PF_CONF_WRITE_FAILED", "/etc/pf.conf"));
    EXPECT_EQ(slurp(t / "system-pf.conf"), "a\n");
    spit(t / "system-pf.conf", "a\n\n" + kBlock);
    auto removed = pf::remove_pf_conf_block(s, layout, "com.brenmoor");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), Fail("PATH_UNSAFE_SYMLINK", "/etc/pf.conf"));
    EXPECT_TRUE(s.steps().empty());
}

TEST(PfConfBlock, UnreadablePfConfIsLeftAlone) {
    struct Case {
        const char* name;
        bool folder;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"bytes that are not UTF-8", false, "pass all\n\xff\xfe rule\n", "Invalid or incomplete multibyte or wide character (os error 84)"},
        {"a folder in its place", true, "", "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        TempDir t;
        Sys s = make_sys(t.path(), false);
        const Layout layout = main_layout();
        const fs::path conf = s.fs("/etc/pf.conf");
        if (c.folder) fs::create_directories(conf);
        else spit(conf, c.bytes);

        auto r = pf::add_pf_conf_block(s, layout);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), Fail("PF_CONF_WRITE_FAILED", c.text)) << c.name;
        if (c.folder) {
            EXPECT_TRUE(fs::is_directory(conf)) << c.name;
        } else {
            EXPECT_EQ(slurp(conf), c.bytes) << c.name;
        }
        EXPECT_TRUE(s.steps().empty()) << c.name;
        EXPECT_EQ(vorlo::testing::ledger_owner(t.path(), "/etc/pf.conf"), std::nullopt) << c.name;

        // Removal leaves it alone as well.
        ASSERT_TRUE(pf::remove_pf_conf_block(s, layout, "com.brenmoor").ok());
        if (!c.folder) {
            EXPECT_EQ(slurp(conf), c.bytes) << c.name;
        }
    }
}

TEST(PfConfBlock, DryRunPlansWriteAndReload) {
    if (fs::exists("/etc/pf.conf")) GTEST_SKIP() << "this machine has a pf.conf";
    Sys s = make_sys(std::nullopt, true);
    ASSERT_TRUE(pf::add_pf_conf_block(s, main_layout()).ok());
    EXPECT_EQ(s.take_steps(), (std::vector<std::string>{"write /etc/pf.conf (0644 root:wheel)",
                                                        "run /sbin/pfctl -f /etc/pf.conf", kAppended}));
    EXPECT_FALSE(fs::exists("/etc/pf.conf"));
}
