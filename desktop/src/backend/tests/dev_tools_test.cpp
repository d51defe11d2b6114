#include <gtest/gtest.h>

#include "backend/shell_scan.hpp"
#include "scan_fixture.hpp"

namespace vorlo::health_scan {
namespace {

namespace fs = std::filesystem;
using test::Proxy;
using test::ScanFixture;
using test::setting;
using test::show;
using V = std::vector<std::string>;
constexpr auto Source = SettingKind::PackageSource;
constexpr auto Tool = SettingSource::DevTool;

TEST(DevTools, FilesOfEveryTool) {
    ScanFixture fx;
    fx.write(".npmrc", "Registry=https://npm.example\nhttps-proxy=http://n:1\nfund=false\n");
    fx.write(".yarnrc", "http-proxy \"http://never\"\nhttps-proxy \"http://y:1\"\nregistry \"https://y.example\"\n");
    fx.write(".yarnrc.yml", "# httpProxy: never\nhttpsProxy: \"http://b:1\"\nnpmRegistryServer: 'https://b.example'\n");
    fx.write(".gitconfig", "[user]\n\tproxy = never\n[http \"https://x\"]\n\tproxy = http://g:1\n[https]\nPROXY = http://g:2\n");
    fx.write(".config/git/config", "[http]\nproxy=http://g:3\n");
    fx.write(".config/pip/pip.conf", "[global]\nindex-url = https://pip.example\nproxy = http://p:1\ntimeout = 3\n");
    fx.write(".cargo/config.toml",
             "[http]\nproxy = \"http://c:1\"\n[source.crates-io]\nreplace-with = 'mirror'\n[source.mirror]\nregistry = \"https://c.example\"\n[net]\nproxy = \"never\"\n");
    fx.write(".config/go/env", "GOPROXY=https://goproxy.example\nGOFLAGS=-mod=mod\n");
    fx.write(".docker/config.json", R"({"proxies":{"default":{"httpProxy":"http://d:1","noProxy":"x","allProxy":7}}})");
    fx.write(".curlrc", "-x http://u:1\n--proxy http://u:2\nproxy = http://u:3\n-X POST\n");
    fx.write(".wgetrc", "HTTPS_PROXY = http://w:1\nuse_proxy = on\n");

    ConfigFindings f;
    dev_tool_proxies(fx.context(), f);
    V want = {
        setting("Registry", fx.file(".npmrc"), "https://npm.example", 1, true, Source, Tool),
        setting("https-proxy", fx.file(".npmrc"), "http://n:1", 2, true, Proxy, Tool),
        setting("https-proxy", fx.file(".yarnrc"), "http://y:1", 2, true, Proxy, Tool),
        setting("registry", fx.file(".yarnrc"), "https://y.example", 3, true, Source, Tool),
        setting("httpsProxy", fx.file(".yarnrc.yml"), "http://b:1", 2, true, Proxy, Tool),
        setting("npmRegistryServer", fx.file(".yarnrc.yml"), "https://b.example", 3, true, Source, Tool),
        setting("http.proxy", fx.file(".gitconfig"), "http://g:1", 4, true, Proxy, Tool),
        setting("https.proxy", fx.file(".gitconfig"), "http://g:2", 6, true, Proxy, Tool),
        setting("http.proxy", fx.file(".config/git/config"), "http://g:3", 2, true, Proxy, Tool),
        setting("global.index-url", fx.file(".config/pip/pip.conf"), "https://pip.example", 2, true, Source, Tool),
        setting("global.proxy", fx.file(".config/pip/pip.conf"), "http://p:1", 3, true, Proxy, Tool),
        setting("http.proxy", fx.file(".cargo/config.toml"), "http://c:1", 2, true, Proxy, Tool),
        setting("source.crates-io.replace-with", fx.file(".cargo/config.toml"), "mirror", 4, true, Source, Tool),
        setting("source.mirror.registry", fx.file(".cargo/config.toml"), "https://c.example", 6, true, Source, Tool),
        setting("GOPROXY", fx.file(".config/go/env"), "https://goproxy.example", 1, true, Source, Tool),
        setting("proxies.default.httpProxy", fx.file(".docker/config.json"), "http://d:1", std::nullopt, false, Proxy, Tool),
        setting("proxy", fx.file(".curlrc"), "http://u:1", 1, true, Proxy, Tool),
        setting("proxy", fx.file(".curlrc"), "http://u:2", 2, true, Proxy, Tool),
        setting("proxy", fx.file(".curlrc"), "http://u:3", 3, true, Proxy, Tool),
        setting("HTTPS_PROXY", fx.file(".wgetrc"), "http://w:1", 1, true, Proxy, Tool),
    };
    EXPECT_EQ(show(f.network_settings), want);
    EXPECT_TRUE(f.not_observable.empty());
}

TEST(DevTools, DockerFileThatIsNotJsonAddsNothing) {
    ScanFixture fx;
    fx.write(".docker/config.json", R"({"proxies":{"default":{"httpProxy":"http://d:1"}}},)");
    ConfigFindings f;
    dev_tool_proxies(fx.context(), f);
    EXPECT_TRUE(f.network_settings.empty());
    EXPECT_TRUE(f.not_observable.empty());
}

class DevToolCommands : public ::testing::Test {
protected:
    ScanFixture fx;
    ScanContext ctx = fx.context(true, true);

    void SetUp() override { ctx.path_dirs = {fx.bin}; }
};

TEST_F(DevToolCommands, GitAddsWhatItsFilesDidNotSay) {
    const auto gitconfig = fx.file(".gitconfig");
    fx.write(".gitconfig", "[http]\n\tproxy = http://g:1\n");
    fx.tool("git", "printf 'file:" + gitconfig + "\\thttp.proxy= http://g:1\\n'\n"
                   "printf 'file:" + gitconfig + "\\thttp.https://corp.example.proxy=http://g:2\\n'\n"
                   "printf 'file:" + gitconfig + "\\tuser.name=x\\n'\n"
                   "printf 'command line:\\thttps.proxy=http://g:3\\n'\n");
    ConfigFindings f;
    dev_tool_proxies(ctx, f);
    V want = {
        setting("http.proxy", gitconfig, "http://g:1", 2, true, Proxy, Tool),
        setting("http.https://corp.example.proxy", gitconfig, "http://g:2", std::nullopt, false, Proxy, Tool),
        setting("https.proxy", "command line:", "http://g:3", std::nullopt, false, Proxy, Tool),
    };
    EXPECT_EQ(show(f.network_settings), want);
    EXPECT_EQ(fx.runs("git"), "config --global --show-origin --list\n");
    EXPECT_TRUE(f.not_observable.empty());
}

TEST_F(DevToolCommands, FailingCommandsAreUnread) {
    fx.tool("git", "exit 1\n");
    fx.tool("go", "exit 3\n");
    ConfigFindings f;
    dev_tool_proxies(ctx, f);
    EXPECT_EQ(show(f.not_observable), (V{"git config --global | row 3", "go env GOPROXY | row 3"}));
    EXPECT_EQ(fx.runs("go"), "env GOPROXY\n");
}

// Git dies with status 128 when the global file it lists cannot be read:
// without a ~/.gitconfig that means nothing is set; any other failure leaves
// the settings unknown. The stand-in says what git says (die_errno).
TEST_F(DevToolCommands, NoGlobalGitFileMeansNothingIsSet) {
    const std::string path = fx.file(".gitconfig");
    auto says = [](const std::string& line, int status) {
        return "echo \"" + line + "\" >&2\nexit " + std::to_string(status) + "\n";
    };
    const struct {
        const char* name;
        std::string body;
        bool observable;
    } cases[] = {
        {"no .gitconfig", says("fatal: unable to read config file '" + path + "': No such file or directory", 128), true},
        {"a folder in its place", says("fatal: unable to read config file '" + path + "': Is a directory", 128), false},
        {"not readable", says("fatal: unable to read config file '" + path + "': Permission denied", 128), false},
        {"a bad line", says("fatal: bad config line 1 in file " + path, 128), false},
        {"another home's file",
         says("fatal: unable to read config file '/Users/x/.gitconfig': No such file or directory", 128), false},
        {"the words with another status", says("fatal: unable to read config file '" + path +
                                                   "': No such file or directory", 1), false},
    };
    for (const auto& c : cases) {
        fx.tool("git", c.body);
        ConfigFindings f;
        dev_tool_proxies(ctx, f);
        EXPECT_TRUE(f.network_settings.empty()) << c.name;
        EXPECT_EQ(f.not_observable.empty(), c.observable) << c.name;
    }
}

// The same against the real git, run with a home that has no .gitconfig and
// then one with a folder in its place.
TEST_F(DevToolCommands, RealGitWithoutAGlobalFile) {
    const fs::path git = "/usr/bin/git";
    if (!fs::exists(git)) GTEST_SKIP() << "no " << git;
    fs::create_symlink(git, fx.bin / "git");  // /usr/bin itself is passed over for Apple's stub
    ConfigFindings none;
    dev_tool_proxies(ctx, none);
    EXPECT_TRUE(none.not_observable.empty());
    EXPECT_TRUE(none.network_settings.empty());

    fs::create_directories(fx.home / ".gitconfig");
    ConfigFindings folder;
    dev_tool_proxies(ctx, folder);
    EXPECT_EQ(show(folder.not_observable), V{"git config --global | row 3"});
}

TEST_F(DevToolCommands, GoReportsOnlyWhatDiffersFromItsDefault) {
    struct Case {
        std::string printed;
        V want;
    } cases[] = {
        {"https://proxy.golang.org,direct", {}},
        {"", {}},
        {" https://goproxy.cn,direct \n",
         {setting("GOPROXY", (fx.bin / "go").string(), "https://goproxy.cn,direct", std::nullopt, false, Source, Tool)}},
    };
    for (const auto& c : cases) {
        fx.tool("go", "printf '" + c.printed + "'\n");
        ConfigFindings f;
        dev_tool_proxies(ctx, f);
        EXPECT_EQ(show(f.network_settings), c.want) << c.printed;
    }
}

TEST_F(DevToolCommands, GoFileSettingMeansGoNeverRuns) {
    fx.tool("go", "echo https://never\n");
    fx.write(".config/go/env", "GOPROXY=off\n");
    ConfigFindings f;
    dev_tool_proxies(ctx, f);
    EXPECT_EQ(fx.runs("go"), "");
    EXPECT_EQ(show(f.network_settings), V{setting("GOPROXY", fx.file(".config/go/env"), "off", 1, true, Source, Tool)});
}

TEST_F(DevToolCommands, OnlyAFullScanAsTheOwnerRunsThem) {
    fx.tool("git", "");
    fx.tool("go", "");
    for (auto [full, matches] : {std::pair{false, true}, std::pair{true, false}}) {
        ctx.full = full;
        ctx.home_matches = matches;
        ConfigFindings f;
        dev_tool_proxies(ctx, f);
        EXPECT_TRUE(f.not_observable.empty());
    }
    EXPECT_EQ(fx.runs("git"), "");
    EXPECT_EQ(fx.runs("go"), "");
}

TEST(FindTool, FirstFolderHoldingIt) {
    ScanFixture fx;
    auto a = fx.tmp / "a", b = fx.tmp / "b";
    fx.tool("go", "", b);
    fx.tool("go", "", fx.tmp / "c");
    fs::create_directories(a);
    EXPECT_EQ(find_tool({a, b, fx.tmp / "c"}, "go"), b / "go");
    EXPECT_EQ(find_tool({a}, "go"), std::nullopt);
}

TEST(FindTool, AppleGitStubNeedsTheDeveloperTools) {
    if (fs::exists("/Library/Developer/CommandLineTools/usr/bin/git") || fs::exists("/Applications/Xcode.app"))
        GTEST_SKIP() << "the developer tools are installed";
    if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "no /usr/bin/git";
    ScanFixture fx;
    auto other = fx.tool("git", "");
    EXPECT_EQ(find_tool({"/usr/bin"}, "git"), std::nullopt);
    EXPECT_EQ(find_tool({"/usr//bin/", fx.bin}, "git"), other);
}

}  // namespace
}  // namespace vorlo::health_scan
