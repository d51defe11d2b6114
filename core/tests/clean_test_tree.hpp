#pragma once
// What the cleanup tests ask of a path beyond the shared file helpers.
#include <sys/stat.h>

#include <filesystem>

namespace vorlo::clean_test {

// Whether anything is there, a dangling link included.
inline bool exists_own(const std::filesystem::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace vorlo::clean_test
