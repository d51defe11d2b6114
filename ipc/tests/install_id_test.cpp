/*
 * Pins what an install id maps to: exact results for one known id, the rule for which ids are
 * accepted, and the shape and range that results for other ids keep. The range checks alone would
 * still pass if the mapping changed, so the exact values are what hold it in place.
 */
#include "ipc/install_id.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace vorlo;

TEST(InstallId, MainId) {
    EXPECT_EQ(layout::group_name("main"), "vastel_0d6e4079");
    EXPECT_EQ(layout::default_port("main"), 47738);
    EXPECT_EQ(layout::job_path().string(), "/Library/LaunchDaemons/app.brenmoor.daemon.plist");
}

TEST(InstallId, IdRule) {
    const std::string max32(32, 'a');
    const std::string too_long(33, 'a');
    // The braces deduce a list of const char*, which is why the std::string values go in through
    // c_str().
    for (std::string ok : {"a", "0", "main", "a-b", "a-", "9z-x", max32.c_str()})
        EXPECT_TRUE(layout::id_valid(ok)) << ok;
    for (std::string bad : {"", "-a", "Main", "a_b", "a.b", "\xc3\xa9", "a b", "a/b", too_long.c_str()})
        EXPECT_FALSE(layout::id_valid(bad)) << bad;
}

TEST(InstallId, GroupAndPortRanges) {
    for (std::string id : {"a", "b", "main", "x-1", "0", "install-two", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"}) {
        std::string g = layout::group_name(id);
        // Seven characters of prefix plus eight lowercase hex digits make 15.
        ASSERT_EQ(g.size(), 15u) << id;
        EXPECT_EQ(g.substr(0, 7), "vastel_");
        for (char c : g.substr(7)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << g;
        auto p = layout::default_port(id);
        EXPECT_GE(p, 47000);
        EXPECT_LE(p, 47899);
    }
}
