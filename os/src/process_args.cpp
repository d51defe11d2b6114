#include "os/process_args.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include "os/fd.hpp"

namespace vorlo::os {

std::optional<std::vector<std::string>> parse_procargs2(std::string_view bytes, std::size_t word) {
    int argc = 0;
    if (bytes.size() < sizeof argc || word == 0) return std::nullopt;
    std::memcpy(&argc, bytes.data(), sizeof argc);
    if (argc <= 0) return std::nullopt;
    const std::string_view strings = bytes.substr(sizeof argc);
    const std::size_t path_end = strings.find('\0');
    if (path_end == std::string_view::npos) return std::nullopt;
    // The kernel pads the path (with its NUL) to a whole number of words.
    const std::size_t first = (path_end + 1 + word - 1) / word * word;
    if (first > strings.size()) return std::nullopt;
    if (strings.find_first_not_of('\0', path_end) < first) return std::nullopt;
    std::vector<std::string> out;
    std::size_t at = first;
    while (out.size() < static_cast<std::size_t>(argc)) {
        if (at >= strings.size()) return std::nullopt;
        // A last argument cut off without its NUL still counts.
        const std::size_t end = std::min(strings.find('\0', at), strings.size());
        out.emplace_back(strings.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

#if defined(__APPLE__)

std::optional<std::vector<std::string>> process_args(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    int argmax = 0;
    std::size_t size = sizeof argmax;
    int mib_max[2] = {CTL_KERN, KERN_ARGMAX};
    if (::sysctl(mib_max, 2, &argmax, &size, nullptr, 0) != 0 || argmax <= 0) return std::nullopt;
    std::string buf(static_cast<std::size_t>(argmax), '\0');
    size = buf.size();
    int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
    if (::sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0) return std::nullopt;
    buf.resize(size);
    return parse_procargs2(buf);
}

#else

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
