#pragma once
// Whole-file reads and writes for tests.
#include <filesystem>
#include <string>

namespace vorlo::testing {

// The file's bytes; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);
// Replaces the file with bytes, creating its parent folders first.
void spit(const std::filesystem::path& path, const std::string& bytes);
// The same, then made executable (0755): a stand-in program, such as a
// script that prints what a macOS tool would.
void spit_program(const std::filesystem::path& path, const std::string& bytes);

}  // namespace vorlo::testing
