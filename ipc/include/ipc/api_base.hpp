#pragma once
// The API base the user may give Claude Code instead of the default: it goes
// into a managed-settings file every user can read and into the daemon's
// log, so it is taken only as "https://", a host and a path. Both the app's
// settings store and the daemon's settings.apply read it here.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorlo::api_base {

// Longer than any gateway address needs, short enough for a log line.
inline constexpr std::size_t kMaxLength = 2048;

// The base when it is "https://", a host and an optional path, at most
// kMaxLength bytes:
//   - the host a DNS name (labels of letters, digits and "-", neither first
//     nor last, 1 to 63 each, 253 in all), a dotted IPv4 address or an IPv6
//     address in brackets, with an optional port from 1 to 65535;
//   - the path "/" and path characters (letters, digits, "-._~!$&'()*+,;=:"
//     and "%" with two hex digits);
//   - printable ASCII only: no control or invisible character, no white
//     space, nothing a reader could take for something else (a non-ASCII
//     host is written in its "xn--" form);
//   - no user name or password ("@"), query ("?"), fragment ("#") or "\".
// "API_BASE_INVALID" otherwise. Nothing is trimmed: white space at either
// end is refused like any other, and a caller that reads blank as the
// default decides that first. The refusal never repeats the text, which may
// hold a password.
Result<void> check(std::string_view base);

// A base as a user typed it: ASCII white space at either end is set aside
// and the rest must pass `check`; nothing left is no base of one's own (the
// default applies), which passes too. The app's settings store keeps what
// was typed; the daemon trims it before use.
Result<void> check_typed(std::string_view typed);

}  // namespace vorlo::api_base
