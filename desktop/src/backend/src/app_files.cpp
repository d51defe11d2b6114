#include "app_files.hpp"

#include <fcntl.h>

#include "os/fd.hpp"
#include "os/files.hpp"
#include "os/io.hpp"

namespace vorlo::app_files {

std::optional<std::string> read_small(const std::filesystem::path& path, std::size_t cap) {
    // A pipe put in the file's place cannot stall start-up.
    auto bytes = os::read_file(path, cap);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

bool write_whole(const std::filesystem::path& path, std::string_view bytes) {
    auto fd = os::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return fd && os::write_all(fd->get(), bytes);
}

}  // namespace vorlo::app_files
