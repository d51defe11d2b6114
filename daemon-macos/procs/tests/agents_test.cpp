// Which of the user's LaunchAgents run Claude Code's remote control.
#include <gtest/gtest.h>

#include "daemon-macos/procs/procs.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "procs_test_util.hpp"
#include "sys_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;

namespace {

const std::string kAgents = "Users/alice/Library/LaunchAgents/";
const std::string kCli = "/Users/alice/.local/bin/claude";
const std::string kScript = "/usr/local/lib/node_modules/@anthropic-ai/claude-code/cli.js";

}  // namespace

TEST(RemoteControlAgents, WhichAgentsCount) {
    struct Case {
        const char* name;
        std::string file;
        std::string bytes;
        const char* label;  // null: not taken
    };
    const plist::Dict mixed = {{"Label", "g"},
                               {"ProgramArguments", plist::Array{plist::Value(5), kCli, "remote-control"}}};
    const Case cases[] = {
        {"XML, user's Claude, remote argument", "a.plist", xml_plist(agent("a", {kCli, "remote-control"})), "a"},
        {"binary form", "b.plist", binary_plist(agent("b", {kCli, "--mode", "remote"})), "b"},
        {"bare claude", "c.plist", xml_plist(agent("c", {"claude", "remote-control"})), "c"},
        {"any .../claude", "d.plist", xml_plist(agent("d", {"/opt/homebrew/bin/claude", "remote-control"})), "d"},
        {"the package script", "e.plist", xml_plist(agent("e", {kScript, "remote-control"})), "e"},
        {"a version of the user's Claude", "f.plist",
         xml_plist(agent("f", {"/Users/alice/.local/share/claude/versions/2.0.14", "remote-control"})), "f"},
        {"non-string arguments skipped", "g.plist", xml_plist(plist::Value(mixed)), "g"},
        {"no label", "h.plist", xml_plist(agent("", {kCli, "remote-control"})), nullptr},
        {"remote only in the first argument", "i.plist",
         xml_plist(agent("i", {"/Users/alice/remote/bin/claude", "serve"})), nullptr},
        {"only Program", "j.plist", xml_plist(agent("j", {}, kCli)), nullptr},
        {"Program does not stand in for arguments", "k.plist", xml_plist(agent("k", {}, kCli + " remote")), nullptr},
        {"node running the script", "l.plist", xml_plist(agent("l", {"/usr/local/bin/node", kScript, "remote"})),
         nullptr},
        {"another program", "m.plist", xml_plist(agent("m", {"/usr/bin/ssh", "remote-host"})), nullptr},
        {"claude as a suffix only", "n.plist", xml_plist(agent("n", {"/usr/bin/notclaude", "remote"})), nullptr},
        {"no remote word", "o.plist", xml_plist(agent("o", {kCli, "--continue"})), nullptr},
        {"old text form", "p.plist", "{ Label = p; ProgramArguments = (claude, remote); }", nullptr},
        {"malformed", "q.plist", "<?xml version=\"1.0\"?><plist><dict><key>Label", nullptr},
        {"not a dictionary", "r.plist", binary_plist(plist::Value(plist::Array{"claude", "remote"})), nullptr},
        {"other extension", "s.plist.bak", xml_plist(agent("s", {kCli, "remote-control"})), nullptr},
        {"extension case", "t.PLIST", xml_plist(agent("t", {kCli, "remote-control"})), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        spit(t / (kAgents + c.file), c.bytes);
        Sys s = make_sys(t.path(), false);
        const auto labels = procs::remote_control_agents(s, *Layout::create("main", "/Users/alice"));
        EXPECT_EQ(labels, c.label ? std::vector<std::string>{c.label} : std::vector<std::string>{});
    }
}

TEST(RemoteControlAgents, SortedWithoutRepeats) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    const Layout layout = *Layout::create("main", "/Users/alice");
    EXPECT_TRUE(procs::remote_control_agents(s, layout).empty());  // no folder

    spit(t / (kAgents + "1.plist"), xml_plist(agent("com.z.remote", {kCli, "remote-control"})));
    spit(t / (kAgents + "2.plist"), binary_plist(agent("com.a.remote", {kCli, "remote-control"})));
    spit(t / (kAgents + "3.plist"), xml_plist(agent("com.z.remote", {"claude", "remote-control"})));
    spit(t / (kAgents + "4.plist"), "\xff\xfe");
    EXPECT_EQ(procs::remote_control_agents(s, layout), (std::vector<std::string>{"com.a.remote", "com.z.remote"}));
    EXPECT_TRUE(s.steps().empty());
}
