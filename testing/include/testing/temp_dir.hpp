#pragma once
// A fresh temporary folder for one test, removed with everything in it.
#include <filesystem>
#include <string>
#include <string_view>

namespace vorlo::testing {

class TempDir {
public:
    // The path is canonical, so fixture roots and expected paths agree. A
    // folder that cannot be made ends the test program.
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

}  // namespace vorlo::testing
