#include "base/fail.hpp"

#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

namespace vorlo {
namespace {

Result<int, Fail> parse_digit(char c) {
    if (c < '0' || c > '9') return unexpected(Fail("NOT_A_DIGIT", std::string(1, c)));
    return c - '0';
}

// Two digits read straight down; the first failure is passed up unchanged.
Result<int, Fail> parse_two(const char* s) {
    VORLO_TRY(int tens, parse_digit(s[0]));
    VORLO_TRY(const int& ones, parse_digit(s[1]));
    return tens * 10 + ones;
}

Result<void, Fail> check_digit(char c) {
    VORLO_TRY_VOID(parse_digit(c));
    return {};
}

// A bare-code error converts into the caller's error type.
struct Wide {
    std::string code;
    Wide(std::string c) : code(std::move(c)) {}
};
Result<std::string> bare(bool ok) {
    if (!ok) return err("BARE_CODE");
    return std::string("fine");
}
Result<std::size_t, Wide> widened(bool ok) {
    VORLO_TRY(std::string s, bare(ok));
    return s.size();
}

// The expression form: values used in place, two on one line, a move-only
// value, a Result<void> as a statement; the first failure returns.
Result<int, Fail> sum_in_place(const char* s) { return VORLO_TRY(parse_digit(s[0])) + VORLO_TRY(parse_digit(s[1])); }

Result<std::unique_ptr<int>, Fail> boxed(char c) {
    auto owned = std::make_unique<int>(VORLO_TRY(parse_digit(c)));
    return owned;
}
Result<int, Fail> unboxed(char c) { return *VORLO_TRY(boxed(c)); }

Result<void, Fail> check_expr(char c) {
    VORLO_TRY(check_digit(c));
    return {};
}

Result<std::size_t, Wide> widened_expr(bool ok) { return VORLO_TRY(bare(ok)).size(); }

TEST(Try, ExpressionFormPassesValuesAndTheFirstFailure) {
    struct Case {
        const char* in;
        bool ok;
        int value;
        Fail fail;
    };
    const Case cases[] = {
        {"42", true, 6, {}},
        {"x2", false, 0, Fail("NOT_A_DIGIT", "x")},
        {"4y", false, 0, Fail("NOT_A_DIGIT", "y")},
    };
    for (const auto& c : cases) {
        auto r = sum_in_place(c.in);
        ASSERT_EQ(r.ok(), c.ok) << c.in;
        if (c.ok) EXPECT_EQ(*r, c.value);
        else EXPECT_EQ(r.error(), c.fail) << c.in;
    }
    EXPECT_EQ(*unboxed('7'), 7);
    EXPECT_EQ(unboxed('q').error(), Fail("NOT_A_DIGIT", "q"));
    EXPECT_TRUE(check_expr('3').ok());
    EXPECT_EQ(check_expr('z').error(), Fail("NOT_A_DIGIT", "z"));
    EXPECT_EQ(*widened_expr(true), 4u);
    EXPECT_EQ(widened_expr(false).error().code, "BARE_CODE");
}

TEST(Try, PassesValuesAndTheFirstFailure) {
    struct Case {
        const char* in;
        bool ok;
        int value;
        Fail fail;
    };
    const Case cases[] = {
        {"42", true, 42, {}},
        {"x2", false, 0, Fail("NOT_A_DIGIT", "x")},
        {"4y", false, 0, Fail("NOT_A_DIGIT", "y")},
    };
    for (const auto& c : cases) {
        auto r = parse_two(c.in);
        ASSERT_EQ(r.ok(), c.ok) << c.in;
        if (c.ok) EXPECT_EQ(*r, c.value);
        else EXPECT_EQ(r.error(), c.fail) << c.in;
    }
    EXPECT_TRUE(check_digit('7').ok());
    EXPECT_EQ(check_digit('z').error(), Fail("NOT_A_DIGIT", "z"));
    EXPECT_EQ(*widened(true), 4u);
    EXPECT_EQ(widened(false).error().code, "BARE_CODE");
}

TEST(Fail, TextForms) {
    const std::string enoent = os_error_text(ENOENT);
    EXPECT_NE(enoent.find(" (os error 2)"), std::string::npos) << enoent;
    EXPECT_EQ(fail_path("P", "/a/b"), Fail("P", "/a/b"));
    EXPECT_EQ(fail_error("E", "/a", ENOENT), Fail("E", "/a: " + enoent));
    EXPECT_EQ(fail_owner("O", "/a", 501), Fail("O", "/a owned by uid 501"));
    EXPECT_EQ(fail_error_only("Q", ENOENT), Fail("Q", enoent));
    EXPECT_EQ(path_text(std::string("/x\xff")), "/x\xef\xbf\xbd");
    EXPECT_EQ(Fail("C", "text").display(), "C: text");
    EXPECT_EQ(Fail("C", "").display(), "C");
    // The errno travels with the failure for callers to branch on, and is
    // not part of what two failures are compared by.
    EXPECT_TRUE(fail_error("E", "/a", ENOENT).not_found());
    EXPECT_TRUE(fail_error_only("Q", ETIMEDOUT).is_timeout());
    EXPECT_EQ(Fail("C", "t", EACCES), Fail("C", "t"));
    EXPECT_FALSE(Fail("C", "t").not_found());
}

}  // namespace
}  // namespace vorlo
