#include <string>

#include <gtest/gtest.h>

#include "daemon-macos/pfrules/pf_print.hpp"

using namespace vorlo;

namespace {

const pf::ServiceNames& services() {
    static const pf::ServiceNames names = pf::parse_services(
        "# services(5)\n"
        "domain\t\t53/tcp\t\t\t\t# Domain Name Server\n"
        "domain\t\t53/udp\n"
        "domain-s\t853/tcp\t\t\t\t# DNS over TLS\n"
        "domain-s\t853/udp\n"
        "bacnet\t\t47808/udp\n"
        "bacnet\t\t47808/tcp\n"
        "second-name\t47808/tcp\n"
        "broken\t\tnot-a-port/tcp\n"
        "mdns\t\t5353/udp\n");
    return names;
}

TEST(PfPrint, ServicesFile) {
    EXPECT_EQ(services().at({"tcp", 853}), "domain-s");
    EXPECT_EQ(services().at({"tcp", 47808}), "bacnet");  // the first name wins
    EXPECT_FALSE(services().contains({"tcp", 5353}));    // named for udp only
    EXPECT_EQ(services().size(), 7u);
}

TEST(PfPrint, RulesAsPfctlListsThem) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"lists expand, protocols outermost",
         "block out quick on lo0 inet proto { tcp, udp } from any to any port { 1080:1089, 853, 5353 } group 701\n",
         "block drop out quick on lo0 inet proto tcp from any to any port 1080:1089 group = 701\n"
         "block drop out quick on lo0 inet proto tcp from any to any port = domain-s group = 701\n"
         "block drop out quick on lo0 inet proto tcp from any to any port = 5353 group = 701\n"
         "block drop out quick on lo0 inet proto udp from any to any port 1080:1089 group = 701\n"
         "block drop out quick on lo0 inet proto udp from any to any port = domain-s group = 701\n"
         "block drop out quick on lo0 inet proto udp from any to any port = mdns group = 701\n"},
        {"a named engine port, state with pf's default flags",
         "pass out quick on lo0 inet6 proto tcp from any to ::1 port 47808 group 701 keep state\n",
         "pass out quick on lo0 inet6 proto tcp from any to ::1 port = bacnet group = 701 flags S/SA keep state\n"},
        {"an unnamed port stays a number",
         "pass out quick on lo0 inet proto tcp from any to 127.0.0.1 port 47738 group 701 keep state\n",
         "pass out quick on lo0 inet proto tcp from any to 127.0.0.1 port = 47738 group = 701 flags S/SA keep state\n"},
        {"no addresses is all, and a pass rule keeps state by default",
         "pass out quick on lo0 inet group 701\n", "pass out quick on lo0 inet all group = 701 flags S/SA keep state\n"},
        {"no state carries no flags", "pass out quick inet6 all group 701 no state\n",
         "pass out quick inet6 all group = 701 no state\n"},
        {"block return, comments and blank lines",
         "# c\n\nblock return out quick inet all group 701 # tail\r\n",
         "block return out quick inet all group = 701\n"},
        {"udp keeps state without flags", "pass out proto udp to any port 53 keep state\n",
         "pass out proto udp from any to any port = domain keep state\n"},
        {"an empty text holds no rules", "# only a comment\n", ""},
    };
    for (const auto& c : cases) {
        auto printed = pf::print_rules(c.in, services());
        ASSERT_TRUE(printed) << c.name;
        EXPECT_EQ(*printed, c.out) << c.name;
    }
}

TEST(PfPrint, RefusesWhatPfctlRefuses) {
    for (const char* text : {
             "allow out all\n",                                            // no such action
             "pass sideways all\n",                                        // no direction
             "pass out quick on lo0 inet from any to any port 53\n",       // ports need tcp or udp
             "pass out inet proto tcp from any to ::1 port 1\n",           // address of the other family
             "pass out proto { tcp, udp from any to any\n",                // an open list
             "pass out proto tcp from any to any port 70000\n",            // no such port
             "pass out proto tcp from any to any port 9:8\n",              // a range backwards
             "pass out all group staffers\n",                              // names are not ours to resolve
             "pass out all keep\n",                                        // "state" missing
             "pass out all group 701 extra\n",                             // a word too many
         })
        EXPECT_FALSE(pf::print_rules(text, services())) << text;
}

}  // namespace
