// Proxy facts beyond the diagnostics' tables: the URL rules' edge cases for
// ports, the environment as the scan reads it, and programs really running.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "backend/proxy_facts.hpp"
#include "testing/children.hpp"
#include "testing/temp_dir.hpp"
#include "testing/proxy_free_env.hpp"

namespace vorlo::health {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProxyUrlPort, FollowsTheUrlRulesForPorts) {
    struct Case {
        const char* url;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"socks5://h:1080", 1080},           // no default port outside the special schemes
        {"SOCKS5h://proxy.example:1086", 1086},
        {"http://h:", std::nullopt},
        {"http://h:80/path", std::nullopt},
        {"http://h:443", 443},
        {"ws://h:80", std::nullopt},
        {"wss://h:8443", 8443},
        {"ftp://h:21", std::nullopt},
        {"http:/h:3128", 3128},              // special schemes take any slashes
        {"http://[::1]", std::nullopt},
        {"  http://h:8118\n", 8118},
        {"http://h:65535", 65535},
        {"http://h:65536", std::nullopt},
        {"http://h:12a", std::nullopt},
        {"http://:8080", std::nullopt},
        {"http://h h:8080", std::nullopt},
        {"localhost:7890", std::nullopt},    // an opaque path, no host
        {"not a url", std::nullopt},
        {"file://h:1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy_url_port(c.url), c.port) << c.url;
    // Leading zeros are read as the number: "0443" is https's default,
    // "080" on https is not.
    EXPECT_EQ(proxy_url_port("https://h:0443"), std::nullopt);
    EXPECT_EQ(proxy_url_port("https://h:080"), std::optional<std::uint16_t>(80));
}

TEST(ProxySettings, EnvironmentPortsSortedAndUnique) {
    testing::ProxyFreeEnv clean;
    EXPECT_TRUE(proxy_settings().empty());
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:7890", 1);
    EXPECT_EQ(proxy_settings(), (std::vector<std::uint16_t>{7890}));
    ::setenv("http_proxy", "http://127.0.0.1:7890", 1);  // the same port once
    ::setenv("HTTP_PROXY", "http://proxy.example", 1);   // no port
    ::setenv("https_proxy", "https://h:443", 1);         // default port
    ::setenv("all_proxy", "not a url", 1);               // skipped
    ::setenv("ALL_PROXY", "socks5://h:1080", 1);
    EXPECT_EQ(proxy_settings(), (std::vector<std::uint16_t>{1080, 7890}));
    ::setenv("all_proxy", "http://h:\xff\xfe", 1);  // not UTF-8: skipped
    EXPECT_EQ(proxy_settings(), (std::vector<std::uint16_t>{1080, 7890}));
}

TEST(ProxyAppsRunning, TwoCopiesOfOneAppAreNamedOnce) {
    testing::TempDir dir;
    const fs::path clashx = dir / "clashx";
    fs::copy_file("/bin/sleep", clashx);
    ::chmod(clashx.c_str(), 0755);
    testing::Child one({clashx.string(), "30"}, {});
    testing::Child two({clashx.string(), "30"}, {});
    // Both have run their own program once ps lists them under its name.
    std::vector<std::string> seen;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        seen = proxy_apps_running();
        if (!seen.empty()) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "ClashX"), 1) << ::testing::PrintToString(seen);
    one.stop();
    two.stop();
}

}  // namespace
}  // namespace vorlo::health
