// The engine port choice on a fixture root, where "port-taken-{port}" holds
// a port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon-macos/install/operations.hpp"
#include "install_fixture.hpp"
#include "testing/ports.hpp"

using namespace vorlo;
using vorlo::testing::InstallFixture;

// Two rules meet in this table. An asked port that is below 1024 or blocked is refused outright,
// but a blocked port met while counting up is skipped: 1079 is taken, 1080 to 1089 are blocked, so
// 1090 is chosen. From 47899 the count returns to 47000, while 65535 has no successor and does not
// wrap to 0.
TEST(ChoosePort, CandidatesAndRefusals) {
    struct Case {
        const char* name;
        std::uint16_t asked;
        std::vector<std::uint16_t> taken;
        std::optional<std::uint16_t> chosen;  // nothing: refused
        std::string code;
    } cases[] = {
        {"free", 47738, {}, 47738, ""},
        {"taken", 47738, {47738}, 47739, ""},
        {"wraps inside the default range", 47899, {47899}, 47000, ""},
        {"wraps on", 47899, {47899, 47000}, 47001, ""},
        {"outside the range counts up", 50000, {50000, 50001}, 50002, ""},
        {"a blocked range is passed over", 1079, {1079}, 1090, ""},
        {"blocked candidates count", 1070, {1070, 1071, 1072, 1073, 1074, 1075, 1076, 1077, 1078, 1079}, 1090, ""},
        {"below 1024", 1023, {}, std::nullopt, "PORT_INVALID"},
        {"1024 is allowed", 1024, {}, 1024, ""},
        {"a proxy port", 7890, {}, std::nullopt, "PORT_INVALID"},
        {"a range's end", 1089, {}, std::nullopt, "PORT_INVALID"},
        {"a DNS port", 5353, {}, std::nullopt, "PORT_INVALID"},
        {"next to a single port", 8889, {}, 8889, ""},
        {"the top stays the top", 65535, {65535}, std::nullopt, "FORWARDER_PORT_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallFixture f;
        // An empty entry such as "port-taken-47738" is enough to make that port count as held.
        for (auto p : c.taken) f.set_store("port-taken-" + std::to_string(p));
        std::vector<std::string> warnings;
        auto got = install::choose_port(f.sys(), c.asked, warnings);
        if (c.chosen) {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(*got, *c.chosen);
            // A move must be visible twice, as one warning and one step; keeping the asked port
            // leaves neither.
            const bool moved = *c.chosen != c.asked;
            EXPECT_EQ(warnings, moved ? std::vector<std::string>{"FORWARDER_PORT_MOVED"} : std::vector<std::string>{});
            EXPECT_EQ(f.sys().steps().size(), moved ? 1u : 0u);
        } else {
            ASSERT_FALSE(got);
            // The refusal names the port asked for, not the last one tried.
            EXPECT_EQ(got.error(), Fail(c.code, std::to_string(c.asked)));
            EXPECT_TRUE(warnings.empty());
        }
    }
}

TEST(ChoosePort, SixtyCandidatesAtMost) {
    InstallFixture f;
    // Takes 47100 to 47158, which is 59 ports, so just one candidate of the sixty is left.
    for (int p = 47100; p < 47159; ++p) f.set_store("port-taken-" + std::to_string(p));
    std::vector<std::string> warnings;
    auto got = install::choose_port(f.sys(), 47100, warnings);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 47159);  // the sixtieth
    f.set_store("port-taken-47159");
    // With all sixty taken the search ends, although no entry holds 47160.
    EXPECT_EQ(install::choose_port(f.sys(), 47100, warnings).error(), Fail("FORWARDER_PORT_UNAVAILABLE", "47100"));
}

TEST(ChoosePort, APlanTakesTheFirstCandidateUntested) {
    // No fixture root and a dry run: the port comes back without a look at the machine.
    auto sys = vorlo::testing::make_sys(std::nullopt, true, vorlo::testing::fixture_user());
    std::vector<std::string> warnings;
    EXPECT_EQ(*install::choose_port(sys, 47738, warnings), 47738);
    EXPECT_TRUE(warnings.empty());
}

// On the machine a port is taken when a listener holds it.
TEST(ChoosePort, OnTheMachineAHeldPortMoves) {
    // Draws again until the port can be asked for at all and has a successor: a blocked one would
    // give PORT_INVALID, and 65535 has nowhere to move.
    std::uint16_t port = vorlo::testing::free_port();
    while (port < 1024 || install::port_blocked(port) || port == 65535) port = vorlo::testing::free_port();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);

    auto sys = vorlo::testing::make_sys(std::nullopt, false, vorlo::testing::fixture_user());
    std::vector<std::string> warnings;
    // The listener must stay open during this call, so the socket is closed only afterwards.
    auto got = install::choose_port(sys, port, warnings);
    ::close(fd);
    ASSERT_TRUE(got) << got.error().display();
    // Which port comes next depends on what else the machine is running, so only the difference is
    // checked.
    EXPECT_NE(*got, port);
    EXPECT_EQ(warnings, std::vector<std::string>{"FORWARDER_PORT_MOVED"});
}
