/*
 * Turns the callbacks of a one-pass archive read into folders, files and links below the home. For
 * each record begin, data and end run in turn: a file's bytes go straight into a staged file named
 * by its index, while the other records only join the held list. verified then walks that list in
 * archive order, making folders and renaming staged files into place, and merely collects the
 * links. finish makes those links, so it has to come after verified. The first failure ends the
 * step it occurs in, and the destructor clears what is still staged.
 */
#include "home_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>

#include "base/fail.hpp"
#include "base/text.hpp"
#include "os/dir_walk.hpp"
#include "os/files_at.hpp"
#include "os/io.hpp"

namespace vorlo {

namespace {

constexpr std::size_t kMaxLinkTarget = 4096;

// A record path in its normal pieces: repeated "/" and inner "." dropped.
std::vector<std::string> pieces_of(std::string_view path) {
    // "a//./b/" gives {"a", "b"}. A ".." would stay as a piece; restore_record runs valid_path on
    // the raw path before it uses the pieces.
    std::vector<std::string> out;
    for (auto piece : text::split(path, '/')) {
        if (!piece.empty() && piece != ".") out.emplace_back(piece);
    }
    return out;
}

// The first n pieces as one key: {"a", "b", "c"} with n = 2 gives "a/b". link_paths_ and folders_
// are filled and searched with these keys, so both sides must use the same normal form.
std::string joined(const std::vector<std::string>& comps, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back('/');
        out += comps[i];
    }
    return out;
}

// Everything but the last piece: "a/b/c" gives "a/b", and a record directly in the home gives an
// empty path.
std::filesystem::path parent_of(const std::vector<std::string>& comps) {
    std::filesystem::path p;
    for (std::size_t i = 0; i + 1 < comps.size(); ++i) p /= comps[i];
    return p;
}

// Reads errno at once, so it must be called before anything else that may change it.
std::string errno_text() { return os_error_text(errno); }

// A record's permission bits, or `unset` for a record that carries none.
mode_t bits_of(std::uint32_t mode, mode_t unset) { return mode == 0 ? unset : static_cast<mode_t>(mode & 07777); }

}  // namespace

HomeWriter::HomeWriter(os::Fd home, std::function<void()> on_verified)
    : home_(std::move(home)), on_verified_(std::move(on_verified)) {}

HomeWriter::~HomeWriter() { discard(); }

// Files are placed in staging order, so those left are numbered placed_ up to staged_ - 1: with 5
// staged and 2 placed, "2", "3" and "4" are unlinked. The folder must be empty before AT_REMOVEDIR
// can remove it. A second call finds no valid stage_ and does nothing.
void HomeWriter::discard() {
    file_.reset();
    if (!stage_.valid()) return;
    for (std::size_t i = placed_; i < staged_; ++i) (void)::unlinkat(stage_.get(), std::to_string(i).c_str(), 0);
    stage_.reset();
    (void)::unlinkat(home_.get(), stage_name_.c_str(), AT_REMOVEDIR);
}

Result<void, std::string> HomeWriter::verified(const VlbakCounts&) {
    if (on_verified_) on_verified_();
    // The first failure stops the loop; records already restored stay, and the remaining staged
    // files are left to the destructor.
    for (const auto& h : held_) {
        VORLO_TRY_VOID(restore_record(h));
    }
    discard();
    return {};
}

Result<void, std::string> HomeWriter::fail(const std::string& path, const std::string& error) {
    failed_ = true;
    return unexpected(path + ": " + error);
}

// The entry is kept because data and end are not told which record they belong to.
Result<void, std::string> HomeWriter::begin(const VlbakEntry& entry) {
    entry_ = entry;
    if (entry.kind == VlbakKind::File) return stage_file(entry);
    held_.push_back(Held{pieces_of(entry.path), entry.path, entry.mode, entry.kind});
    return {};
}

Result<void, std::string> HomeWriter::data(std::string_view piece) {
    switch (entry_.kind) {
        case VlbakKind::File:
            if (auto w = os::write_all(file_.get(), piece); !w) return fail(entry_.path, os_error_text(w.error().err));
            return {};
        case VlbakKind::Symlink: {
            // Past the limit the link fails when its turn comes.
            std::string& target = held_.back().target;
            // Keeps one byte past the limit as a mark that the target is too long. With 4000 bytes
            // held and a piece of 200, 97 are taken; restore_record then sees 4097 and fails with
            // ENAMETOOLONG.
            if (target.size() <= kMaxLinkTarget) target.append(piece.substr(0, kMaxLinkTarget + 1 - target.size()));
            return {};
        }
        case VlbakKind::Dir: return {};  // a folder's data means nothing
    }
    return {};
}

