#pragma once
// The one reader of JSON that comes from outside the process: the daemon's
// socket, release manifests, our own stored records. It never throws, stops
// at the first refusal, and refuses deep nesting while it parses, so no
// recursive step (a copy of the value, a writer, the destructor) ever sees a
// tree deeper than the limit, whatever the text held.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vorlo::strict_json {

enum class Refusal : std::uint8_t {
    Malformed,     // not exactly one JSON value (trailing text, invalid UTF-8, a raw NUL, empty)
    TooDeep,       // an array or object nested deeper than the limit
    DuplicateKey,  // an object names a member twice
};

// "malformed", "too_deep", "duplicate_key".
std::string_view code(Refusal r);

struct Failure {
    Refusal refusal = Refusal::Malformed;
    // Offset from 0 of the byte being read when the refusal was found (the
    // opening bracket too deep, the end of the repeated key, the bad byte).
    std::size_t offset = 0;
    // DuplicateKey only: the repeated member name, for readers that must name
    // it. describe() leaves it out.
    std::string key;

    bool operator==(const Failure&) const = default;
};

// "too_deep at byte 40": the code and the offset, never any of the text, so
// it may go to a log whatever the text held.
std::string describe(const Failure& f);

struct Limits {
    // Arrays and objects open at once; the outermost counts as one. A value
    // that opens one more is refused as TooDeep.
    std::size_t max_depth = 32;
    // False: a repeated member name is refused. True: the last one wins, as
    // when the text is read as a plain value.
    bool repeated_keys = false;
};

// What a plain nlohmann parse takes (a repeated member: the last one wins),
// bounded in depth: the readers of files, caches and tools' answers that
// read leniently. None of them holds more than a few levels.
inline constexpr Limits kLenient{.max_depth = 32, .repeated_keys = true};

// The record readers' message: "duplicate field `k`" for a repeated member,
// else describe().
std::string reader_message(const Failure& f);

// Exactly one JSON value, white space around it allowed.
Result<nlohmann::json, Failure> parse(std::string_view text, Limits limits = {});

// True when no array or object in `v` is nested deeper than `max_depth` (the
// outermost counts as one). Walks without recursion, so a writer can ask it
// before its own recursive dump.
template <class J>
bool within_depth(const J& v, std::size_t max_depth) {
    std::vector<std::pair<const J*, std::size_t>> todo{{&v, 1}};
    while (!todo.empty()) {
        auto [at, depth] = todo.back();
        todo.pop_back();
        if (!at->is_structured()) continue;
        if (depth > max_depth) return false;
        for (const auto& e : *at)
            if (e.is_structured()) todo.emplace_back(&e, depth + 1);
    }
    return true;
}

}  // namespace vorlo::strict_json
