// A variable set for a scope comes back as it was: a value as that value, an
// unset one as unset, never as empty.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "testing/scoped_env.hpp"

namespace vorlo::testing {
namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ScopedEnv, PutsBackWhatWasThere) {
    constexpr const char* kName = "VORLO_SCOPED_ENV_CASE";
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::optional<std::string> inside;
    };
    const Case cases[] = {
        {"set over unset", std::nullopt, "x"},
        {"set over set", "old", "new"},
        {"removed while set", "old", std::nullopt},
        {"empty over unset", std::nullopt, ""},
        {"removed while unset", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) ::setenv(kName, c.before->c_str(), 1);
        else ::unsetenv(kName);
        {
            ScopedEnv scoped(kName, c.inside);
            EXPECT_EQ(env(kName), c.inside);
            scoped.set("changed");
            EXPECT_EQ(env(kName), "changed");
        }
        EXPECT_EQ(env(kName), c.before);
    }
    ::unsetenv(kName);
}

TEST(ScopedEnv, TheZoneAppliesAtOnceBothWays) {
    auto hour_of = [](std::time_t t) {
        std::tm tm{};
        ::localtime_r(&t, &tm);
        return tm.tm_hour;
    };
    ScopedEnv outer("TZ", "UTC0");
    EXPECT_EQ(hour_of(0), 0);
    {
        ScopedEnv inner("TZ", "XST-8");
        EXPECT_EQ(hour_of(0), 8);
    }
    EXPECT_EQ(hour_of(0), 0);
}

}  // namespace
}  // namespace vorlo::testing
