#pragma once
// Fail: the error of an operation that is more than a parser, a detail code
// and a human text. Parsers and renderers keep the bare code of result.hpp.
//
// VORLO_TRY and VORLO_TRY_VOID pass a failed Result up unchanged (its error
// converted to the caller's error type), so code reads straight down:
//
//     VORLO_TRY(auto text, sys.read_user_file(path, limit));
//     VORLO_TRY_VOID(sys.write_atomic(target, text, 0600, owner));
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace vorlo {

struct Fail {
    std::string code;
    std::string text;

    Fail() = default;
    Fail(std::string c, std::string t) : code(std::move(c)), text(std::move(t)) {}

    // "{code}: {text}", or the code alone for a failure without a text.
    std::string display() const { return text.empty() ? code : code + ": " + text; }
    bool operator==(const Fail&) const = default;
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

#define VORLO_TRY_CAT2(a, b) a##b
#define VORLO_TRY_CAT(a, b) VORLO_TRY_CAT2(a, b)
#define VORLO_TRY_TMP VORLO_TRY_CAT(vorlo_try_, __LINE__)

// Declares `decl` from the value of `expr`, a Result, or returns its error.
// At most one per line.
#define VORLO_TRY(decl, expr)                                                \
    auto VORLO_TRY_TMP = (expr);                                             \
    if (!VORLO_TRY_TMP) return ::vorlo::unexpected(std::move(VORLO_TRY_TMP.error())); \
    decl = std::move(VORLO_TRY_TMP).value()

// Returns the error of `expr`, a Result, when it failed.
#define VORLO_TRY_VOID(expr)                                                       \
    do {                                                                           \
        if (auto vorlo_try_r = (expr); !vorlo_try_r)                               \
            return ::vorlo::unexpected(std::move(vorlo_try_r.error()));            \
    } while (0)
