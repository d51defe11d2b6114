#include <glib.h>
#include <gtest/gtest.h>

#include "../src/dropping.hpp"

namespace vorlo::gtk {
namespace {

TEST(Dropping, LocalPathsOfAUriList) {
    struct Case {
        const char* name;
        std::vector<const char*> uris;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"escaped characters decoded", {"file:///home/u/My%20Key%23.vkey"}, {"/home/u/My Key#.vkey"}},
        {"localhost is this machine", {"file://localhost/tmp/a"}, {"/tmp/a"}},
        {"another host has no local path", {"file://nas/share/a"}, {}},
        {"other schemes skipped, order kept",
         {"https://example.com/a", "file:///b", "not a uri", "file:///c"},
         {"/b", "/c"}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<char*> list;
        for (const char* u : c.uris) list.push_back(const_cast<char*>(u));
        list.push_back(nullptr);
        EXPECT_EQ(local_paths(list.data()), c.want) << c.name;
    }
    EXPECT_TRUE(local_paths(nullptr).empty());
}

}  // namespace
}  // namespace vorlo::gtk
