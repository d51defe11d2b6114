#include "os/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "os/io.hpp"

namespace vorlo::os {

Result<Fd, Fail> open_private_append(const std::filesystem::path& path) {
    VORLO_TRY(Fd file, open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600));
    if (::fchmod(file.get(), 0600) != 0) return unexpected(last_error("fchmod"));
    return file;
}

LogFile::LogFile(std::filesystem::path path, std::uint64_t rotate_at, Fd file)
    : path_(std::move(path)), rotate_at_(rotate_at), file_(std::move(file)) {}

void LogFile::append(std::string_view bytes) {
    if (!file_) {
        auto opened = open_private_append(path_);
        if (!opened) return;
        file_ = std::move(*opened);
    }
    (void)write_all(file_.get(), bytes);

    struct stat st {};
    if (::fstat(file_.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= rotate_at_) return;
    std::filesystem::path old = path_;
    old += ".1";
    (void)std::rename(path_.c_str(), old.c_str());
    auto fresh = open_private_append(path_);
    file_ = fresh ? std::move(*fresh) : Fd();
}

}  // namespace vorlo::os
