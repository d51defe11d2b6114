#include "daemon-macos/core/file_log.hpp"

#include <system_error>

#include "exit/date.hpp"

namespace vorlo {

namespace fs = std::filesystem;

std::shared_ptr<FileLog> FileLog::create(fs::path path, std::shared_ptr<const clock::Clock> clock) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
    }
    auto opened = os::open_private_append(path);
    return std::shared_ptr<FileLog>(
        new FileLog(os::LogFile(std::move(path), kRotateAt, opened ? std::move(*opened) : os::Fd()), std::move(clock)));
}

void FileLog::line(std::string_view text) {
    const auto now = static_cast<std::int64_t>(clock_->now());
    std::string out = date::rfc3339_local(now);
    out += ' ';
    // Callers cut the values a client chose; this bounds what any one line
    // can take of the log's two megabytes should one slip through.
    out += rpc::log_value(text, kLongestLine);
    out += '\n';
    std::lock_guard<std::mutex> g(lock_);
    file_.append(out);
}

}  // namespace vorlo
