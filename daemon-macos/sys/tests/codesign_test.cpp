// The signature check as it runs on the machine, with a stand-in script in
// place of codesign that prints macOS answers and notes each call.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sys_test_util.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

constexpr const char* kTeam = "Q6L2SF6YDW";

// The team id also stands in the first Authority line, whatever team_line says. A check that
// searched the whole text for the id would therefore wrongly accept the "another team" case.
std::string details(const std::string& team_line, const char* eol = "\n") {
    std::string out;
    for (const std::string& line :
         {std::string("Executable=/Applications/Claude.app/Contents/MacOS/Claude"),
          std::string("Identifier=com.anthropic.claudefordesktop"),
          std::string("Format=app bundle with Mach-O universal (x86_64 arm64)"),
          std::string("CodeDirectory v=20500 size=1043 flags=0x10000(runtime) hashes=21+7 location=embedded"),
          std::string("Authority=Developer ID Application: Anthropic PBC (") + kTeam + ")",
          std::string("Authority=Developer ID Certification Authority"), std::string("Authority=Apple Root CA"),
          team_line, std::string("Sealed Resources version=2 rules=13 files=517")}) {
        // An empty team_line is left out altogether instead of leaving a blank line.
        if (!line.empty()) out += line + eol;
    }
    return out;
}

TEST(Codesign, TheTeamLineThenTheStrictCheck) {
    struct Case {
        const char* name;
        std::optional<std::string> shown;  // nothing: no codesign program
        int verify_status;
        bool want;
        bool verified;  // the second step was asked
    };
    const std::string team = std::string("TeamIdentifier=") + kTeam;
    // The near misses pin down the comparison: a "\r" at the line's end must not spoil a match,
    // and an id with one more letter must not pass as the team's. Only "the seal is broken" gets
    // past the team line and fails on the second step.
    const Case cases[] = {
        {"signed by the team", details(team), 0, true, true},
        {"CRLF lines", details(team, "\r\n"), 0, true, true},
        {"the seal is broken", details(team), 1, false, true},
        {"another team", details("TeamIdentifier=ABCDE12345"), 0, false, false},
        {"the team's id as a prefix", details(team + "X"), 0, false, false},
        {"an ad-hoc signature", details("TeamIdentifier=not set"), 0, false, false},
        {"no team line", details(""), 0, false, false},
        {"not signed at all", "/Applications/Claude.app: code object is not signed at all\n", 1, false, false},
        {"codesign cannot be started", std::nullopt, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path program = dir / "codesign";
        const fs::path calls = dir / "calls";
        const fs::path target = dir / "Claude";
        testing::spit(target, "binary");
        if (c.shown) {
            // Started with an empty environment for its details: only
            // absolute paths and the shell's own commands.
            testing::spit(dir / "details", *c.shown);
            // Each call is logged before it is answered. The details go to standard error, as
            // codesign sends them, and -dv exits 0 in every case, so the unsigned answer has to be
            // turned down for its missing team line. Any other first argument exits 2.
            testing::spit_program(program, "#!/bin/sh\necho \"codesign $*\" >> '" + calls.string() +
                                               "'\ncase \"$1\" in\n-dv) /bin/cat '" + (dir / "details").string() +
                                               "' >&2; exit 0;;\n--verify) exit " +
                                               std::to_string(c.verify_status) + ";;\nesac\nexit 2\n");
        }
        // With neither a fixture root nor a dry run, the program set below is really started.
        Sys sys = testing::make_sys(std::nullopt, false);
        // In the last case no script was written, so this path names nothing and the start fails.
        sys.set_codesign_program(program);
        EXPECT_EQ(sys.signed_by_team(target, kTeam), c.want);
        // The exact log is compared, which also proves that --verify is not run once the team line
        // has failed. When nothing could be started, the expected text stays empty.
        std::string want_calls;
        if (c.shown) want_calls += "codesign -dv --verbose=2 " + target.string() + "\n";
        if (c.verified) want_calls += "codesign --verify --strict " + target.string() + "\n";
        EXPECT_EQ(slurp(calls), want_calls);
    }
}

}  // namespace
}  // namespace vorlo