// Closed by hand because close can report a write error that a destructor would lose; release
// gives the descriptor up first, so it is not closed twice.
Result<void, std::string> HomeWriter::end() {
    if (entry_.kind == VlbakKind::File && ::close(file_.release()) != 0) return fail(entry_.path, errno_text());
    return {};
}

Result<void, std::string> HomeWriter::restore_record(const Held& h) {
    if (!vlbak::valid_path(h.path)) return fail(h.path, "bad path " + h.path);
    // Tests only the folders above the record: for "a/b/c" these are "a" and "a/b".
    for (std::size_t n = 1; n < h.comps.size(); ++n) {
        if (link_paths_.contains(joined(h.comps, n))) return fail(h.path, "below a link");
    }
    if (h.kind == VlbakKind::Symlink) {
        // The same rule for the other order: after a file "a/b", the set holds "a", so a later
        // link "a" is refused.
        if (folders_.contains(joined(h.comps, h.comps.size()))) return fail(h.path, "records below a link");
        if (h.target.size() > kMaxLinkTarget) return fail(h.path, os_error_text(ENAMETOOLONG));
        link_paths_.insert(joined(h.comps, h.comps.size()));
        // The pointer goes into held_, which must not grow or be cleared between here and finish.
        links_.push_back(&h);
        return {};
    }
    for (std::size_t n = 1; n < h.comps.size(); ++n) folders_.insert(joined(h.comps, n));
    if (h.kind == VlbakKind::Dir) {
        folders_.insert(joined(h.comps, h.comps.size()));
        return make_dir(h);
    }
    VORLO_TRY_VOID(place_file(h));
    ++files_;
    return {};
}

// The staging folder is made with the first file record, so an archive without files creates none.
// The record is held only once its staged file exists, which keeps the file numbers in held_ in
// rising order.
Result<void, std::string> HomeWriter::stage_file(const VlbakEntry& entry) {
    if (!stage_.valid()) {
        // A name of its own, so that a folder left by another restore is
        // never written into or removed.
        for (int n = 0;; ++n) {
            std::string name = std::string(kStagePrefix) + std::to_string(::getpid()) + "-" + std::to_string(n);
            if (::mkdirat(home_.get(), name.c_str(), 0700) == 0) {
                stage_name_ = std::move(name);
                break;
            }
            // Only a taken name is tried again, with numbers 0 to 99; another error, or the
            // hundredth taken name, fails the record.
            if (errno != EEXIST || n == 99) return fail(entry.path, errno_text());
        }
        auto dir = os::open_dir_below(home_.get(), stage_name_);
        // discard does nothing without a valid stage_, so the new folder has to be removed here.
        if (!dir) {
            (void)::unlinkat(home_.get(), stage_name_.c_str(), AT_REMOVEDIR);
            return fail(entry.path, os_error_text(dir.error().err));
        }
        stage_ = std::move(*dir);
    }
    const mode_t bits = bits_of(entry.mode, 0600);
    auto created = os::create_file_at(stage_.get(), std::to_string(staged_), bits);
    if (!created) return fail(entry.path, os_error_text(created.error().err));
    file_ = std::move(*created);
    held_.push_back(Held{pieces_of(entry.path), entry.path, entry.mode, VlbakKind::File, staged_});
    ++staged_;
    return {};
}

Result<void, std::string> HomeWriter::place_file(const Held& file) {
    auto parent = os::open_dir_below(home_.get(), parent_of(file.comps), true);
    if (!parent) return fail(file.path, os_error_text(parent.error().err));
    const char* leaf = file.comps.back().c_str();
    const std::string name = std::to_string(file.staged);
    // One rename puts the new file where the old one was, so at every moment
    // one of them is there, whenever the restore is stopped. A link in the
    // way is replaced, never followed; a folder in the way fails.
    if (::renameat(stage_.get(), name.c_str(), parent->get(), leaf) != 0) {
        // A folder of the home on another file system: the bytes copied.
        if (errno != EXDEV) return fail(file.path, errno_text());
        VORLO_TRY_VOID(copy_staged(name, *parent, file));
        (void)::unlinkat(stage_.get(), name.c_str(), 0);
    }
    // Moves on only after the file has arrived, so a file that failed still counts as staged for
    // discard.
    placed_ = file.staged + 1;
    return {};
}

