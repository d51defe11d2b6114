/*
 * Checks which API base addresses api_base accepts, through check for a finished value and
 * check_typed for text as a user enters it. Accepted, hostile and malformed bases run through
 * check, and the typed cases show where the two differ on blanks and surrounding spaces.
 */
#include "ipc/api_base.hpp"

#include <gtest/gtest.h>

#include "testing/hostile.hpp"

using namespace vorlo;

TEST(ApiBase, HostAndPathTaken) {
    // The prefix is 23 bytes, so this base is exactly kMaxLength long and must still pass;
    // one_too_long below subtracts 22 and is one byte over.
    const std::string longest = "https://gw.example.org/" + std::string(api_base::kMaxLength - 23, 'a');
    for (const std::string& base : {std::string("https://api.anthropic.com"), std::string("https://gw.example.org/v1/"),
                                    std::string("https://llm-gw.corp.example:8443/anthropic"),
                                    std::string("https://10.0.0.5"), std::string("https://[fd00::5]:8443/x"),
                                    std::string("https://xn--bcher-kva.example/p%20q/~a,b;c=d"),
                                    std::string("https://gw"), longest})
        EXPECT_TRUE(api_base::check(base)) << base.substr(0, 60);
}

TEST(ApiBase, HostileBasesRefused) {
    for (const auto& b : vorlo::testing::hostile_api_bases()) {
        auto got = api_base::check(b.text);
        ASSERT_FALSE(got) << b.name;
        // The refusal is a code alone: a password in the base goes no further.
        EXPECT_EQ(got.error(), "API_BASE_INVALID") << b.name;
    }
    const std::string one_too_long = "https://gw.example.org/" + std::string(api_base::kMaxLength - 22, 'a');
    // check does not trim, so a leading space or a trailing newline is enough for a refusal.
    for (std::string bad : {std::string(), std::string("   "), std::string(" https://gw.example.org"),
                            std::string("https://gw.example.org\n"), one_too_long, std::string("HTTPS://gw.example.org"),
                            std::string("https://gw.example.org:"), std::string("https://[fd00::5"),
                            std::string("https://gw..example.org"), std::string("https://gw.example.org/%2")})
        EXPECT_FALSE(api_base::check(bad)) << bad.substr(0, 40);
}

TEST(ApiBase, TypedBlankIsTheDefault) {
    for (const char* typed : {"", "   ", "\t\n", " https://gw.example.org/v1 "}) EXPECT_TRUE(api_base::check_typed(typed)) << typed;
    // A no-break space (C2 A0) does not count as blank, and trimming does not excuse a password or
    // plain http.
    for (const char* typed : {" https://user:pw@gw.example.org ", "\xc2\xa0", " http://gw.example.org"})
        EXPECT_FALSE(api_base::check_typed(typed)) << typed;
}
