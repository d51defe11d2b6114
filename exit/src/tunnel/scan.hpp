#pragma once
// Code-point level checks used by the link parsers.
#include <functional>
#include <string>
#include <string_view>

#include "exit/secret.hpp"

namespace vorlo::tunnel {

// The code of every link the parsers refuse.
inline constexpr const char* kUrlInvalid = "TUNNEL_URL_INVALID";

}  // namespace vorlo::tunnel

namespace vorlo::tunnel::detail {

// Calls f(code point, offset, length) for each UTF-8 character of valid text;
// stops and returns false when f does.
bool for_each_code_point(std::string_view s, const std::function<bool(char32_t, size_t, size_t)>& f);
// Below U+0020 or within U+007F..U+009F.
bool is_control(char32_t cp);
// Valid UTF-8 without control characters (blanks allowed).
bool no_controls(std::string_view s);

// Moves a decoded text into a Secret and wipes the plain copy.
inline Secret to_secret(std::string& plain) {
    Secret s(plain);
    wipe_string(plain);
    return s;
}

// Zeroes s from `from` on and cuts it there.
inline void wipe_tail(std::string& s, size_t from) {
    for (size_t i = from; i < s.size(); ++i) s[i] = 0;
    s.resize(from);
}

}  // namespace vorlo::tunnel::detail
