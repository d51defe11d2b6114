#include <gtest/gtest.h>

#include <sstream>

#include "exit/mode.hpp"
#include "exit/secret.hpp"

using namespace vorlo;

TEST(Mode, ParseCases) {
    struct Case {
        const char* text;
        std::optional<std::string> round_trip;
    };
    const Case cases[] = {
        {"system", "system"},   {"hy2-direct", "hy2-direct"}, {"hy2", "hy2"},
        {"tcp-direct", "tcp-direct"}, {"tcp", "tcp"},         {"proxy", "proxy"},
        {"direct:en0", "direct:en0"}, {"direct:bridge100", "direct:bridge100"},
        {"direct:", std::nullopt},     {"direct:utun0", std::nullopt},
        {"System", std::nullopt},      {" tcp", std::nullopt}, {"hy2 ", std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = Mode::parse(c.text);
        ASSERT_EQ(m.has_value(), c.round_trip.has_value()) << c.text;
        if (m) {
            EXPECT_EQ(m->as_string(), *c.round_trip);
        }
    }
    EXPECT_EQ(Mode::parse("direct:en0")->interface_name(), "en0");
    std::ostringstream os;
    os << Mode::direct("bridge100") << " " << Mode(Mode::Kind::Hy2Direct);
    EXPECT_EQ(os.str(), "direct:bridge100 hy2-direct");
}

TEST(Mode, PhysicalNicNames) {
    for (const char* ok : {"en0", "en12", "bridge100", "pdp_ip0", "en0000"}) EXPECT_TRUE(mode::physical_nic_valid(ok)) << ok;
    for (const char* bad : {"en", "en12345", "utun3", "lo0", "awdl0", "EN0", "en0a"})
        EXPECT_FALSE(mode::physical_nic_valid(bad)) << bad;
}

TEST(Secret, CopyAndMoveKeepValueAndEmptySource) {
    Secret a("hunter2");
    Secret b = a;
    EXPECT_EQ(b.expose(), "hunter2");
    Secret c = std::move(a);
    EXPECT_EQ(c.expose(), "hunter2");
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the source is wiped
}

TEST(Secret, MovedFromStorageIsZeroed) {
    // Short values live in the string's inline buffer, which a move copies
    // rather than hands over; long ones are on the heap.
    for (std::string value : {std::string("hunter2"), std::string(40, 'k')}) {
        Secret a(value);
        Secret b(std::move(a));
        EXPECT_EQ(b.expose(), value);
        const std::string& left = a.expose();  // NOLINT(bugprone-use-after-move): checking the wipe
        for (size_t i = 0; i < left.capacity(); ++i) ASSERT_EQ(left.data()[i], '\0') << value << " byte " << i;

        Secret c("x");
        c = std::move(b);
        EXPECT_EQ(c.expose(), value);
        const std::string& left2 = b.expose();  // NOLINT(bugprone-use-after-move)
        for (size_t i = 0; i < left2.capacity(); ++i) ASSERT_EQ(left2.data()[i], '\0') << value << " byte " << i;
    }
}
