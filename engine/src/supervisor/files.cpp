#include "supervisor/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "base/fail.hpp"

namespace vorlo::supervisor {

Result<os::Fd, os::Error> open_private_append(const std::filesystem::path& path) {
    auto file = VORLO_TRY(os::open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600));
    if (fchmod(file.get(), 0600) != 0) return unexpected(os::Error::last("fchmod"));
    return file;
}

Fail io_err(int errno_value) { return Fail("ENGINE_IO", std::string(os::error_kind_text(errno_value))); }

}  // namespace vorlo::supervisor
