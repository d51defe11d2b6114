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

// Each helper below exists once per form: VORLO_TRY(decl, expr) and
// VORLO_TRY_VOID as statements, VORLO_TRY(expr) used in place.

// Two digits read straight down; the first failure is passed up unchanged.
Result<int, Fail> two_declared(const char* s) {
    VORLO_TRY(int tens, parse_digit(s[0]));
    VORLO_TRY(const int& ones, parse_digit(s[1]));
    return tens * 10 + ones;
}
// Both values used in place on one line.
Result<int, Fail> two_in_place(const char* s) {
    return VORLO_TRY(parse_digit(s[0])) * 10 + VORLO_TRY(parse_digit(s[1]));
}

Result<void, Fail> check_declared(char c) {
    VORLO_TRY_VOID(parse_digit(c));
    return {};
}
// A Result<void> as a statement.
Result<void, Fail> check_in_place(char c) {
    VORLO_TRY(check_declared(c));
    return {};
}

// A move-only value.
Result<std::unique_ptr<int>, Fail> boxed(char c) {
    auto owned = std::make_unique<int>(VORLO_TRY(parse_digit(c)));
    return owned;
}
Result<int, Fail> unboxed_declared(char c) {
    VORLO_TRY(std::unique_ptr<int> owned, boxed(c));
    return *owned;
}
Result<int, Fail> unboxed_in_place(char c) { return *VORLO_TRY(boxed(c)); }

// A bare-code error converts into the caller's error type.
struct Wide {
    std::string code;
    Wide(std::string c) : code(std::move(c)) {}
};
Result<std::string> bare(bool ok) {
    if (!ok) return err("BARE_CODE");
    return std::string("fine");
}
Result<std::size_t, Wide> widened_declared(bool ok) {
    VORLO_TRY(std::string s, bare(ok));
    return s.size();
}
Result<std::size_t, Wide> widened_in_place(bool ok) { return VORLO_TRY(bare(ok)).size(); }

struct TryForm {
    const char* name;
    Result<int, Fail> (*two)(const char*);
    Result<void, Fail> (*check)(char);
    Result<int, Fail> (*unboxed)(char);
    Result<std::size_t, Wide> (*widened)(bool);
};
const TryForm kTryForms[] = {
    {"declaration", two_declared, check_declared, unboxed_declared, widened_declared},
    {"expression", two_in_place, check_in_place, unboxed_in_place, widened_in_place},
};

TEST(Try, BothFormsPassValuesAndTheFirstFailure) {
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
    for (const auto& f : kTryForms) {
        for (const auto& c : cases) {
            auto r = f.two(c.in);
            ASSERT_EQ(r.ok(), c.ok) << f.name << " " << c.in;
            if (c.ok) EXPECT_EQ(*r, c.value) << f.name;
            else EXPECT_EQ(r.error(), c.fail) << f.name << " " << c.in;
        }
        EXPECT_TRUE(f.check('7').ok()) << f.name;
        EXPECT_EQ(f.check('z').error(), Fail("NOT_A_DIGIT", "z")) << f.name;
        EXPECT_EQ(*f.unboxed('7'), 7) << f.name;
        EXPECT_EQ(f.unboxed('q').error(), Fail("NOT_A_DIGIT", "q")) << f.name;
        EXPECT_EQ(*f.widened(true), 4u) << f.name;
        EXPECT_EQ(f.widened(false).error().code, "BARE_CODE") << f.name;
    }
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
