#include "daemon-macos/core/file_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "exit/date.hpp"
#include "os/io.hpp"

namespace vorlo {

namespace fs = std::filesystem;

std::shared_ptr<FileLog> FileLog::open(fs::path path, std::shared_ptr<const clock::Clock> clock) {
    std::shared_ptr<FileLog> log(new FileLog(std::move(path), std::move(clock)));
    if (log->path_.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(log->path_.parent_path(), ec);
    }
    if (auto f = supervisor::open_private_append(log->path_)) log->file_ = std::move(*f);
    return log;
}

void FileLog::line(std::string_view text) {
    std::lock_guard<std::mutex> g(lock_);
    if (!file_) {
        auto f = supervisor::open_private_append(path_);
        if (!f) return;
        file_ = std::move(*f);
    }
    const auto now = static_cast<std::int64_t>(clock_->now());
    std::string out = date::rfc3339_local(now);
    out += ' ';
    out += text;
    out += '\n';
    (void)os::write_all(file_.get(), out);

    struct stat st {};
    if (::fstat(file_.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kRotateAt) {
        fs::path old = path_;
        old += ".1";
        (void)std::rename(path_.c_str(), old.c_str());
        auto fresh = supervisor::open_private_append(path_);
        file_ = fresh ? std::move(*fresh) : os::Fd();
    }
}

}  // namespace vorlo
