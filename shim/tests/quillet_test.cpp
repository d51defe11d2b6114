// Runs the quillet binaries as processes and checks what they print, what
// they hand to the opener and how they exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/children.hpp"
#include "testing/temp_dir.hpp"

namespace {

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// stdout_path: when set, standard output goes to that file instead of a pipe.
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {}, const char* stdout_path = nullptr) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto got = vorlo::testing::run_program(argv, env, "", stdout_path ? stdout_path : "");
    return {got.status, std::move(got.out), std::move(got.err)};
}

class Quillet : public ::testing::Test {
protected:
    void SetUp() override { log_ = (dir_.path() / "opened").string(); }
    Outcome quillet(const std::vector<std::string>& args, const std::string& open_exit = "0") {
        unlink(log_.c_str());
        return run_program(QUILLET_RECORDING, args,
                   {"QUILLET_OPEN_LOG=" + log_, "QUILLET_OPEN_EXIT=" + open_exit, "PATH=/usr/bin:/bin"});
    }
    // The arguments the opener received, or none when it was not started.
    std::optional<std::vector<std::string>> opened() const {
        std::ifstream in(log_);
        if (!in) return std::nullopt;
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        if (lines.size() < 2) return std::vector<std::string>{};
        return std::vector<std::string>(lines.begin() + 2, lines.end());
    }
    vorlo::testing::TempDir dir_;
    std::string log_;
};

TEST_F(Quillet, ArgumentErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string usage = "usage: quillet <url>\n";
    const std::string not_url = "quillet: not a URL; nothing opened\n";
    std::vector<Case> cases = {
        {{}, usage},
        {{"https://example.com", "https://example.org"}, usage},
        {{"--help"}, usage},
        {{"-h"}, usage},
        {{"h"}, not_url},
        {{"1http://example.com"}, not_url},
        {{"example.com"}, not_url},
        {{"ht tp://example.com"}, not_url},
        {{"http_s://example.com"}, not_url},
        {{":foo"}, not_url},
        {{""}, not_url},
        {{"h" + std::string(16384, 'x')}, not_url},
        {{"h\xC3\xA9:x"}, not_url},
        {{"-http://example.com"}, not_url},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0].substr(0, 40));
        Outcome r = quillet(c.args);
        EXPECT_EQ(r.code, 64);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(opened());
    }
}

TEST_F(Quillet, PrintsWhatItMustNotOpen) {
    const std::string long_host = std::string(256, 'a');
    std::vector<std::string> printed = {
        "about:blank",
        "mailto:someone@example.com",
        "https://claude.ai/oauth/authorize?code=true&state=abc",
        "https://claude.com/login",
        "https://anthropic.com/",
        "https://console.anthropic.com/oauth/code/callback?x=1#frag",
        "https://platform.claude.com/path",
        "https://a.b.claude.ai",
        "https://CLAUDE.AI/login",
        "https://claude.ai./login",
        "HTTPS://Console.Anthropic.COM.:443/x",
        "https://user:pw@claude.ai:8443/x",
        "https://evil.com@claude.ai/",
        "http://example.com:123456/",
        "http://example.com:12a/",
        "http://" + long_host + "/",
        "http://exa_mple.com/",
        "http://example.com/a b",
        "http://example.com/a\\b",
        "http://example.com/\t",
        "http:example.com",
        "http:/example.com",
        "http://",
        "http:///path",
        "http://user@/",
        "http://.example.com/",
        "http://[::1/",
        "http://[::1g]/",
        "http://[::1]x",
        "http://[::1]:123456",
        "http://[::1]:12a",
        "ftp://example.com/",
        // What decides is the host after the last "@", before any path, query or fragment.
        "https://claude.ai#@evil.com/",
        "https://claude.ai?@evil.com/",
        "https://claude.ai%40evil.com/",
        "https://evil.com:80@claude.ai/",
        "https://[::1]@claude.ai/",
        "https://evil.com\\@claude.ai/",
        "https://claude.ai:/",
        "https://sub.CONSOLE.anthropic.com/x",
        "https://example.com:443:80/",
        "http://./",
        "http://" + std::string(255, 'a') + "./",
        "a:" + std::string(16382, 'x'),
    };
    for (auto& u : printed) {
        SCOPED_TRACE(u.substr(0, 60));
        Outcome r = quillet({u});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, u == "http://example.com/\t" ? "http://example.com/%09\n" : u + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(opened());
    }
}

TEST_F(Quillet, OpensOrdinaryWebAddressesUnchanged) {
    const std::string max_host = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                 std::string(63, 'c') + "." + std::string(63, 'd');
    std::vector<std::string> opened_urls = {
        "https://example.com",
        "https://user:secret@example.com:65535/path?q=1#f",
        "HTTPS://Example.COM/Path",
        "Http://example.com",
        "https://notclaude.ai/",
        "https://claude.ai.evil.com/",
        "https://xanthropic.com/",
        "https://claude.aix/",
        "http://example.com:/",
        "http://example.com.",
        "http://x.",
        "http://127.0.0.1:8080/",
        "http://[::1]/",
        "http://[::1]:/",
        "http://[2001:DB8::1]:443/x",
        "http://[::ffff:127.0.0.1]",
        "https://" + max_host + "/",
        "https://a@b@example.com/",
        "https://example.com?q=claude.ai",
        "https://example.com#claude.ai",
        // The host is what follows the last "@": these go to evil.com, not to a sign-in host.
        "https://claude.ai@evil.com/",
        "https://claude.ai:443@evil.com/",
        "https://claude.ai@[::1]/",
        "https://evil.com/@claude.ai",
        "https://evil.com/claude.ai",
        "https://claude-ai.com/",
        "https://claudeai/",
        "https://ai/",
        "https://anthropic.com.evil/",
    };
    for (auto& u : opened_urls) {
        SCOPED_TRACE(u.substr(0, 60));
        Outcome r = quillet({u});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "");
        auto args = opened();
        ASSERT_TRUE(args);
        EXPECT_EQ(*args, std::vector<std::string>{u});
    }
}

TEST_F(Quillet, EndsWithTheOpenersExitCode) {
    Outcome r = quillet({"https://example.com/"}, "3");
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(opened());
}

TEST_F(Quillet, EscapesBytesOutsidePrintableAscii) {
    Outcome r = quillet({"https://claude.ai/\xC3\xA9\x7F\x01 ~"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "https://claude.ai/%C3%A9%7F%01 ~\n");
    // A high byte anywhere keeps an ordinary address from opening too.
    r = quillet({"https://ex\xE4mple.com/"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "https://ex%E4mple.com/\n");
    EXPECT_FALSE(opened());
}

TEST_F(Quillet, FailedStartOfOpener) {
    Outcome r = run_program(QUILLET_MISSING_OPENER, {"https://example.com/"}, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.code, 126);
    EXPECT_EQ(r.err, std::string("quillet: exec ") + QUILLET_MISSING_OPENER_PATH +
                         ": No such file or directory\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(Quillet, FailedWriteExits74) {
    Outcome r = run_program(QUILLET_RECORDING, {"https://claude.ai/login"}, {"PATH=/usr/bin:/bin"}, "/dev/full");
    EXPECT_EQ(r.code, 74);
}

}  // namespace
