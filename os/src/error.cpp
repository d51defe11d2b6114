#include "os/error.hpp"

#include <cstring>

namespace vorlo::os {

namespace {

struct ErrorKind {
    int number;
    const char* text;
};

constexpr ErrorKind kErrorKinds[] = {
    {ENOENT, "entity not found"},
    {EACCES, "permission denied"},
    {EPERM, "permission denied"},
    {EEXIST, "entity already exists"},
    {ENOSPC, "no storage space"},
    {EROFS, "read-only filesystem or storage medium"},
    {EISDIR, "is a directory"},
    {ENOTDIR, "not a directory"},
    {ENOTEMPTY, "directory not empty"},
    {ECONNREFUSED, "connection refused"},
    {ECONNRESET, "connection reset"},
    {ECONNABORTED, "connection aborted"},
    {ENOTCONN, "not connected"},
    {EHOSTUNREACH, "host unreachable"},
    {ENETUNREACH, "network unreachable"},
    {ENETDOWN, "network down"},
    {EADDRINUSE, "address in use"},
    {EADDRNOTAVAIL, "address not available"},
    {EPIPE, "broken pipe"},
    {EAGAIN, "operation would block"},
    {EWOULDBLOCK, "operation would block"},
    {EINVAL, "invalid input parameter"},
    {ETIMEDOUT, "timed out"},
    {EINTR, "operation interrupted"},
    {ENOMEM, "out of memory"},
    {EBUSY, "resource busy"},
    {ETXTBSY, "executable file busy"},
    {EDEADLK, "deadlock"},
    {EXDEV, "cross-device link or rename"},
    {EMLINK, "too many links"},
    {ENAMETOOLONG, "invalid filename"},
    {E2BIG, "argument list too long"},
    {EFBIG, "file too large"},
    {EDQUOT, "filesystem quota exceeded"},
    {ELOOP, "filesystem loop or indirection limit (e.g. symlink loop)"},
    {ESTALE, "stale network file handle"},
    {ESPIPE, "seek on unseekable file"},
    {ENOSYS, "unsupported"},
    {ENOTSUP, "unsupported"},
};

}  // namespace

std::string_view error_kind_text(int errno_value) {
    for (const auto& k : kErrorKinds)
        if (k.number == errno_value) return k.text;
    return "uncategorized error";
}

std::string Error::text() const {
    return what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace vorlo::os
