#pragma once
// os::Error: how an operating-system failure travels out of os/. It carries
// the errno value (ETIMEDOUT when a deadline passed) and the call that failed;
// callers that report it turn it into their own detail code and text. This is
// the one way errno leaves the OS layer: nothing reads errno after an os/ call.
#include <cerrno>
#include <string>
#include <string_view>

namespace vorlo::os {

struct Error {
    int err = 0;       // the errno value
    std::string what;  // the failed call: "connect", "read", "posix_spawn", …

    // The current errno, for the call just made.
    static Error last(std::string what) { return Error{errno, std::move(what)}; }
    static Error timed_out(std::string what) { return Error{ETIMEDOUT, std::move(what)}; }

    bool is_timeout() const { return err == ETIMEDOUT; }
    // "{what}: {strerror} (os error {err})".
    std::string text() const;
    bool operator==(const Error&) const = default;
};

// The short name of an errno value's kind: "entity not found", "permission
// denied", …, "uncategorized error" for the rest.
std::string_view error_kind_text(int errno_value);
// The same kind as one word: "NotFound", "PermissionDenied", …,
// "Uncategorized" for the rest.
std::string_view error_kind_name(int errno_value);

}  // namespace vorlo::os
