// The default-route parsers on canned macOS outputs.
#include <gtest/gtest.h>

#include "daemon-macos/network/network.hpp"

namespace vorlo {
namespace {

struct RouteCase {
    const char* name;
    const char* text;
    std::optional<std::string> want;
};

TEST(ParseRouteInterface, Table) {
    const RouteCase cases[] = {
        {"macOS answer",
         "   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n"
         "  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n",
         "en0"},
        {"CRLF lines", "   gateway: 10.0.0.1\r\n  interface: en12\r\n", "en12"},
        {"blanks after the colon", "interface:    bridge100  ", "bridge100"},
        {"cellular", "interface: pdp_ip0", "pdp_ip0"},
        {"tunnel is not physical", "  interface: utun3\n", std::nullopt},
        {"first line decides", "interface: utun3\ninterface: en0\n", std::nullopt},
        {"too many digits", "interface: en12345", std::nullopt},
        {"no digits", "interface: en", std::nullopt},
        {"key not at the line start", "the interface: en0", std::nullopt},
        {"no interface line", "route: writing to routing socket: not in table\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(network::parse_route_interface(c.text), c.want);
    }
}

TEST(ParseGatewayInterface, Table) {
    const RouteCase cases[] = {
        {"routing table",
         "Routing tables\n\nInternet:\nDestination        Gateway            Flags               Netif Expire\n"
         "default            192.168.1.1        UGScg                 en0       \n"
         "127                127.0.0.1          UCS                   lo0       \n",
         "en0"},
        {"link gateway skipped, later line wins",
         "default            link#14            UCSIg           bridge100      !\n"
         "default            10.0.0.1           UGScIg                en7\n",
         "en7"},
        {"only a link gateway", "default link#14 UCSIg bridge100\n", std::nullopt},
        {"non-physical interface line skipped",
         "default 10.8.0.1 UGScIg utun4\ndefault 192.168.1.1 UGScg en1\n", "en1"},
        {"CRLF and tabs", "default\t192.168.1.1\tUGScg\ten2\r\n", "en2"},
        {"too few columns", "default 192.168.1.1 UGScg\n", std::nullopt},
        {"not a default line", "10.0.0/24 192.168.1.1 UGSc en0\n", std::nullopt},
        {"IPv6 gateway", "default fe80::1%en0 UGcg en0\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(network::parse_gateway_interface(c.text), c.want);
    }
}

TEST(LatencyMs, WholeMillisecondsSaturated) {
    using namespace std::chrono;
    struct LCase {
        nanoseconds elapsed;
        std::uint32_t want;
    };
    const LCase cases[] = {
        {nanoseconds(0), 0},
        {nanoseconds(999'999), 0},
        {nanoseconds(1'000'000), 1},
        {seconds(2) + nanoseconds(38'900'000), 2038},
        {milliseconds(4'294'967'295LL), 4'294'967'295u},
        {milliseconds(4'294'967'296LL), 4'294'967'295u},
        {hours(24 * 365 * 100), 4'294'967'295u},
        {nanoseconds(-5), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elapsed.count());
        EXPECT_EQ(network::latency_ms(c.elapsed), c.want);
    }
}

}  // namespace
}  // namespace vorlo
