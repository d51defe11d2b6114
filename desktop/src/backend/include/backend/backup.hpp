#pragma once
// Per-fix backups: before the app removes or rewrites one of the user's files
// it copies it into a dated folder of its own below the home, with a
// MANIFEST.txt of what was copied and a SHA256SUMS.txt a standard checksum
// tool verifies. The app never reads these folders back; they are the user's.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "os/fd.hpp"

namespace vorlo {

struct BackupError {
    enum class Kind { NotWhitelisted, Gone, ChangedSinceScan, TooLarge, Io };
    Kind kind = Kind::Io;
    std::string text;  // the path for the first four kinds, the message for Io

    // The message of an operating-system failure: its text, a blank and its
    // kind's name in parentheses.
    static BackupError io(int err);
    static BackupError of(Kind kind, const std::filesystem::path& path);

    // "not whitelisted: …", "gone: …", "changed since scan: …", "too large: …",
    // "io: …".
    std::string display() const;
    bool operator==(const BackupError&) const = default;
};

class BackupSession {
public:
    const std::filesystem::path& dir() const { return dir_; }
    const std::vector<std::string>& lines() const { return lines_; }
    const std::vector<std::string>& sums() const { return sums_; }

    // Copies the path, a folder with everything below it, never following a
    // link. Each file's size is taken from `budget` before it is copied, so a
    // failed copy still uses its share. A socket, FIFO or device met on the
    // way is listed as not copied. The first failure ends the copy; what was
    // copied before it stays.
    Result<void, BackupError> copy_path(const std::filesystem::path& path, std::string_view operation,
                                        std::uint64_t& budget);
    // One regular file (a link is followed): anything else is Gone, over
    // 8 MiB TooLarge. A destination already written is only listed again.
    Result<void, BackupError> copy_file(const std::filesystem::path& path, std::string_view operation);

    // Writes MANIFEST.txt and SHA256SUMS.txt and answers the folder; a
    // session that listed nothing removes its folder and answers none, and so
    // does one whose MANIFEST.txt cannot be written while it holds no copy
    // (its lines then only in the error). A session dropped without finish
    // leaves its copies without the two files.
    Result<std::optional<std::filesystem::path>, BackupError> finish() &&;

    // The folder's session: `dir` its path, `base` the open backups folder
    // and `folder` the open session folder inside it, named `dir`'s last
    // component. backup::create_session makes the folder first.
    BackupSession(std::filesystem::path dir, os::Fd base, os::Fd folder)
        : dir_(std::move(dir)), base_(std::move(base)), folder_(std::move(folder)) {}
    // One MANIFEST.txt line as backup::manifest_line formats it.
    void add_line(std::string line) { lines_.push_back(std::move(line)); }

private:
    // The open folder below this session's folder where `stored` goes, made
    // as needed without following a link.
    Result<os::Fd, BackupError> parent_of(const std::filesystem::path& stored) const;
    void remove_folder();

    // Every copy goes through these handles, never the path: a folder on the
    // way swapped for a link after the session began leads nowhere.
    std::filesystem::path dir_;
    os::Fd base_;
    os::Fd folder_;
    std::vector<std::string> lines_;
    std::vector<std::string> sums_;
    std::set<std::filesystem::path> copied_;
};

namespace backup {

inline constexpr std::string_view kBackupsDir = "Library/Application Support/Brenmoor/backups";
inline constexpr std::uint64_t kFileCap = 8'388'608;         // bytes of one copied file
inline constexpr std::uint64_t kPathBudget = 67'108'864;     // bytes below one copied path

// A new folder below the home's backups folder named by the local time
// (%Y%m%d-%H%M%S, then "-2", "-3", … when taken), mode 0700. Every folder
// from the home down is opened (and made, 0777 before the umask) without
// following a link, so a link swapped in anywhere below the home fails the
// session instead of leading it out.
Result<BackupSession, BackupError> create_session(const std::filesystem::path& home);

// The folder create_session would make now, not made: for a caller that
// records the name before the folder exists (and then gives it to
// create_session_at).
Result<std::filesystem::path, BackupError> free_session_dir(const std::filesystem::path& home);
// The session of exactly that folder (a path free_session_dir answered);
// Io with EEXIST's text when it was taken meanwhile.
Result<BackupSession, BackupError> create_session_at(const std::filesystem::path& home,
                                                     const std::filesystem::path& dir);

// "files" followed by the path's components, the root and "." dropped and
// ".." written "__parent__", so a copy never leaves the backup folder.
std::filesystem::path stored_path(const std::filesystem::path& path);

// Appends one MANIFEST.txt line: source | stored | operation | mode as four
// octal digits or "-" | the local time in RFC 3339.
void manifest_line(BackupSession& backup, const std::filesystem::path& path, std::string_view stored,
                   std::string_view operation, std::optional<std::uint32_t> mode);

// The folder's entries as paths, in byte order of their names; entries that
// cannot be read are skipped. The errno value when it cannot be listed.
Result<std::vector<std::filesystem::path>, int> list_dir_sorted(const std::filesystem::path& dir);

// Removes a backup folder that was never finished (no MANIFEST.txt): one
// directly in the home's backups folder and no link, found and removed
// through handles from the home down, else it is left alone. Whether it is
// gone now.
bool remove_unfinished(const std::filesystem::path& home, const std::filesystem::path& dir);
// Replaces the file (mode 0600) through a fresh private temporary file beside
// it, flushed to stable storage (os::write_file_atomic).
Result<void, BackupError> write_file(const std::filesystem::path& path, std::string_view bytes);

// Local time as RFC 3339 with the offset; fractional seconds only when not
// zero, as 3, 6 or 9 digits.
std::string local_time_text(std::int64_t unix_seconds, std::uint32_t nanos);

}  // namespace backup
}  // namespace vorlo
