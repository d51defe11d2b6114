// The reinstall's runners, the install script's download and run, the
// package-manager stand-ins, and the reinstall flow.
#include "backend/reinstall.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "backend/thorough.hpp"
#include "base/text.hpp"
#include "clean_fixture.hpp"
#include "testing/files.hpp"
#include "testing/peers.hpp"
#include "testing/ports.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "texts/translate.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::kFakeInstaller;
using testing::slurp;
using testing::spit;

// A script of the stand-in's length and shape, as a download would bring it.
std::string script_body() {
    return std::string("#!/bin/bash\n# ") + std::string(220, '-') + "\nexec /bin/bash " + kFakeInstaller + "\n";
}

// Running: present and not a zombie (an orphan killed here may wait for a
// reaper that never comes in a container).
bool running(pid_t pid) {
    // Signal 0 delivers nothing and just asks whether the process can be signalled. A zombie still
    // passes this test, which is why the state letter is read next.
    if (::kill(pid, 0) != 0) return false;
    const std::string stat = testing::proc_text("/proc/" + std::to_string(pid) + "/stat");
    // The program name in the stat line stands in parentheses and may itself hold spaces or a
    // closing one, so the search runs from the end. In "42 (sleep) Z 1" the last parenthesis is at
    // index 9 and the state letter at 11, two further on. Text too short to hold a state counts as
    // running, since the signal test already found the process.
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

process::Command bash(std::string script, std::vector<std::string> env = {}) {
    process::Command c;
    c.program = "/bin/bash";
    c.args = {"-c", std::move(script)};
    c.env = std::move(env);
    return c;
}

TEST(ReinstallRunner, OutputDeadlineAndExit) {
    testing::TempDir tmp;
    // One mebibyte is more than a pipe holds by default, so the runner has to read while the
    // script is still writing; if it waited for the exit first, both sides would block until the
    // deadline. The extra 4 bytes are "err" and its newline, which shows that standard error lands
    // in the same output.
    auto loud = thorough::wait_with_deadline(bash("head -c 1048576 /dev/zero; echo err >&2"), 20);
    ASSERT_TRUE(loud);
    EXPECT_TRUE(loud->success);
    EXPECT_EQ(loud->output.size(), 1048576u + 4u);
    EXPECT_TRUE(loud->output.ends_with("err\n"));

    const fs::path pid_file = tmp / "pid";
    // The shell starts the sleep in the background, notes its process id and waits for it. Killing
    // the shell alone at the 1 second deadline would leave the sleep alive, so this checks that
    // the whole group of processes goes.
    auto hang = thorough::wait_with_deadline(bash("sleep 600 & echo $! > " + pid_file.string() + "; wait"), 1);
    ASSERT_FALSE(hang);
    EXPECT_EQ(hang.error(), "timeout");
    const pid_t sleeper = static_cast<pid_t>(std::stoi(slurp(pid_file)));
    // The kill may take a moment to show, so the check polls up to 50 times 20 ms, one second in
    // all, before judging.
    for (int i = 0; i < 50 && running(sleeper); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(running(sleeper)) << "the script's child outlived the deadline";

    // A script that ends with a non-zero status is still a result, with `success` false and its
    // output kept. The error side is for runs that could not start or did not end in time.
    auto failed = thorough::wait_with_deadline(bash("echo out; exit 3"), 5);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->success);
    EXPECT_EQ(failed->output, "out\n");

    process::Command missing;
    missing.program = tmp / "nothing";
    EXPECT_FALSE(thorough::wait_with_deadline(missing, 5));
}

TEST(ReinstallRunner, VersionWordsAndLastLines) {
    // The version is looked for word by word: "v2" is passed over in the second example and "9.0"
    // is taken. Empty text gives "?" and not an empty string, so a caller always has something to
    // show.
    EXPECT_EQ(thorough::version_word("1.2.3 (Claude Code)\n"), "1.2.3");
    EXPECT_EQ(thorough::version_word("Claude Code v2 9.0\n"), "9.0");
    EXPECT_EQ(thorough::version_word(""), "?");
    // Four lines give the last three, joined by " | ", so the tail of an installer's output fits
    // on one line. The final newline adds no empty entry, and a carriage return before it is
    // dropped.
    EXPECT_EQ(thorough::last_lines("one\ntwo\nthree\nfour\n"), "two | three | four");
    EXPECT_EQ(thorough::last_lines("only\r\n"), "only");
    EXPECT_EQ(thorough::last_lines(""), "");
}

TEST(ReinstallRunner, InstallerUrls) {
    // Plain http is accepted for loopback hosts alone, and the whole host has to match: a prefix
    // test would let 127.0.0.1.example.com through. The scheme is compared as written, so an
    // upper-case HTTPS is refused too.
    const struct {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://claude.ai/install.sh", true},   {"http://127.0.0.1:8080/i.sh", true},
        {"http://localhost/i.sh", true},          {"http://[::1]:9/i", true},
        {"http://127.0.0.1.example.com/i", false}, {"http://localhost.example.com/i", false},
        {"http://example.com/install.sh", false}, {"ftp://example.com/i", false},
        {"HTTPS://claude.ai/install.sh", false},
    };
    for (const auto& c : cases) EXPECT_EQ(thorough::acceptable_installer_url(c.url), c.ok) << c.url;
}

// A context for a home and data folder below a temporary folder.
struct ReinstallRig {
    testing::TempDir tmp;
    CleanContext ctx;
    ReinstallRig() {
        ctx.home = tmp / "home";
        ctx.data_dir = tmp / "data";
        fs::create_directories(ctx.home);
        fs::create_directories(ctx.data_dir);
        // With this flag set, `installer` is the path of a local script to run. Tests that want a
        // download clear the flag and put a URL in the same field; changing one without the other
        // would test the wrong route.
        ctx.installer_from_env = true;
        ctx.installer = kFakeInstaller;
        ctx.skip_system_steps = true;
    }
};

using testing::ScopedEnv;

TEST(OfficialInstaller, LocalScriptOutcomes) {
    const struct {
        const char* mode;
        const char* version_text;  // null: the stand-in's default
        std::string want;          // "=" before a version, else the failure
    } cases[] = {
        {"", nullptr, "=1.2.3"},
        {"loud", nullptr, "=1.2.3"},
        {"", "", "=?"},
        {"fail", nullptr, "installer failed: two | three | four"},
    };
    for (const auto& c : cases) {
        ReinstallRig rig;
        ScopedEnv mode("FAKE_INSTALLER_MODE", c.mode);
        ScopedEnv text("FAKE_CLAUDE_VERSION_TEXT", c.version_text);
        auto got = thorough::run_official_installer(rig.ctx);
        // The "=" marks a success, so a version and a failure text can't be mistaken for each
        // other in one comparison.
        EXPECT_EQ(got ? "=" + *got : got.error(), c.want) << c.mode;
    }
    ReinstallRig rig;
    rig.ctx.installer = (rig.tmp / "no-installer.sh").string();
    auto got = thorough::run_official_installer(rig.ctx);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("installer: ")) << got.error();
}

