#pragma once
// Whole-file reads and writes for tests.
#include <filesystem>
#include <string>

namespace vorlo::testing {

// The file's bytes (links followed); empty when there is no file, which many
// tests assert and a wait for a log reads before the log exists. Any other
// failure (a folder, a FIFO, no permission) fails the running test.
std::string slurp(const std::filesystem::path& path);
// A file under /proc/<pid>/ as text; empty once that process has ended or was
// reaped, which a test reading another process's files must expect at any
// moment (the read then fails with ESRCH, not as a missing file).
std::string proc_text(const std::filesystem::path& path);
// Replaces the file's content with bytes (created 0666 before the umask, or
// truncated in place through a link), creating its parent folders first; a
// failure fails the running test.
void spit(const std::filesystem::path& path, const std::string& bytes);
// The same, then made executable (0755): a stand-in program, such as a
// script that prints what a macOS tool would.
void spit_program(const std::filesystem::path& path, const std::string& bytes);

// The permission bits of the entry itself (links not followed); 0 when there
// is none, so a test asserting a mode also fails on a missing file.
unsigned mode_of(const std::filesystem::path& path);

// Whether a whole-file write left a temporary file of the file `path` beside
// it (a name os::temp_leaf gives for its leaf, whatever the writer).
bool temp_left_beside(const std::filesystem::path& path);

// What a user's process can put where a file is expected, to show a reader
// refuses it at once: a FIFO (whose open or read would wait for a writer) or
// a link to /dev/zero (whose read never ends).
enum class Planted { Fifo, LinkToDevZero };
inline constexpr Planted kPlanted[] = {Planted::Fifo, Planted::LinkToDevZero};
const char* planted_name(Planted what);
// Replaces whatever is at `path` with `what`, creating its parent folders
// first; aborts the test program when it cannot.
void plant(const std::filesystem::path& path, Planted what);

}  // namespace vorlo::testing
