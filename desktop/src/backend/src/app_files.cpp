#include "app_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "os/fd.hpp"
#include "os/io.hpp"

namespace vorlo::app_files {

std::optional<std::string> read_small(const std::filesystem::path& path, std::size_t cap) {
    // Non-blocking, so a pipe put in the file's place cannot stall start-up.
    auto fd = os::open_file(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes(cap + 1, '\0');
    auto n = os::read_exact(fd->get(), bytes.data(), bytes.size());
    if (!n || *n > cap) return std::nullopt;
    bytes.resize(*n);
    return bytes;
}

bool write_whole(const std::filesystem::path& path, std::string_view bytes) {
    auto fd = os::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return fd && os::write_all(fd->get(), bytes);
}

}  // namespace vorlo::app_files
