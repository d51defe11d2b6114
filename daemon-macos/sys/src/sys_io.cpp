#include "sys_io.hpp"

#include <fcntl.h>

#include "os/fd.hpp"
#include "os/io.hpp"

namespace vorlo::sys_detail {

Result<std::string, os::Error> read_whole(const std::filesystem::path& path) {
    auto fd = os::open_file(path, O_RDONLY);
    if (!fd) return unexpected(fd.error());
    std::string out;
    if (auto r = os::read_to_end(fd->get(), out); !r) return unexpected(r.error());
    return out;
}

Result<void, os::Error> write_whole(const std::filesystem::path& path, std::string_view bytes) {
    auto fd = os::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) return unexpected(fd.error());
    return os::write_all(fd->get(), bytes);
}

}  // namespace vorlo::sys_detail
