// "settings.apply" on an installed fixture core: the allowed ports reach the
// loaded rules in the stage they were in, the API base reaches Claude Code's
// managed settings, and a port the rules cannot hold changes nothing.
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "core_test_util.hpp"
#include "daemon-macos/claude/managed.hpp"
#include "daemon-macos/fence/pf_anchor.hpp"

namespace vorlo {
namespace {

using nlohmann::json;
using testing::answer_of;
using testing::slurp;

struct SettingsRig : testing::CoreRig {
    SettingsRig() { install(47100); }
    Result<json, RpcError> apply(const json& args) { return core->handle(Command::SettingsApply, args, {}); }
    // The rules pf loaded, as it lists them.
    std::string blocked() { return core->sys.pf_anchor_rules(pf::kAnchor).value_or(""); }
    // Claude Code's ANTHROPIC_BASE_URL as it merges the managed fragments.
    std::string api_base() {
        std::string base;
        for (const auto& f : managed::fragment_files(core->sys)) {
            auto doc = json::parse(slurp(fs(f)), nullptr, false);
            if (doc.is_object() && doc.contains("env") && doc["env"].contains("ANTHROPIC_BASE_URL"))
                base = doc["env"]["ANTHROPIC_BASE_URL"];
        }
        return base;
    }
};

// Whether a block rule of pf's expanded listing ("… port 7890:7899 group …",
// "… port = 8118 group …") covers the port.
bool blocks_port(const std::string& rules, int port) {
    std::istringstream lines(rules);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("block drop out quick on lo0")) continue;
        std::istringstream words(line.substr(line.find(" port ") + 6));
        std::string first;
        words >> first;
        if (first == "=") {
            std::string n;
            words >> n;
            if (n == std::to_string(port)) return true;
        } else if (auto colon = first.find(':'); colon != std::string::npos) {
            const int lo = std::atoi(first.substr(0, colon).c_str());
            const int hi = std::atoi(first.substr(colon + 1).c_str());
            if (lo <= port && port <= hi) return true;
        }
    }
    return false;
}

TEST(SettingsApply, PortsReachTheLoadedRulesAndTheBaseTheManagedSettings) {
    SettingsRig rig;
    ASSERT_TRUE(rig.apply({{"allow_local_ports", json::array()}, {"api_base", nullptr}}));
    EXPECT_TRUE(blocks_port(rig.blocked(), 7890)) << rig.blocked();
    EXPECT_EQ(rig.api_base(), "https://api.anthropic.com");

    auto got = rig.apply({{"allow_local_ports", {7890, 8080}}, {"api_base", "https://gw.example.org"}});
    ASSERT_TRUE(got) << answer_of(got);
    EXPECT_EQ(*got, (json{{"allow_local_ports", {7890, 8080}}, {"api_base", "https://gw.example.org"},
                          {"applied", true}, {"ok", true}}));
    EXPECT_FALSE(blocks_port(rig.blocked(), 7890)) << rig.blocked();
    EXPECT_TRUE(blocks_port(rig.blocked(), 7891)) << rig.blocked();
    EXPECT_EQ(slurp(rig.state("allow-local-ports")), "7890\n8080\n");
    EXPECT_EQ(rig.api_base(), "https://gw.example.org");
    // The stage stays what it was: the engine port is still not passed.
    EXPECT_EQ(rig.core->sys.pf_anchor_rules(pf::kAnchor).value_or("").find("port = 47100"), std::string::npos);
    EXPECT_NE(rig.log_text().find("settings.apply: allowed local ports [7890,8080], API base https://gw.example.org"),
              std::string::npos);
}

TEST(SettingsApply, WhatTheRulesCannotHoldChangesNothing) {
    const json cases[] = {
        {{"allow_local_ports", {80}}},
        {{"allow_local_ports", {65536}}},
        {{"allow_local_ports", {"7890"}}},
        {{"allow_local_ports", 7890}},
        json::object(),
        {{"allow_local_ports", {7890}}, {"api_base", "http://gw.example.org"}},
        {{"allow_local_ports", {7890}}, {"api_base", "https://gw example.org"}},
    };
    for (const auto& args : cases) {
        SettingsRig rig;
        ASSERT_TRUE(rig.apply({{"allow_local_ports", {8118}}}));
        auto got = rig.apply(args);
        ASSERT_FALSE(got) << args;
        EXPECT_EQ(got.error().code, ErrorCode::ConfigInvalid) << args;
        EXPECT_EQ(slurp(rig.state("allow-local-ports")), "8118\n") << args;
        EXPECT_TRUE(blocks_port(rig.blocked(), 7890)) << args;
    }
}

}  // namespace
}  // namespace vorlo
