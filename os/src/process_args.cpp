#include "os/process_args.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include "os/fd.hpp"

namespace vorlo::os {

namespace {

// NUL-terminated strings, back to back; a last one without its NUL counts.
std::vector<std::string> split_nuls(const char* p, std::size_t n) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != '\0') continue;
        out.emplace_back(p + start, i - start);
        start = i + 1;
    }
    if (start < n) out.emplace_back(p + start, n - start);
    return out;
}

}  // namespace

#if defined(__APPLE__)

// KERN_PROCARGS2: the argument count, the executable path, NUL padding, then
// the arguments and the environment.
std::optional<std::vector<std::string>> process_args(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    int argmax = 0;
    std::size_t size = sizeof argmax;
    int mib_max[2] = {CTL_KERN, KERN_ARGMAX};
    if (::sysctl(mib_max, 2, &argmax, &size, nullptr, 0) != 0 || argmax <= 0) return std::nullopt;
    std::string buf(static_cast<std::size_t>(argmax), '\0');
    size = buf.size();
    int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
    if (::sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return std::nullopt;
    int argc = 0;
    std::memcpy(&argc, buf.data(), sizeof argc);
    if (argc <= 0) return std::nullopt;
    std::size_t at = sizeof argc;
    while (at < size && buf[at] != '\0') ++at;  // the executable path
    while (at < size && buf[at] == '\0') ++at;  // its padding
    std::vector<std::string> all = split_nuls(buf.data() + at, size - at);
    if (all.size() < static_cast<std::size_t>(argc)) return std::nullopt;
    all.resize(static_cast<std::size_t>(argc));
    return all;
}

#else

std::optional<std::vector<std::string>> process_args(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string bytes;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > (1u << 20)) return std::nullopt;
    }
    if (bytes.empty()) return std::nullopt;
    return split_nuls(bytes.data(), bytes.size());
}

#endif

}  // namespace vorlo::os
