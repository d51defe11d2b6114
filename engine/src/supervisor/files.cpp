#include "supervisor/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace vorlo::supervisor {

Result<os::Fd, os::Error> open_private_append(const std::filesystem::path& path) {
    auto file = os::open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!file) return unexpected(file.error());
    if (fchmod(file->get(), 0600) != 0) return unexpected(os::Error::last("fchmod"));
    return file;
}

Fail io_err(int errno_value) { return Fail("ENGINE_IO", std::string(os::error_kind_text(errno_value))); }

}  // namespace vorlo::supervisor
