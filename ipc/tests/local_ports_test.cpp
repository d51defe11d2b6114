/*
 * Checks that a local port counts only from 1024 to 65535, and that a list built from raw numbers
 * keeps the same rule.
 */
#include "ipc/local_ports.hpp"

#include <gtest/gtest.h>

using namespace vorlo;

TEST(AllowLocalPorts, RangeAndList) {
    for (std::int64_t p : {1024, 8080, 65535}) EXPECT_TRUE(allow_local_ports::holds(p)) << p;
    for (std::int64_t p : {-1, 0, 53, 1023, 65536}) EXPECT_FALSE(allow_local_ports::holds(p)) << p;
    // 80 and 0 are dropped, the repeated 7890 is kept once, and the rest comes out ascending.
    EXPECT_EQ(allow_local_ports::List::of({8888, 7890, 80, 7890, 0, 1024}).ports(),
              (std::vector<std::uint16_t>{1024, 7890, 8888}));
    EXPECT_TRUE(allow_local_ports::List::of({53, 853}).empty());
}
