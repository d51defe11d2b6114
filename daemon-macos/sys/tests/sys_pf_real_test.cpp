// pf on the machine, through a stand-in pfctl that answers as pfctl does:
// its refusals and its token on the error stream, its listing on output.
#include <gtest/gtest.h>

#include "sys_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

struct StandIn {
    TempDir dir;
    fs::path program = dir / "pfctl";
    fs::path calls = dir / "calls";

    StandIn() {
        spit_program(program, "#!/bin/sh\n"
                              "echo \"$*\" >> '" + calls.string() + "'\n"
                              "case \"$1\" in\n"
                              "-E) echo 'No ALTQ support in kernel' >&2; echo 'pf enabled' >&2;"
                              " echo 'Token : 14829438520836540123' >&2; exit 0;;\n"
                              "-X) [ \"$2\" = 14829438520836540123 ] && exit 0;"
                              " echo 'pfctl: DIOCSTOPREF: Invalid argument' >&2; exit 1;;\n"
                              "-nf) cat >/dev/null; echo 'stdin:4: syntax error' >&2; exit 1;;\n"
                              "-a) [ \"$3\" = -nvf ] && { echo 'pass out all flags S/SA keep state'; exit 0; }; exit 1;;\n"
                              "esac\nexit 2\n");
    }
    Sys sys() const {
        Sys s = make_sys(std::nullopt, false);
        s.set_pfctl_program(program);
        return s;
    }
};

}  // namespace

TEST(SysPfMachine, RefusalTextComesFromTheErrorStream) {
    StandIn pfctl;
    Sys s = pfctl.sys();
    EXPECT_EQ(s.pf_syntax_check("pass all\n"), PfCheck::rejected("stdin:4: syntax error"));
    EXPECT_EQ(slurp(pfctl.calls), "-nf -\n");
}

TEST(SysPfMachine, ReferenceTokenFromTheErrorStream) {
    StandIn pfctl;
    Sys s = pfctl.sys();
    auto token = s.pf_take_reference();
    ASSERT_TRUE(token.ok()) << token.error().display();
    EXPECT_EQ(*token, std::optional<std::string>("14829438520836540123"));
    EXPECT_TRUE(s.pf_release_reference("14829438520836540123"));
    EXPECT_FALSE(s.pf_release_reference("1"));  // a token pf does not hold
    EXPECT_EQ(slurp(pfctl.calls), "-E\n-X 14829438520836540123\n-X 1\n");
}

TEST(SysPfMachine, PrintsAFileWithoutLoadingIt) {
    StandIn pfctl;
    Sys s = pfctl.sys();
    EXPECT_EQ(s.pf_print_file("com.brenmoor", "/etc/pf.anchors/com.brenmoor"),
              std::optional<std::string>("pass out all flags S/SA keep state\n"));
    EXPECT_EQ(slurp(pfctl.calls), "-a com.brenmoor -nvf /etc/pf.anchors/com.brenmoor\n");
}

TEST(SysPfMachine, NoTokenIsNoReference) {
    TempDir dir;
    const fs::path program = dir / "pfctl";
    spit_program(program, "#!/bin/sh\necho 'pf enabled' >&2\nexit 0\n");
    Sys s = make_sys(std::nullopt, false);
    s.set_pfctl_program(program);
    auto token = s.pf_take_reference();
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error(), Fail("PF_RULES_NOT_ACTIVE", "pfctl -E failed"));
}
