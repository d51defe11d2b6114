#pragma once
// Per-fix backups: before the app removes or rewrites one of the user's files
// it copies it into a dated folder of its own below the home, with a
// MANIFEST.txt of what was copied and a SHA256SUMS.txt a standard checksum
// tool verifies. The app never reads these folders back; they are the user's.
//
// Copy, record, then change: each copy is named in both files (rewritten
// whole, atomically) before the call that made it returns, so the caller
// changes the original only once the folder says where its copy is. Until
// the session finishes, MANIFEST.txt carries the comment line "# not
// finished" after its header; finish writes it without. A folder without
// MANIFEST.txt therefore never holds the only copy of anything, and is
// removed as debris; in one still marked, whatever the manifest does not name
// is removed. A live session holds a lock on its folder, so no sweep of
// another operation touches it.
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
    // copied before it stays. Then records (record()): success means every
    // copy is named on disk; a record that fails fails the copy.
    Result<void, BackupError> copy_path(const std::filesystem::path& path, std::string_view operation,
                                        std::uint64_t& budget);
    // One regular file (a link is followed): anything else is Gone, over
    // 8 MiB TooLarge. A destination already written is only listed again.
    // Recorded as copy_path is.
    Result<void, BackupError> copy_file(const std::filesystem::path& path, std::string_view operation);

    // Writes SHA256SUMS.txt, then MANIFEST.txt marked not finished, for what
    // was listed so far (nothing when nothing was listed since the last
    // record). For a change listed without a copy (backup::manifest_line)
    // before it is made.
    Result<void, BackupError> record();

    // Writes both files for the last time, MANIFEST.txt without the mark, and
    // answers the folder; a session that listed nothing removes its folder
    // and answers none. When that fails the folder is tidied as a sweep would
    // (removed when nothing was ever recorded) and the error answered.
    Result<std::optional<std::filesystem::path>, BackupError> finish() &&;
    // Removes the folder with everything in it: for a caller that changed
    // nothing its copies protect.
    void discard() &&;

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
    Result<void, BackupError> copy_tree(const std::filesystem::path& path, std::string_view operation,
                                        std::uint64_t& budget);
    Result<void, BackupError> copy_one(const std::filesystem::path& path, std::string_view operation);
    // The copy's own result, recorded whatever it was: copies made before a
    // failure are named too. A failed record replaces a success.
    Result<void, BackupError> recorded(Result<void, BackupError> copied);
    // SHA256SUMS.txt, then MANIFEST.txt, from everything listed.
    Result<void, BackupError> write_records(bool finished);

    // Every copy goes through these handles, never the path: a folder on the
    // way swapped for a link after the session began leads nowhere.
    std::filesystem::path dir_;
    os::Fd base_;
    os::Fd folder_;
    std::vector<std::string> lines_;
    std::vector<std::string> sums_;
    std::set<std::filesystem::path> copied_;
    std::size_t recorded_lines_ = 0;  // lines_ named by MANIFEST.txt on disk
    std::size_t recorded_sums_ = 0;   // sums_ in SHA256SUMS.txt on disk
};

namespace backup {

inline constexpr std::string_view kBackupsDir = "Library/Application Support/Brenmoor/backups";
inline constexpr std::uint64_t kFileCap = 8'388'608;         // bytes of one copied file
inline constexpr std::uint64_t kPathBudget = 67'108'864;     // bytes below one copied path

// The home's backups folder, each folder from the home down opened (with
// `create`, made) without following a link.
Result<os::Fd, BackupError> open_backups(const std::filesystem::path& home, bool create);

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
// octal digits or "-" | the local time in RFC 3339. `stored` and the paths
// in `operation` are the raw bytes of the names (manifest_text).
void manifest_line(BackupSession& backup, const std::filesystem::path& path, std::string_view stored,
                   std::string_view operation, std::optional<std::uint32_t> mode);

// The five fields of a MANIFEST.txt line, as bytes.
struct ManifestFields {
    std::string source;
    std::string stored;
    std::string operation;
    std::string mode;
    std::string time;
    bool operator==(const ManifestFields&) const = default;
};

// Paths are written as their raw bytes, as GNU sha256sum writes a name: a
// line whose fields hold a backslash, a line feed or a carriage return (or,
// in MANIFEST.txt, a "|") starts with a backslash, and in its fields these
// are written "\\", "\n", "\r" (and "\|"); every other line is written as
// it is. So any name reads back in one pass, and sha256sum -c finds every
// copy under its own name.
//
// One MANIFEST.txt line, without its line feed.
std::string manifest_text(const ManifestFields& fields);
// The fields of a line manifest_text wrote, or of an unescaped line of
// exactly five fields; none for anything else.
std::optional<ManifestFields> read_manifest_line(std::string_view line);
// One SHA256SUMS.txt line for the copy `stored` (its path from the backup
// folder), without its line feed.
std::string sums_text(std::string_view hex_digest, std::string_view stored);
// The path a SHA256SUMS.txt line names (text or binary mode); none when the
// line is not one.
std::optional<std::string> read_sums_path(std::string_view line);

// The folder's entries as paths, in byte order of their names; entries that
// cannot be read are skipped. The errno value when it cannot be listed.
Result<std::vector<std::filesystem::path>, int> list_dir_sorted(const std::filesystem::path& dir);

inline constexpr std::string_view kManifestFile = "MANIFEST.txt";
inline constexpr std::string_view kSumsFile = "SHA256SUMS.txt";
// The comment line after the header of a MANIFEST.txt whose session has not
// finished. A reader that skips "#" lines reads the rest as ever.
inline constexpr std::string_view kUnfinishedLine = "# not finished";

// Removes a backup folder that was never finished (no MANIFEST.txt, or one
// still marked) and whose session is not running: one directly in the home's
// backups folder and no link, found and removed through handles from the
// home down, else it is left alone. For a folder whose copies are all of
// files still in place (the normal clean deletes only after its backup
// finished). Whether it is gone now.
bool remove_unfinished(const std::filesystem::path& home, const std::filesystem::path& dir);

// What interrupted or failed sessions left in the home's backups folder, for
// the start of an operation that makes backups: each folder named as a
// session is, not a link and not locked by a running session, is removed
// when it has no MANIFEST.txt; one still marked not finished loses every
// entry its MANIFEST.txt does not name (copies under way, temporary files)
// and every SHA256SUMS.txt line of those, and keeps the mark; one with a
// line that cannot be read is left as it is. A folder is removed only while
// this sweep holds its lock and its name still leads to it. Folders from
// the home down are opened without following a link; failures are skipped.
void sweep(const std::filesystem::path& home);

// The tidy of one folder: `name` in the open backups folder `base`, opened
// as `folder` (whose lock the caller holds). Whether the folder is still
// there.
bool tidy_folder(int base, const std::string& name, int folder);
// Whether `name` in the open folder `base` is still the open folder
// `folder` (not a link, not removed, not another made in its place).
bool names_folder(int base, const std::string& name, int folder);
// Replaces the file (mode 0600) through a fresh private temporary file beside
// it, flushed to stable storage (os::write_file_atomic).
Result<void, BackupError> write_file(const std::filesystem::path& path, std::string_view bytes);

// Local time as RFC 3339 with the offset; fractional seconds only when not
// zero, as 3, 6 or 9 digits.
std::string local_time_text(std::int64_t unix_seconds, std::uint32_t nanos);

}  // namespace backup
}  // namespace vorlo
