#pragma once
// Small file-tree builders for the cleanup tests.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vorlo::clean_test {

inline void write_file(const std::filesystem::path& p, const std::string& content = "x") {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool exists_own(const std::filesystem::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace vorlo::clean_test