// A loopback server answering every request with `reply(path)` and keeping
// the request heads.
struct ScriptServer {
    // Members are built in the order declared, and the handler given to `server` uses `reply`,
    // `mutex` and `heads`. `server` therefore has to stay last: it starts when the others are
    // ready and is destroyed before them.
    std::function<std::string(const std::string& head)> reply;
    std::mutex mutex;
    std::vector<std::string> heads;
    testing::TcpServer server{[this](int fd) {
        const std::string head = testing::recv_head(fd, 5s);
        {
            // The head is stored before the answer goes out, so a test that has received its
            // answer finds the request in `heads`. The lock ends before `send_all`, which keeps a
            // slow client from blocking `count()`.
            std::lock_guard lock(mutex);
            heads.push_back(head);
        }
        testing::send_all(fd, reply(head));
        ::close(fd);
    }};
    explicit ScriptServer(std::function<std::string(const std::string&)> r) : reply(std::move(r)) {}
    std::string url(std::string_view path = "/install.sh") const {
        return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return heads.size();
    }
};

std::string ok_with(const std::string& body) {
    // The length is computed from the body, so the client can tell a complete body from one cut
    // short.
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

TEST(OfficialInstaller, DownloadsAreCheckedBeforeAnythingRuns) {
    // Each reply fails on one point. The page is over 300 bytes, long enough but without a "#!"
    // start; the script has that start but is 2 + 197 = 199 bytes, too short. The redirect ends as
    // REQUEST, not as the CONNECT used for an unreachable host, so the new address is turned down
    // as a redirect.
    const struct {
        std::string name;
        std::string reply;
        std::string want;
    } cases[] = {
        {"html page", ok_with("<!doctype html>" + std::string(300, ' ')), "download: not an installer script"},
        {"short script", ok_with("#!" + std::string(197, 'x')), "download: not an installer script"},
        {"not found", "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n", "download: HTTP_404"},
        {"redirect to http", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/i.sh\r\nConnection: close\r\n\r\n",
         "download: REQUEST"},
    };
    for (const auto& c : cases) {
        ReinstallRig rig;
        ScriptServer server([&](const std::string&) { return c.reply; });
        rig.ctx.installer_from_env = false;
        rig.ctx.installer = server.url();
        auto got = thorough::run_official_installer(rig.ctx);
        EXPECT_EQ(got ? *got : got.error(), c.want) << c.name;
        // Running the script would have put a claude here, so its absence shows that the refused
        // download was not executed.
        EXPECT_FALSE(fs::exists(rig.ctx.home / thorough::kOfficialClaude)) << c.name;
    }

    ReinstallRig rig;
    ScriptServer server([&](const std::string&) { return ok_with(script_body()); });
    rig.ctx.installer_from_env = false;
    // Plain http to a host that is not loopback fails on its scheme, the same rule that
    // `acceptable_installer_url` is tested for above.
    rig.ctx.installer = "http://example.com:" + std::to_string(server.server.port()) + "/install.sh";
    auto got = thorough::run_official_installer(rig.ctx);
    EXPECT_EQ(got ? *got : got.error(), "download: URL_SCHEME");
    EXPECT_EQ(server.count(), 0u);
}

TEST(OfficialInstaller, GoodScriptIsWrittenPrivatelyAndRun) {
    ReinstallRig rig;
    ScriptServer server([&](const std::string&) { return ok_with(script_body()); });
    rig.ctx.installer_from_env = false;
    rig.ctx.installer = server.url();
    // A link planted at the script's name is replaced, never written through.
    const fs::path victim = rig.tmp / "victim";
    spit(victim, "keep");
    fs::create_symlink(victim, rig.ctx.data_dir / thorough::kInstallScript);

    auto got = thorough::run_official_installer(rig.ctx);
    EXPECT_EQ(got ? *got : got.error(), "1.2.3");
    // Writing through the link would have replaced this text with the script.
    EXPECT_EQ(slurp(victim), "keep");
    const fs::path script = rig.ctx.data_dir / thorough::kInstallScript;
    struct stat st;
    // `lstat` looks at the name itself. `stat` would follow a link left in place and report a
    // regular file, hiding the very thing being checked.
    ASSERT_EQ(::lstat(script.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 takes in the setuid, setgid and sticky bits as well, so the mode has to be
    // exactly read, write and execute for the owner, whatever the umask. The script also stays on
    // disk after its run, which lets the next check compare its content.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(slurp(script), script_body());
    std::lock_guard lock(server.mutex);
    ASSERT_EQ(server.heads.size(), 1u);
    // The line break in front ties the match to the start of a header line, and the one behind it
    // to the whole value.
    EXPECT_NE(server.heads[0].find("\r\nUser-Agent: Vorlo\r\n"), std::string::npos) << server.heads[0];
}

TEST(OfficialInstaller, GoesThroughTheLocalProxy) {
    const std::uint16_t port = testing::free_port();
    testing::Tinyproxy proxy(port);
    // Without a serving proxy the install below would fail on its connection and say nothing about
    // the route, so the test stops here.
    ASSERT_TRUE(proxy.ready());
    ReinstallRig rig;
    ScriptServer server([&](const std::string&) { return ok_with(script_body()); });
    rig.ctx.installer_from_env = false;
    // The proxy marks what it forwards with a Via header: the route's proof.
    rig.ctx.installer = server.url();
    rig.ctx.local_proxy_port = port;
    auto got = thorough::run_official_installer(rig.ctx);
    EXPECT_EQ(got ? *got : got.error(), "1.2.3");
    std::lock_guard lock(server.mutex);
    ASSERT_EQ(server.heads.size(), 1u);
    // Header names may come in any case, so the head is lowered before the search.
    EXPECT_NE(text::to_lower_ascii(server.heads[0]).find("\r\nvia: "), std::string::npos) << server.heads[0];
}

// Every way the reinstall can fail, each met for real where a test can meet it
// quickly: the failure is the machine's, and what the thorough clean's
// summary, the check-up's switch and protect-on's notice say of it are words
// in the interface's language with no code, internal token or "word:" in them.
TEST(ReinstallFailures, AreWordedWithoutACode) {
    // A code, or one of the failure's "word:" prefixes; the words themselves
    // are a phrase with no colon at all.
    const std::regex code("[A-Z_]{4,}|(download|installer|save|version|reinstall|claude) ?:");
    // Four or more capitals or underscores in a row count as a code, so HTTP_404 is caught while a
    // bare "(404)" in a sentence passes. This server is also the working channel proxy for the
    // first case; a later case takes a fresh port with nothing listening.
    const std::uint16_t proxy_port = testing::free_port();
    testing::Tinyproxy proxy(proxy_port);
    ASSERT_TRUE(proxy.ready());
    const std::string nowhere = "https://installer.invalid/install.sh";  // resolves nowhere

    ScriptServer not_found([](const std::string&) { return std::string("HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n"); });
    ScriptServer html([](const std::string&) { return ok_with("<!doctype html>" + std::string(300, ' ')); });
    ScriptServer to_http([](const std::string&) {
        return std::string("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/i.sh\r\nConnection: close\r\n\r\n");
    });
    struct Case {
        std::string name;
        std::function<void(ReinstallRig&)> set_up;  // null: the failure text alone
        std::string failure;                       // what the reinstall fails with (its start)
        std::string words_en;
        bool network;
    };
    // The address and the port are captured by value, because the returned function runs later,
    // when the arguments of `from` are gone.
    auto from = [](std::string url, std::optional<std::uint16_t> via = std::nullopt) {
        return [url, via](ReinstallRig& r) {
            r.ctx.installer_from_env = false;
            r.ctx.installer = url;
            r.ctx.local_proxy_port = via;
        };
    };
    // The flag for a local script stays as `ReinstallRig` set it, so the body written here is run
    // from disk and no download takes place.
    auto script = [](std::string body) {
        return [body](ReinstallRig& r) {
            spit(r.tmp / "i.sh", body);
            r.ctx.installer = (r.tmp / "i.sh").string();
        };
    };
    // Shared by cases with different codes: no name service, a dead proxy, a timeout and a body
    // cut off all read the same to the user. A proxy that answers but can't reach the host has
    // words of its own.
    const std::string offline = "the official download site could not be reached";
    const Case cases[] = {
        {"the channel's proxy cannot resolve the host", from(nowhere, proxy_port), "download: PROXY",
         "the isolation channel could not reach the official download site", true},
        {"no name service", from(nowhere), "download: CONNECT", offline, true},
        {"a proxy nobody serves", from(nowhere, testing::free_port()), "download: CONNECT", offline, true},
        {"a page not found", from(not_found.url()), "download: HTTP_404",
         "the official download site answered with an error (404)", false},
        {"a page that is no script", from(html.url()), "download: not an installer script",
         "what was downloaded is not an installer", false},
        {"a redirect away from https", from(to_http.url()), "download: REQUEST", "the download broke off", false},
        {"an address that is not https", from("http://example.com/install.sh"), "download: URL_SCHEME",
         "the installer's address is not https", false},
        {"no local script", [](ReinstallRig& r) { r.ctx.installer = (r.tmp / "none.sh").string(); },
         "installer: no script", "the installer was not found", false},
        {"a script that fails", script("printf 'ERR_CODE: X\\n'\nexit 3\n"), "installer failed",
         "the official installer failed", false},
        {"a script that installs nothing", script("exit 0\n"), "installer finished",
         "the installer finished without installing claude", false},
        {"a claude that cannot tell its version",
         script("mkdir -p \"$HOME/.local/bin\"\nprintf '#!/bin/sh\\nexit 2\\n' > \"$HOME/.local/bin/claude\"\n"
                "chmod 755 \"$HOME/.local/bin/claude\"\n"),
         "claude --version failed", "the installed Claude Code does not tell its version", false},
        {"a download that timed out", nullptr, "download: TIMEOUT", offline, true},
        {"a download cut off in its body", nullptr, "download: BODY", offline, true},
        {"a client that cannot be set up", nullptr, "download: CLIENT", "the download broke off", false},
        {"a full disk", nullptr, "download: save: No space left on device", "the installer could not be saved to disk",
         false},
        {"an installer that hangs", nullptr, "installer: timeout", "the installer did not finish in time", false},
        {"no shell", nullptr, "installer: cannot start /bin/bash", "the installer could not start", false},
        {"a version that hangs", nullptr, "claude --version: timeout",
         "the installed Claude Code does not tell its version", false},
        {"no version word", nullptr, "installer did not report a version",
         "the installed Claude Code does not tell its version", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table's text is the starting value and the real error replaces it when the case can
        // be provoked. The checks on wording then run on what the installer truly returned,
        // including any tail behind the expected start.
        std::string failure = c.failure;
        if (c.set_up) {
            ReinstallRig rig;
            c.set_up(rig);
            auto got = thorough::run_official_installer(rig.ctx);
            ASSERT_FALSE(got) << *got;
            failure = got.error();
            EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
        }
        EXPECT_EQ(thorough::network_failure(failure), c.network) << failure;
        EXPECT_EQ(thorough::failure_words("en", failure), c.words_en) << failure;
        // The error code follows the network flag, as the summary of a kept installation depends
        // on both. The backup path is part of the value so that the search for codes also meets a
        // summary given a path.
        const thorough::ThoroughFailure kept{failure, c.network ? ErrorCode::Offline : ErrorCode::InternalError,
                                             "/Users/u/Desktop/claude-backup.vlbak"};
        // A finished clean whose reinstall failed is the third place where the failure is put into
        // words, so its report is built from the same text.
        thorough::ThoroughReport finished;
        finished.install_error = failure;
        for (const char* lang : {"zh-CN", "en"}) {
            const std::string words = thorough::failure_words(lang, failure);
            const std::optional<std::string> summary = thorough::failure_summary(lang, kept);
            ASSERT_TRUE(summary);
            for (const std::string& text : {words, *summary, thorough::report_summary(lang, finished)}) {
                EXPECT_FALSE(std::regex_search(text, code)) << lang << ": " << text;
            }
            // The bare words are slotted into longer sentences and may hold no colon at all; the
            // summaries are searched for codes and prefixes alone.
            EXPECT_EQ(words.find(':'), std::string::npos) << lang << ": " << words;
            // The general phrase for unknown failures contains no code and would pass the search
            // above. Comparing with it makes sure that each listed failure has its own wording in
            // both languages.
            EXPECT_NE(words, copy::translate(lang, "clean.why.other")) << lang;
        }
        if (c.network) {
            // For network failures the summary is one whole sentence, chosen by whether the
            // channel's proxy or the connection itself was at fault. Other failures are not held
            // to a fixed sentence here.
            EXPECT_EQ(*thorough::failure_summary("en", kept),
                      copy::translate("en", thorough::channel_failure(failure) ? "clean.t.kept_channel"
                                                                                : "clean.t.kept_offline"));
        }
    }
    // A failure nobody worded yet still reads as words.
    EXPECT_EQ(thorough::failure_words("en", "SOMETHING_NEW"), "something unexpected went wrong");
}

// npm and brew stand-ins on a PATH entry the home's .zprofile adds; each
// records its arguments.
struct ManagerRig {
    // The three paths below are built from `tmp`, so it has to be declared before them.
    testing::TempDir tmp;
    fs::path home = tmp / "home";
    fs::path bin = tmp / "bin";
    fs::path log = tmp / "log";
    ManagerRig(const std::string& npm_uninstall, const std::string& brew_uninstall) {
        fs::create_directories(home);
        spit(home / ".zprofile", "export PATH=\"" + bin.string() + ":$PATH\"\n");
        tool("npm", "case \"$1\" in ls) exit 0 ;; uninstall) " + npm_uninstall + " ;; esac");
        tool("brew", "case \"$1\" in list) printf 'claude-code\\nclaude-code@latest\\n' ;; uninstall) " +
                         brew_uninstall + " ;; esac");
    }
    void tool(const std::string& name, const std::string& body) {
        fs::create_directories(bin);
        // The call is logged before the body runs, because the body may exit and nothing after it
        // would be reached. Appending keeps the calls of both tools in one sequence.
        spit(bin / name, "#!/bin/sh\necho \"" + name + " $*\" >> " + log.string() + "\n" + body + "\n");
        fs::permissions(bin / name, fs::perms(0755));
    }
};

TEST(PackageManagers, UninstallsAndWarnings) {
    {
        ManagerRig rig("exit 0", "exit 0");
        std::vector<std::string> uninstalled, warnings;
        thorough::uninstall_package_managers(rig.home, uninstalled, warnings);
        EXPECT_EQ(uninstalled, (std::vector<std::string>{"npm @anthropic-ai/claude-code", "brew claude-code",
                                                         "brew claude-code@latest"}));
        EXPECT_EQ(warnings, std::vector<std::string>{});
        // The log fixes the order as well as the calls: each manager is asked what it has before
        // anything is removed, and brew is listed once for both casks.
        EXPECT_EQ(slurp(rig.log),
                  "npm ls -g --depth=0 @anthropic-ai/claude-code\n"
                  "npm uninstall -g @anthropic-ai/claude-code\n"
                  "brew list --cask\n"
                  "brew uninstall --cask claude-code\n"
                  "brew uninstall --cask claude-code@latest\n");
    }
    {
        // Each warning keeps the first line of output, so "more" is dropped, and brew's message is
        // picked up from standard error. A failed cask does not stop the next one from being
        // tried, and neither name reaches `uninstalled`.
        ManagerRig rig("echo 'npm ERR! busy'; echo more; exit 1", "echo 'Error: locked' >&2; exit 1");
        std::vector<std::string> uninstalled, warnings;
        thorough::uninstall_package_managers(rig.home, uninstalled, warnings);
        EXPECT_EQ(uninstalled, std::vector<std::string>{});
        EXPECT_EQ(warnings, (std::vector<std::string>{"npm uninstall failed: npm ERR! busy",
                                                      "brew uninstall claude-code failed: Error: locked",
                                                      "brew uninstall claude-code@latest failed: Error: locked"}));
    }
    {
        testing::TempDir tmp;  // neither tool on the path: nothing is done
        std::vector<std::string> uninstalled, warnings;
        fs::create_directories(tmp / "home");
        spit(tmp / "home/.zprofile", "export PATH=/nonexistent\n");
        thorough::uninstall_package_managers(tmp / "home", uninstalled, warnings);
        EXPECT_TRUE(uninstalled.empty());
        EXPECT_TRUE(warnings.empty());
    }
}

TEST(ReinstallOfficial, KeepsClaudeWithoutAScriptAndFencesAfterwards) {
    using testing::CleanRig;
    // The same steps run with and without an obtainable script. An old program and an old version
    // folder are planted in both passes, so the end of the loop can tell a replaced claude from
    // one left alone.
    for (const bool obtainable : {false, true}) {
        CleanRig rig;
        testing::FakeDaemon daemon(rig.tmp / "d.sock", testing::fix_script(testing::fix_result(json{{"ok", true}})));
        ScopedEnv installer("BRENMOOR_CLAUDE_INSTALLER", obtainable ? kFakeInstaller : (rig.tmp / "none.sh").string());
        spit(rig.home / ".local/bin/claude", "old");
        spit(rig.home / ".local/share/claude/versions/0.9", "old");
        std::vector<std::uint32_t> percents;
        auto got = thorough::reinstall_official(
            *rig.backend, [&](std::uint8_t p, std::string_view) { percents.push_back(p); },
            [&](const json& args) { return clean::daemon_health_fix(*rig.backend, args); });
        // The progress is the same on both paths and reaches 100 even when the reinstall fails, so
        // 100 means finished, not succeeded.
        EXPECT_EQ(percents, (std::vector<std::uint32_t>{5, 20, 40, 90, 100}));
        const auto fixes = testing::fix_requests(daemon);
        // One request for "entries" goes to the daemon in either case: a failed reinstall must not
        // skip this step, and a successful one must not repeat it.
        ASSERT_EQ(fixes.size(), 1u);
        EXPECT_EQ(fixes[0]["item_id"], "entries");
        if (obtainable) {
            EXPECT_EQ(got ? *got : got.error(), "1.2.3");
            EXPECT_FALSE(fs::exists(rig.home / ".local/share/claude"));
            EXPECT_NE(slurp(rig.home / ".local/bin/claude"), "old");
        } else {
            EXPECT_FALSE(got);
            // With no script to run, both the program and its version folder are still there
            // unchanged, so the user keeps a claude when a new one can't be had.
            EXPECT_EQ(slurp(rig.home / ".local/bin/claude"), "old");
            EXPECT_TRUE(fs::exists(rig.home / ".local/share/claude/versions/0.9"));
        }
    }
}

}  // namespace
}  // namespace vorlo
