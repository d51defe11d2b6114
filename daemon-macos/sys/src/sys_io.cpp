/*
 * Reads a whole file into memory, or truncates one and rewrites it. A failed open or read returns
 * its Fail at once, and a write's result goes straight to the caller.
 */
#include "sys_io.hpp"

#include <fcntl.h>

#include "base/fail.hpp"
#include "os/fd.hpp"
#include "os/io.hpp"

namespace vorlo::sys_detail {

Result<std::string, Fail> read_whole(const std::filesystem::path& path) {
    auto fd = VORLO_TRY(os::open_file(path, O_RDONLY));
    std::string out;
    VORLO_TRY(os::read_to_end(fd.get(), out));
    return out;
}

Result<void, Fail> write_whole(const std::filesystem::path& path, std::string_view bytes) {
    auto fd = VORLO_TRY(os::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    return os::write_all(fd.get(), bytes);
}

}  // namespace vorlo::sys_detail
