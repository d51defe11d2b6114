#include "testing/files.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vorlo::testing {

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::filesystem::path& path, const std::string& bytes) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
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
