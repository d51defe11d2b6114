// "settings.apply" on an installed fixture core: the allowed ports reach the
// loaded rules in the stage they were in, the API base reaches Claude Code's
// managed settings, and a port the rules cannot hold changes nothing.
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "core_test_util.hpp"
#include "daemon-macos/claude/managed.hpp"
#include "daemon-macos/fence/pf_anchor.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "testing/hostile.hpp"

namespace vorlo {
namespace {

using nlohmann::json;
using testing::answer_of;
using testing::slurp;
using testing::spit;

struct SettingsRig : testing::CoreRig {
    // Installs with engine port 47100, the port the first test looks for in the loaded rules.
    SettingsRig() { install(47100); }
    Result<json, RpcError> apply(const json& args) { return core->handle(Command::SettingsApply, args, {}); }
    // The rules pf loaded, as it lists them.
    std::string blocked() { return core->sys.pf_anchor_rules(pf::kAnchor).value_or(""); }
    // Claude Code's ANTHROPIC_BASE_URL as it merges the managed fragments.
    std::string api_base() {
        // A later fragment overwrites an earlier one, so the result depends on the order of
        // fragment_files. It stays empty when no fragment sets the variable.
        std::string base;
        for (const auto& f : managed::fragment_files(core->sys)) {
            // Parsing without exceptions turns a missing or broken fragment into a value that is
            // no object, which the next check skips.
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
        // Only block rules on lo0 count; pass rules and rules for other interfaces say nothing
        // about a blocked local port.
        if (!line.starts_with("block drop out quick on lo0")) continue;
        // Steps past the six characters of " port ", so the first word read is either "=" or a
        // range.
        std::istringstream words(line.substr(line.find(" port ") + 6));
        std::string first;
        words >> first;
        if (first == "=") {
            std::string n;
            words >> n;
            if (n == std::to_string(port)) return true;
        } else if (auto colon = first.find(':'); colon != std::string::npos) {
            // Both ends belong to the range: "7890:7899" gives 7890 and 7899, so 7890 and 7895 are
            // covered and 7900 is not.
            const int lo = std::atoi(first.substr(0, colon).c_str());
            const int hi = std::atoi(first.substr(colon + 1).c_str());
            if (lo <= port && port <= hi) return true;
        }
    }
    return false;
}

TEST(SettingsApply, PortsReachTheLoadedRulesAndTheBaseTheManagedSettings) {
    SettingsRig rig;
    // Sets the starting point: no port allowed, and a null base, which stands for Anthropic's own
    // address in the managed settings.
    ASSERT_TRUE(rig.apply({{"allow_local_ports", json::array()}, {"api_base", nullptr}}));
    EXPECT_TRUE(blocks_port(rig.blocked(), 7890)) << rig.blocked();
    EXPECT_EQ(rig.api_base(), "https://api.anthropic.com");

    auto got = rig.apply({{"allow_local_ports", {7890, 8080}}, {"api_base", "https://gw.example.org"}});
    ASSERT_TRUE(got) << answer_of(got);
    EXPECT_EQ(*got, (json{{"allow_local_ports", {7890, 8080}}, {"api_base", "https://gw.example.org"},
                          {"applied", true}, {"ok", true}}));
    // 7890 is open while its neighbour 7891 stays blocked, so allowing one port must cut it out of
    // a blocked range instead of dropping the whole range.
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
    // The ports fail for being too low, too high, a string or not in a list, and the empty object
    // for naming no ports. The last two pair a good port with a bad base, plain http and a space
    // in the host, so the good half must not be applied alone.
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
        // 8118 appears in none of the cases, so the list file shows at once whether a refused
        // request got through to it.
        ASSERT_TRUE(rig.apply({{"allow_local_ports", {8118}}}));
        auto got = rig.apply(args);
        ASSERT_FALSE(got) << args;
        EXPECT_EQ(got.error().code, ErrorCode::ConfigInvalid) << args;
        EXPECT_EQ(slurp(rig.state("allow-local-ports")), "8118\n") << args;
        // Several cases name 7890, so it must still be blocked in the loaded rules, not just
        // absent from the list file.
        EXPECT_TRUE(blocks_port(rig.blocked(), 7890)) << args;
    }
}

TEST(SettingsApply, AFailedStepPutsEverythingBack) {
    struct Case {
        const char* name;
        std::function<void(SettingsRig&)> fault;
        std::string detail;  // how the answer begins
    } cases[] = {
        {"pf refuses the rules", [](SettingsRig& r) { spit(r.root / ".vastel-fixture/pf-apply-fail", ""); },
         "PF_RULES_NOT_ACTIVE"},
        // The rules and the list were already changed when the managed
        // settings refused: both go back.
        {"the managed settings refuse",
         [](SettingsRig& r) {
             // The added space leaves the JSON's meaning alone but changes the file's bytes, which
             // is enough for the managed settings to refuse the write as a concurrent
             // modification.
             const auto fragment = r.fs(Layout::fragment());
             spit(fragment, slurp(fragment) + " ");
         },
         "CODE_MANAGED_CONCURRENT_MODIFICATION"},
    };
    for (const auto& c : cases) {
        SettingsRig rig;
        // This first apply has to succeed before the fault is set, so that there are earlier
        // settings to go back to.
        ASSERT_TRUE(rig.apply({{"allow_local_ports", {8118}}, {"api_base", "https://gw.example.org"}}));
        c.fault(rig);
        // These copies are taken after the fault, so the fragment is compared with its added
        // space: the rollback must keep a change made by someone else.
        const std::string anchor = slurp(rig.fs(Layout::pf_anchor_file()));
        const std::string rules = rig.blocked();
        const std::string fragment = slurp(rig.fs(Layout::fragment()));

        // Ports and base both differ from the first apply, so a step that was not undone would
        // show in one of the comparisons below.
        auto got = rig.apply({{"allow_local_ports", {7890, 9000}}, {"api_base", "https://other.example.org"}});
        ASSERT_FALSE(got) << c.name;
        // Both faults share this code, so only the beginning of the detail tells which step
        // failed.
        EXPECT_EQ(got.error().code, ErrorCode::DaemonNotRunning) << c.name;
        EXPECT_TRUE(got.error().detail.value_or("").starts_with(c.detail)) << c.name << ": " << answer_of(got);
        EXPECT_EQ(slurp(rig.state("allow-local-ports")), "8118\n") << c.name;
        EXPECT_EQ(slurp(rig.fs(Layout::pf_anchor_file())), anchor) << c.name;
        // The loaded rules are compared as well as the anchor file, because restoring the file
        // alone would leave pf running the new rules.
        EXPECT_EQ(rig.blocked(), rules) << c.name;
        EXPECT_TRUE(blocks_port(rig.blocked(), 7890)) << c.name;
        EXPECT_EQ(slurp(rig.fs(Layout::fragment())), fragment) << c.name;
    }
}

TEST(SettingsApply, HostileBasesChangeNothingAndAreNeverLogged) {
    SettingsRig rig;
    ASSERT_TRUE(rig.apply({{"allow_local_ports", {8118}}}));
    const std::string fragment = slurp(rig.fs(Layout::fragment()));
    for (const auto& b : vorlo::testing::hostile_api_bases()) {
        // The valid port beside each hostile base would show in the list file if the ports were
        // applied before the base was checked. All bases share one rig, so the checks after the
        // loop cover every attempt.
        auto got = rig.apply({{"allow_local_ports", {7890}}, {"api_base", b.text}});
        ASSERT_FALSE(got) << b.name;
        EXPECT_EQ(got.error().code, ErrorCode::ConfigInvalid) << b.name;
        // The detail must be exactly this fixed word, which keeps the rejected text out of the
        // answer too.
        EXPECT_EQ(got.error().detail, std::optional<std::string>("API_BASE_INVALID")) << b.name;
    }
    EXPECT_EQ(slurp(rig.state("allow-local-ports")), "8118\n");
    EXPECT_EQ(slurp(rig.fs(Layout::fragment())), fragment);
    const std::string log = rig.log_text();
    // The last entry is the escape character, which could send control sequences to a terminal
    // showing the log.
    for (const char* word : {"password", "evil.example", "secret", "\x1b"})
        EXPECT_EQ(log.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace vorlo
