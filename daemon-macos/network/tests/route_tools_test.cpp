// The default-route questions as the daemon asks them on the machine, with
// stand-in scripts in place of route and netstat that print macOS answers
// and note each call.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "daemon-macos/network/network.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

const std::string kRouteEn0 =
    "   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n"
    "  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n"
    " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
    "       0         0         0         0         0         0      1500         0\n";
// Behind a VPN client the default route goes to its tunnel.
const std::string kRouteTunnel =
    "   route to: default\ndestination: default\n       mask: default\n  interface: utun4\n"
    "      flags: <UP,DONE,STATIC,PRCLONING,GLOBAL>\n";
const std::string kRouteV6 =
    "   route to: ::\ndestination: ::\n       mask: default\n    gateway: fe80::1%en0\n  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n";
const std::string kNotInTable = "route: writing to routing socket: not in table\n";
const std::string kTable =
    "Routing tables\n\nInternet:\nDestination        Gateway            Flags               Netif Expire\n"
    "default            link#22            UCSg                utun4\n"
    "default            192.168.1.1        UGScIg                en1\n"
    "127                127.0.0.1          UCS                   lo0\n";
const std::string kTableTunnelOnly =
    "Routing tables\n\nInternet:\nDestination        Gateway            Flags               Netif Expire\n"
    "default            link#22            UCSg                utun4\n";

// A tool that notes its arguments in `calls`, prints `out` and exits with
// `status`.
void stand_in(const fs::path& program, const fs::path& calls, const std::string& out, int status) {
    testing::spit(program.string() + ".out", out);
    testing::spit_program(program, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" + calls.string() + "'\ncat '" +
                                       program.string() + ".out'\nexit " + std::to_string(status) + "\n");
}

struct Tools {
    testing::TempDir dir;
    testing::TempDir root;
    RealNetwork net;
    Sys sys = std::move(Sys::create(root.path(), false, SysUser{"alice", "/Users/alice", 501, 20})).value();

    Tools() {
        net.route = dir / "route";
        net.netstat = dir / "netstat";
    }
    fs::path calls() const { return dir / "calls"; }
};

TEST(RouteTools, PhysicalInterfaceFromRouteThenNetstat) {
    struct Case {
        const char* name;
        std::optional<std::string> route;  // nothing: no route program
        int route_status;
        std::optional<std::string> netstat;
        std::optional<std::string> want;
        std::string calls;
    };
    const std::string ask_route = "route -n get default\n";
    const std::string ask_both = ask_route + "netstat -rn -f inet\n";
    const Case cases[] = {
        {"route names the interface", kRouteEn0, 0, kTable, "en0", ask_route},
        {"a tunnel's route: the table's physical default", kRouteTunnel, 0, kTable, "en1", ask_both},
        {"route answers without an interface", "", 0, kTable, "en1", ask_both},
        {"the table has only the tunnel", kRouteTunnel, 0, kTableTunnelOnly, std::nullopt, ask_both},
        {"netstat fails", kRouteTunnel, 0, std::nullopt, std::nullopt, ask_route},
        {"no default route", kNotInTable, 1, kTable, std::nullopt, ask_route},
        {"route cannot be started", std::nullopt, 0, kTable, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tools t;
        if (c.route) stand_in(t.net.route, t.calls(), *c.route, c.route_status);
        if (c.netstat) stand_in(t.net.netstat, t.calls(), *c.netstat, 0);
        EXPECT_EQ(t.net.physical_interface(t.sys), c.want);
        EXPECT_EQ(slurp(t.calls()), c.calls);
    }
}

TEST(RouteTools, Ipv6FromTheInet6DefaultRoute) {
    struct Case {
        const char* name;
        std::optional<std::string> route;
        int status;
        bool want;
    };
    const Case cases[] = {
        {"an IPv6 default route", kRouteV6, 0, true},
        {"none in the table", kNotInTable, 1, false},
        {"an answer without an interface", "   route to: ::\ndestination: ::\n", 0, false},
        {"an interface line but a failed run", kRouteV6, 1, false},
        {"route cannot be started", std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tools t;
        if (c.route) stand_in(t.net.route, t.calls(), *c.route, c.status);
        EXPECT_EQ(t.net.ipv6_enabled(t.sys), c.want);
        EXPECT_EQ(slurp(t.calls()), c.route ? "route -n get -inet6 default\n" : "");
    }
}

}  // namespace
}  // namespace vorlo
