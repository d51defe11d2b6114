#include <gtest/gtest.h>

#include <string>

#include "daemon-macos/rpc/services.hpp"

namespace vorlo {
namespace {

TEST(LogValue, LongValuesAreCutAtACharacterWithTheirLength) {
    struct Case {
        std::string value;
        std::size_t max;
        std::string want;
    };
    const Case cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd…[5 bytes]"},
        // "é" is two bytes: a cut inside it leaves it out whole.
        {"abcé", 4, "abc…[5 bytes]"},
        {"ééé", 3, "é…[6 bytes]"},
        {"数据", 2, "…[6 bytes]"},
    };
    for (const auto& c : cases) EXPECT_EQ(rpc::log_value(c.value, c.max), c.want) << c.value;
    EXPECT_EQ(rpc::log_value(std::string(1 << 20, 'a')), std::string(256, 'a') + "…[1048576 bytes]");
}

}  // namespace
}  // namespace vorlo