Result<void, std::string> HomeWriter::copy_staged(const std::string& name, const os::Fd& parent, const Held& file) {
    auto source = os::open_file_at(stage_.get(), name);
    if (!source) return fail(file.path, os_error_text(source.error().err));
    const mode_t bits = bits_of(file.mode, 0600);
    // Copied beside the file under a name of its own, then renamed over it.
    const std::string tmp = std::string(kStagePrefix) + "tmp-" + std::to_string(::getpid()) + "-" + name;
    (void)::unlinkat(parent.get(), tmp.c_str(), 0);
    auto created = os::create_file_at(parent.get(), tmp, bits);
    if (!created) return fail(file.path, os_error_text(created.error().err));
    auto copied = os::copy_to_end(source->get(), created->get());
    // Closed whether or not the copy worked, and before the rename, so a late write error keeps
    // the old file in place.
    const bool closed = ::close(created->release()) == 0;
    if (!copied || !closed || ::renameat(parent.get(), tmp.c_str(), parent.get(), file.comps.back().c_str()) != 0) {
        // A failed copy brings its own error, since the close after it may have changed errno.
        // Otherwise errno is from the close or the rename, whichever failed.
        const int e = !copied ? copied.error().err : errno;
        (void)::unlinkat(parent.get(), tmp.c_str(), 0);
        return fail(file.path, os_error_text(e));
    }
    return {};
}

void HomeWriter::remove_stale_stages(int home) {
    auto names = os::list_dir(home);
    if (!names) return;
    for (const auto& n : *names) {
        if (!n.starts_with(kStagePrefix)) continue;
        // ".vorlo-restore-<pid>-<n>": a restore still running keeps its own.
        const std::string rest = n.substr(kStagePrefix.size());
        const auto dash = rest.find('-');
        if (dash == std::string::npos || dash == 0) continue;
        auto pid = text::parse_unsigned(rest.substr(0, dash), INT32_MAX);
        // Both parts must be numbers, so the "tmp-<pid>-<n>" names of copy_staged are passed over.
        if (!pid || !text::parse_unsigned(rest.substr(dash + 1), INT32_MAX)) continue;
        const auto p = static_cast<pid_t>(*pid);
        // Signal 0 only asks whether the process exists; EPERM means it does but belongs to
        // someone else. A pid since reused therefore keeps its folder.
        if (p == ::getpid() || ::kill(p, 0) == 0 || errno == EPERM) continue;
        struct stat st {};
        if (::fstatat(home, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            (void)os::remove_tree_at(home, n);
    }
}

Result<void, std::string> HomeWriter::make_dir(const Held& dir) {
    auto parent = os::open_dir_below(home_.get(), parent_of(dir.comps), true);
    if (!parent) return fail(dir.path, os_error_text(parent.error().err));
    const char* leaf = dir.comps.back().c_str();
    struct stat st {};
    // A file or link in the way is removed, while an existing folder is kept with its contents.
    if (::fstatat(parent->get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
        ::unlinkat(parent->get(), leaf, 0) != 0)
        return fail(dir.path, errno_text());
    if (::mkdirat(parent->get(), leaf, 0777) != 0 && errno != EEXIST) return fail(dir.path, errno_text());
    auto opened = os::open_dir_below(parent->get(), leaf);
    if (!opened) return fail(dir.path, os_error_text(opened.error().err));
    const mode_t bits = bits_of(dir.mode, 0700);
    // mkdirat's mode is cut by the umask and has no effect on an existing folder, so the record's
    // bits are set here.
    if (::fchmod(opened->get(), bits) != 0) return fail(dir.path, errno_text());
    return {};
}

// The unlink removes a file or link but not a folder; its result is ignored because symlinkat then
// fails with EEXIST and reports that.
Result<void, std::string> HomeWriter::make_link(const Held& link) {
    auto parent = os::open_dir_below(home_.get(), parent_of(link.comps), true);
    if (!parent) return fail(link.path, os_error_text(parent.error().err));
    const char* leaf = link.comps.back().c_str();
    (void)::unlinkat(parent->get(), leaf, 0);
    if (::symlinkat(link.target.c_str(), parent->get(), leaf) != 0) return fail(link.path, errno_text());
    return {};
}

Result<void, std::string> HomeWriter::finish() {
    for (const Held* link : links_) {
        VORLO_TRY_VOID(make_link(*link));
    }
    return {};
}

}  // namespace vorlo
