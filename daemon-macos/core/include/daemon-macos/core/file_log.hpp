#pragma once
// The daemon log "vasteld.log": one line per event, "{local time} {text}",
// appended to a root-only file that moves to ".1" once it passes 1 MiB.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "daemon-macos/network/clock.hpp"
#include "daemon-macos/rpc/services.hpp"
#include "os/log_file.hpp"

namespace vorlo {

class FileLog final : public Log {
public:
    // Past this size the file is moved aside and a new one started.
    static constexpr std::uint64_t kRotateAt = 1u << 20;
    // A longer line is cut (rpc::log_value's mark shows its length).
    static constexpr std::size_t kLongestLine = 4096;

    // Never fails: a file that cannot be opened now is tried again by every
    // line, so logging resumes once it can.
    static std::shared_ptr<FileLog> create(std::filesystem::path path, std::shared_ptr<const clock::Clock> clock);

    // Appends one whole line; never fails toward the caller.
    void line(std::string_view text) override;

    const std::filesystem::path& path() const { return file_.path(); }

private:
    FileLog(os::LogFile file, std::shared_ptr<const clock::Clock> clock)
        : file_(std::move(file)), clock_(std::move(clock)) {}

    os::LogFile file_;
    std::shared_ptr<const clock::Clock> clock_;
    std::mutex lock_;
};

}  // namespace vorlo
