#include <plist/plist.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "daemon-macos/claude/desktop_bundles.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "sys_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {


constexpr const char* kExe = "Contents/MacOS/Claude";

std::string binary_info_plist(const char* version) {
    plist_t d = plist_new_dict();
    plist_dict_set_item(d, "CFBundleName", plist_new_string("Claude"));
    plist_dict_set_item(d, "CFBundleShortVersionString", plist_new_string(version));
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(d, &bin, &len);
    std::string out(bin, len);
    plist_to_bin_free(bin);
    plist_free(d);
    return out;
}

}  // namespace

TEST(DesktopBundles, PresentBundlesInOrder) {
    struct Case {
        const char* name;
        void (*setup)(const TempDir&);
        std::vector<fs::path> want;
    };
    const Case cases[] = {
        {"none", [](const TempDir&) {}, {}},
        {"both",
         [](const TempDir& t) {
             spit(t / "Users/alice/Applications/Claude.app" / kExe, "x");
             spit(t / "Applications/Claude.app" / kExe, "x");
         },
         {"/Applications/Claude.app", "/Users/alice/Applications/Claude.app"}},
        {"linked executable",
         [](const TempDir& t) {
             spit(t / "elsewhere/Claude", "x");
             fs::create_directories(t / "Applications/Claude.app/Contents/MacOS");
             fs::create_symlink(t / "elsewhere/Claude", t / "Applications/Claude.app" / kExe);
             spit(t / "Users/alice/Applications/Claude.app" / kExe, "x");
         },
         {"/Users/alice/Applications/Claude.app"}},
        {"missing executable",
         [](const TempDir& t) { fs::create_directories(t / "Applications/Claude.app/Contents/MacOS"); },
         {}},
    };
    for (const auto& c : cases) {
        TempDir t;
        c.setup(t);
        Sys s = make_sys(t.path(), false);
        EXPECT_EQ(desktop::desktop_bundles(s, main_layout()), c.want) << c.name;
        EXPECT_EQ(desktop::repair_bundle_links(s, main_layout()), 0u) << c.name;
        EXPECT_TRUE(s.steps().empty()) << c.name;
    }
}

TEST(DesktopBundles, VersionFromEveryForm) {
    struct Case {
        const char* name;
        std::string info;  // empty: no Info.plist
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleShortVersionString</key><string>0.14.10</string></dict></plist>",
         "0.14.10"},
        {"binary", binary_info_plist("1.44121.1"), "1.44121.1"},
        {"text", "{\n  CFBundleName = Claude;\n  CFBundleShortVersionString = \"2.1.0\"; // shipped\n}", "2.1.0"},
        {"empty string", "{ CFBundleShortVersionString = \"\"; }", ""},
        {"not a string", "<plist><dict><key>CFBundleShortVersionString</key><integer>2</integer></dict></plist>",
         std::nullopt},
        {"missing key", "{ CFBundleName = Claude; }", std::nullopt},
        {"top level not a dictionary", "( \"1.0\" )", std::nullopt},
        {"broken", "{ CFBundleShortVersionString = ", std::nullopt},
        {"no file", "", std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir t;
        if (!c.info.empty()) spit(t / "Applications/Claude.app/Contents/Info.plist", c.info);
        Sys s = make_sys(t.path(), false);
        EXPECT_EQ(desktop::bundle_version(s, "/Applications/Claude.app"), c.want) << c.name;
    }
}

TEST(DesktopBundles, VersionAtLeast) {
    struct Case {
        const char* version;
        const char* minimum;
        bool want;
    };
    const Case cases[] = {
        {"1.44121.1", "1.44121.1", true},
        {"1.44121.1.0", "1.44121.1", true},
        {"1.44121", "1.44121.1", false},
        {"1.44121.1-beta", "1.44121.1", false},  // the last piece counts as 0
        {"2", "1.44121.1", true},
        {"v2.0.0", "1.44121.1", false},          // a letter prefix makes the piece 0
        {"+1.44121.2", "1.44121.1", true},
        {"1.44121.10", "1.44121.9", true},       // numbers, not text
        {"", "0", true},
        {"", "0.0.1", false},
        {"1..2", "1.0.2", true},
        {"99999999999999999999.0", "1", false},  // overflow counts as 0
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktop::version_at_least(c.version, c.minimum), c.want) << c.version << " >= " << c.minimum;
}

TEST(DesktopBundles, SignatureInFixtureMode) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    spit(t / "Applications/Claude.app" / kExe, "head FIXTURE_ANTHROPIC_SIGNED tail");
    spit(t / "Users/alice/.local/share/claude/versions/2.0.14", "plain");
    EXPECT_TRUE(desktop::anthropic_signed(s, fs::path("/Applications/Claude.app") / kExe));
    EXPECT_FALSE(desktop::anthropic_signed(s, "/Users/alice/.local/share/claude/versions/2.0.14"));
}

TEST(DesktopBundles, LinkWalkStaysOutOfLinkedFolders) {
    TempDir t;
    const fs::path app = t / "Applications/Claude.app";
    spit(app / "Contents/Frameworks/A.framework/Versions/A/A", "x");
    fs::create_symlink("Versions/A/A", app / "Contents/Frameworks/A.framework/A");
    fs::create_symlink("A", app / "Contents/Frameworks/A.framework/Versions/Current");
    spit(t / "outside/inner/file", "x");
    fs::create_symlink("file", t / "outside/inner/link");
    fs::create_symlink(t / "outside/inner", app / "Contents/Linked");  // a linked folder: not walked
    Sys s = make_sys(t.path(), false);
    std::vector<fs::path> paths;
    for (const auto& link : desktop::symlinks_below(s, "/Applications/Claude.app")) paths.push_back(link.path);
    EXPECT_EQ(paths, (std::vector<fs::path>{
                         "/Applications/Claude.app/Contents/Frameworks/A.framework/A",
                         "/Applications/Claude.app/Contents/Frameworks/A.framework/Versions/Current",
                         "/Applications/Claude.app/Contents/Linked",
                     }));
    EXPECT_TRUE(desktop::symlinks_below(s, "/Applications/Missing.app").empty());
#if !defined(__APPLE__)
    // Links here have no mode of their own (always 0777): none is unreadable.
    EXPECT_TRUE(desktop::unreadable_symlinks(s, "/Applications/Claude.app").empty());
#endif
}

TEST(DesktopBundles, UnreadableLinkMode) {
    struct Case {
        std::uint32_t mode;
        bool want;
    };
    const Case cases[] = {{0755, false}, {0777, false}, {0704, false}, {0750, true}, {0700, true}, {0, true}};
    for (const auto& c : cases) EXPECT_EQ(desktop::link_unreadable(c.mode), c.want) << std::oct << c.mode;
}

TEST(DesktopBundles, ChmodLinkInDryRun) {
    TempDir t;
    Sys s = make_sys(t.path(), true);
    EXPECT_TRUE(desktop::chmod_link_755(s, "/Applications/Claude.app/Contents/Frameworks/A.framework/A"));
    EXPECT_EQ(s.steps(),
              std::vector<std::string>{"chmod -h 755 /Applications/Claude.app/Contents/Frameworks/A.framework/A"});
}
