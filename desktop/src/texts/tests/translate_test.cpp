#include "texts/translate.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vorlo::copy {
namespace {

TEST(Translate, ChoosesLanguageThenChineseThenKey) {
    struct Case {
        std::string_view lang;
        std::string_view key;
        std::string_view want;
    };
    const Case cases[] = {
        {"en", "tray.quit", "Quit"},
        {"zh-CN", "tray.quit", "退出"},
        {"fr", "tray.quit", "退出"},
        {"EN", "tray.quit", "退出"},  // codes compare exactly
        {"zh", "tray.quit", "退出"},
        {"", "tray.quit", "退出"},
        {"en", "light.sideways", "light.sideways"},
        {"zh-CN", "", ""},
        {"en", "tray", "tray"},  // a family alone is no key
    };
    for (const Case& c : cases) EXPECT_EQ(translate(c.lang, c.key), c.want) << c.lang << " " << c.key;
}

TEST(Translate, FillsPlaceholdersInOrder) {
    struct Case {
        std::string_view lang;
        std::string_view key;
        std::vector<FillPair> params;
        std::string_view want;
    };
    const std::string isolated = translate("en", "light.protected");
    const Case cases[] = {
        {"en", "tray.status", {{"word", isolated}}, "● Isolated"},
        {"en", "light.allowed_temp", {}, "Isolation paused · {time}"},
        {"en", "light.allowed_temp", {{"min", "3"}}, "Isolation paused · {time}"},
        {"en", "light.allowed_temp", {{"time", "01:30"}}, "Isolation paused · 01:30"},
        {"en", "tray.exit", {{"name", "Tokyo"}, {"ms", "42"}}, "Channel: Tokyo"},
        {"zh-CN", "tray.exit", {{"name", "Tokyo"}, {"ms", "42"}}, "通道：Tokyo"},
        {"en", "tray.tooltip_exit", {{"word", "Blocked"}, {"name", "Tokyo"}}, "Vorlo: Blocked, channel Tokyo"},
        // A value is not searched again for its own name, but a later
        // parameter fills a placeholder an earlier value brought in.
        {"en", "tray.status", {{"word", "{word}"}}, "● {word}"},
        {"en", "tray.tooltip_exit", {{"word", "{name}"}, {"name", "x"}}, "Vorlo: x, channel x"},
        {"en", "no.such.key {n}", {{"n", "1"}}, "no.such.key 1"},
        {"zh-CN", "clean.t.done", {{"version", "2.1.0"}},
         "已恢复成官方最新版 2.1.0，备份在桌面；下次用 Claude 时重新登录"},
    };
    for (const Case& c : cases) EXPECT_EQ(translate(c.lang, c.key, c.params), c.want) << c.key;
}

TEST(Translate, EightThreadsAtFirstUseSeeOneTable) {
    // Nothing else in this process has asked yet when this test runs alone
    // (gtest_discover_tests runs each test in its own process).
    std::vector<std::thread> threads;
    std::vector<std::string> answers(8);
    std::vector<const TextTables*> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            answers[i] = translate(i % 2 ? "en" : "zh-CN", "tray.quit");
            seen[i] = &load_tables();
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(answers[i], i % 2 ? "Quit" : "退出");
        EXPECT_EQ(seen[i], seen[0]);
    }
    EXPECT_EQ(load_tables().size(), 2u);
}

}  // namespace
}  // namespace vorlo::copy
