#include "testing/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <gtest/gtest.h>

#include "os/fd.hpp"
#include "os/files.hpp"
#include "os/io.hpp"

namespace vorlo::testing {

namespace {

// Far beyond any fixture or log a test reads.
constexpr std::uint64_t kSlurpCap = 1u << 30;

}  // namespace

bool temp_left_beside(const std::filesystem::path& path) {
    const std::string prefix = "." + path.filename().string() + ".";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path(), ec)) {
        const std::string n = e.path().filename().string();
        if (n.starts_with(prefix) && n.ends_with(".tmp") && os::temp_writer(n) != 0) return true;
    }
    return false;
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0;
}

std::string slurp(const std::filesystem::path& path) {
    auto bytes = os::read_file(path, kSlurpCap);
    if (bytes) return std::move(*bytes);
    if (bytes.error().code != os::kFileMissing) ADD_FAILURE() << "slurp " << path << ": " << bytes.error().display();
    return {};
}

std::string proc_text(const std::filesystem::path& path) {
    auto bytes = os::read_file(path, kSlurpCap);
    return bytes ? std::move(*bytes) : std::string();
}

void spit(const std::filesystem::path& path, const std::string& bytes) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    // Created or truncated in place, as an editor or a tool would write it.
    auto fd = os::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) {
        ADD_FAILURE() << "spit " << path << ": " << fd.error().display();
        return;
    }
    if (auto w = os::write_all(fd->get(), bytes); !w) ADD_FAILURE() << "spit " << path << ": " << w.error().display();
}

void spit_program(const std::filesystem::path& path, const std::string& bytes) {
    spit(path, bytes);
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms(0755), ec);
}

const char* planted_name(Planted what) { return what == Planted::Fifo ? "a FIFO" : "a link to /dev/zero"; }

void plant(const std::filesystem::path& path, Planted what) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::filesystem::remove_all(path, ec);
    const bool made = what == Planted::Fifo ? ::mkfifo(path.c_str(), 0600) == 0
                                            : (std::filesystem::create_symlink("/dev/zero", path, ec), !ec);
    if (!made) {
        std::perror(path.c_str());
        std::abort();
    }
}

}  // namespace vorlo::testing
