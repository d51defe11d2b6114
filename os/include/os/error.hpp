#pragma once
// How an operating-system failure travels out of os/: a Fail whose code is
// the failed call ("connect", "read", "posix_spawn", …), whose text is the
// system's message and whose err is the errno value (ETIMEDOUT when a
// deadline passed). Callers that report it turn it into their own detail
// code and text. This is the one way errno leaves the OS layer: nothing
// reads errno after an os/ call.
#include <cerrno>
#include <string>
#include <string_view>

#include "base/fail.hpp"

namespace vorlo::os {

// The failure of `call`, just made, with the current errno.
inline Fail last_error(const char* call) {
    const int err = errno;
    return fail_error_only(call, err);
}
// The failure of `call` whose deadline passed.
inline Fail timed_out(const char* call) { return fail_error_only(call, ETIMEDOUT); }

// The short name of an errno value's kind: "entity not found", "permission
// denied", …, "uncategorized error" for the rest.
std::string_view error_kind_text(int errno_value);
// The same kind as one word: "NotFound", "PermissionDenied", …,
// "Uncategorized" for the rest.
std::string_view error_kind_name(int errno_value);

}  // namespace vorlo::os
