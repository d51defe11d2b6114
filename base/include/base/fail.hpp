#pragma once
// Fail: the error of an operation that is more than a parser, a detail code
// and a human text. Parsers and renderers keep the bare code of result.hpp.
//
// VORLO_TRY and VORLO_TRY_VOID pass a failed Result up unchanged (its error
// converted to the caller's error type), so code reads straight down:
//
//     VORLO_TRY(auto text, sys.read_user_file(path, limit));
//     const auto size = VORLO_TRY(sys.read_user_file(path, limit)).size();
//     VORLO_TRY(sys.write_atomic(target, text, 0600, owner));
//     VORLO_TRY_VOID(sys.write_atomic(target, text, 0600, owner));
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace vorlo {

struct Fail {
    std::string code;
    std::string text;
    // The errno value of the system call that failed, 0 when none did.
    // Callers branch on it (a missing file is often no failure at all); it
    // is never shown.
    int err = 0;

    Fail() = default;
    Fail(std::string c, std::string t, int e = 0) : code(std::move(c)), text(std::move(t)), err(e) {}

    // "{code}: {text}", or the code alone for a failure without a text.
    std::string display() const { return text.empty() ? code : code + ": " + text; }
    bool not_found() const { return err == ENOENT; }
    bool is_timeout() const { return err == ETIMEDOUT; }
    // Equal when they read the same: the errno is not part of what is shown.
    bool operator==(const Fail& o) const { return code == o.code && text == o.text; }
};

// "{message} (os error {n})".
std::string os_error_text(int err);
// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The four text forms of failure texts: "{path}", "{path}: {os error}",
// "{path} owned by uid {uid}" and "{os error}".
Fail fail_path(std::string code, const std::filesystem::path& path);
Fail fail_error(std::string code, const std::filesystem::path& path, int err);
Fail fail_owner(std::string code, const std::filesystem::path& path, std::uint32_t uid);
Fail fail_error_only(std::string code, int err);

}  // namespace vorlo

namespace vorlo::try_detail {
// The value of a successful Result, nothing for Result<void>.
template <class T, class E>
T take(Result<T, E>&& r) {
    return std::move(r).value();
}
template <class E>
void take(Result<void, E>&&) {}
}  // namespace vorlo::try_detail

#define VORLO_TRY_CAT2(a, b) a##b
#define VORLO_TRY_CAT(a, b) VORLO_TRY_CAT2(a, b)

// The value of `expr`, a Result, or a return of its error. A GCC/Clang
// statement expression; __extension__ keeps -Wpedantic quiet about it.
#define VORLO_TRY_EXPR(expr) VORLO_TRY_EXPR_(expr, VORLO_TRY_CAT(vorlo_try_, __COUNTER__))
#define VORLO_TRY_EXPR_(expr, tmp)                                            \
    __extension__({                                                          \
        auto tmp = (expr);                                                   \
        if (!tmp) return ::vorlo::unexpected(std::move(tmp.error()));        \
        ::vorlo::try_detail::take(std::move(tmp));                           \
    })

// Declares `decl` from the value of `expr`, or returns its error.
#define VORLO_TRY_DECL(decl, expr) VORLO_TRY_DECL_(decl, expr, VORLO_TRY_CAT(vorlo_try_, __COUNTER__))
#define VORLO_TRY_DECL_(decl, expr, tmp)                                      \
    auto tmp = (expr);                                                       \
    if (!tmp) return ::vorlo::unexpected(std::move(tmp.error()));            \
    decl = std::move(tmp).value()

// VORLO_TRY(expr) is the expression form, VORLO_TRY(decl, expr) the
// declaration. An unbracketed comma in `expr` (a template argument list)
// counts as a second argument: put such an expression in parentheses.
#define VORLO_TRY_PICK(a, b, name, ...) name
#define VORLO_TRY(...) VORLO_TRY_PICK(__VA_ARGS__, VORLO_TRY_DECL, VORLO_TRY_EXPR, )(__VA_ARGS__)

// Returns the error of `expr`, a Result, when it failed.
#define VORLO_TRY_VOID(expr)                                                       \
    do {                                                                           \
        if (auto vorlo_try_r = (expr); !vorlo_try_r)                               \
            return ::vorlo::unexpected(std::move(vorlo_try_r.error()));            \
    } while (0)
