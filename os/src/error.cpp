#include "os/error.hpp"

namespace vorlo::os {

namespace {

struct ErrorKind {
    int number;
    const char* text;
    const char* name;
};

constexpr ErrorKind kErrorKinds[] = {
    {ENOENT, "entity not found", "NotFound"},
    {EACCES, "permission denied", "PermissionDenied"},
    {EPERM, "permission denied", "PermissionDenied"},
    {EEXIST, "entity already exists", "AlreadyExists"},
    {ENOSPC, "no storage space", "StorageFull"},
    {EROFS, "read-only filesystem or storage medium", "ReadOnlyFilesystem"},
    {EISDIR, "is a directory", "IsADirectory"},
    {ENOTDIR, "not a directory", "NotADirectory"},
    {ENOTEMPTY, "directory not empty", "DirectoryNotEmpty"},
    {ECONNREFUSED, "connection refused", "ConnectionRefused"},
    {ECONNRESET, "connection reset", "ConnectionReset"},
    {ECONNABORTED, "connection aborted", "ConnectionAborted"},
    {ENOTCONN, "not connected", "NotConnected"},
    {EHOSTUNREACH, "host unreachable", "HostUnreachable"},
    {ENETUNREACH, "network unreachable", "NetworkUnreachable"},
    {ENETDOWN, "network down", "NetworkDown"},
    {EADDRINUSE, "address in use", "AddrInUse"},
    {EADDRNOTAVAIL, "address not available", "AddrNotAvailable"},
    {EPIPE, "broken pipe", "BrokenPipe"},
    {EAGAIN, "operation would block", "WouldBlock"},
    {EWOULDBLOCK, "operation would block", "WouldBlock"},
    {EINVAL, "invalid input parameter", "InvalidInput"},
    {ETIMEDOUT, "timed out", "TimedOut"},
    {EINTR, "operation interrupted", "Interrupted"},
    {ENOMEM, "out of memory", "OutOfMemory"},
    {EBUSY, "resource busy", "ResourceBusy"},
    {ETXTBSY, "executable file busy", "ExecutableFileBusy"},
    {EDEADLK, "deadlock", "Deadlock"},
    {EXDEV, "cross-device link or rename", "CrossesDevices"},
    {EMLINK, "too many links", "TooManyLinks"},
    {ENAMETOOLONG, "invalid filename", "InvalidFilename"},
    {E2BIG, "argument list too long", "ArgumentListTooLong"},
    {EFBIG, "file too large", "FileTooLarge"},
    {EDQUOT, "filesystem quota exceeded", "FilesystemQuotaExceeded"},
    {ELOOP, "filesystem loop or indirection limit (e.g. symlink loop)", "FilesystemLoop"},
    {ESTALE, "stale network file handle", "StaleNetworkFileHandle"},
    {ESPIPE, "seek on unseekable file", "NotSeekable"},
    {ENOSYS, "unsupported", "Unsupported"},
    {ENOTSUP, "unsupported", "Unsupported"},
};

}  // namespace

std::string_view error_kind_text(int errno_value) {
    for (const auto& k : kErrorKinds)
        if (k.number == errno_value) return k.text;
    return "uncategorized error";
}

std::string_view error_kind_name(int errno_value) {
    for (const auto& k : kErrorKinds)
        if (k.number == errno_value) return k.name;
    return "Uncategorized";
}

}  // namespace vorlo::os
