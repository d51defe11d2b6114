// The manifest builder: one walk per target, by own status, never following a
// link; files hashed in 64 KiB reads so none has to fit in memory.
#include "core/clean_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fail.hpp"
#include "base/lossy_utf8.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "clean_fd.hpp"
#include "ipc/record_io.hpp"
#include "os/dir_walk.hpp"
#include "os/files.hpp"

namespace vorlo {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using record_io::value_of;
using clean_detail::errno_text;
using clean_detail::Fd;

// Records what a cleanup is about to remove, with the metadata and SHA-256 digest of the content,
// and turns that record into JSON. build_manifest checks each target path and hands it to
// manifest_entries, which walks folders recursively and uses child_names to list them and
// hash_file to read regular files. The walks share one map keyed by relative path and one list of
// notes. Items that cannot be described, such as special files, become notes and the walk goes on,
// while a failed read or listing ends the whole build.
ordered_json ManifestEntry::to_value() const {
    ordered_json o = ordered_json::object();
    o["path"] = path;
    o["kind"] = value_of<ordered_json>(kind);
    o["size"] = size;
    o["sha256"] = value_of<ordered_json>(sha256);
    o["mode"] = value_of<ordered_json>(mode);
    o["uid"] = value_of<ordered_json>(uid);
    o["gid"] = value_of<ordered_json>(gid);
    o["mtime"] = value_of<ordered_json>(mtime);
    o["link_target"] = value_of<ordered_json>(link_target);
    ordered_json xs = ordered_json::array();
    for (const auto& x : xattrs) {
        ordered_json e = ordered_json::object();
        e["name"] = x.name;
        e["value_b64"] = x.value_b64;
        xs.push_back(std::move(e));
    }
    o["xattrs"] = std::move(xs);
    o["acl"] = value_of<ordered_json>(acl);
    return o;
}

ordered_json KeychainEntry::to_value() const {
    ordered_json o = ordered_json::object();
    o["service"] = service;
    o["account"] = value_of<ordered_json>(account);
    o["class"] = item_class;
    o["exported"] = exported;
    return o;
}

ordered_json CleanManifest::to_value() const {
    ordered_json o = ordered_json::object();
    o["v"] = v;
    o["id"] = id;
    o["created_at"] = created_at;
    o["platform"] = value_of<ordered_json>(platform);
    o["mode"] = value_of<ordered_json>(mode);
    ordered_json ts = ordered_json::array(), es = ordered_json::array(), ks = ordered_json::array();
    for (const auto& t : targets) ts.push_back(t.to_value());
    for (const auto& e : entries) es.push_back(e.to_value());
    for (const auto& k : keychain) ks.push_back(k.to_value());
    o["targets"] = std::move(ts);
    o["entries"] = std::move(es);
    o["keychain"] = std::move(ks);
    o["excluded"] = value_of<ordered_json>(excluded);
    return o;
}

std::string CleanManifest::to_text() const { return record_io::compact(to_value()); }

namespace clean {

namespace {

// The size is counted from the bytes hashed and not taken from lstat, so size and digest describe
// the same read even if the file changed in between. Both are set only after the last read, so a
// failure leaves the entry without them.
Result<void, CleanError> hash_file(const fs::path& path, ManifestEntry& e) {
    // Not following a link, and not waiting on a FIFO swapped in since the
    // status was read.
    auto opened = os::open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!opened) return unexpected(CleanError::io(errno_text(opened.error().err)));
    Fd fd = std::move(*opened);
    Sha256Stream hash;
    std::string buf(64 * 1024, '\0');
    std::uint64_t size = 0;
    for (;;) {
        auto n = os::read_head(fd.get(), buf.data(), buf.size());
        if (!n) return unexpected(CleanError::io(errno_text(n.error().err)));
        // A read of zero bytes is the end of the file; an empty file gets size 0 and the digest of
        // no data.
        if (*n == 0) break;
        hash.update(std::string_view(buf.data(), *n));
        size += *n;
    }
    e.size = size;
    e.sha256 = hash.final_hex();
    return {};
}

Result<std::vector<std::string>, CleanError> child_names(const fs::path& dir) {
    // If the folder was swapped for a link or a file after its status was read, the open fails and
    // the walk does not list some other place.
    auto fd = os::open_file(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) return unexpected(CleanError::io(errno_text(fd.error().err)));
    auto names = os::list_dir(fd->get());
    if (!names) return unexpected(CleanError::io(errno_text(names.error().err)));
    return std::move(*names);
}

}  // namespace

// Adds the path and, for a folder, everything below it. A folder's own entry is put in before its
// children are visited, so an empty folder is still recorded.
Result<void, CleanError> manifest_entries(const fs::path& root, const fs::path& path, ManifestEntries& entries,
                                          std::vector<std::string>& notes) {
    auto rel = relative_text(root, path);
    if (!rel) {
        notes.push_back(text::utf8_lossy(path.native()) + " · non-UTF-8 or outside root");
        return {};
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        // A path that vanished before its status was read is skipped without a note or an error.
        if (errno == ENOENT) return {};
        return unexpected(CleanError::io(errno_text()));
    }

    ManifestEntry e;
    e.path = *rel;
    e.uid = static_cast<std::uint32_t>(st.st_uid);
    e.gid = static_cast<std::uint32_t>(st.st_gid);
    // A time before 1970 leaves mtime unset, because the cast to an unsigned type would turn it
    // into a huge number.
    if (st.st_mtime >= 0) e.mtime = static_cast<std::uint64_t>(st.st_mtime);
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type bits,
    // which kind stands for. For example, 0100644 becomes 0644.
    const auto mode = static_cast<std::uint32_t>(st.st_mode & 07777);

    if (S_ISDIR(st.st_mode)) {
        e.kind = ManifestKind::Dir;
        e.mode = mode;
        // Assigning by path means that a path reached twice, through repeated or nested targets,
        // still has one entry.
        entries.insert_or_assign(*rel, std::move(e));
        auto names = VORLO_TRY(child_names(path));
        for (const auto& n : names) {
            VORLO_TRY(manifest_entries(root, path / n, entries, notes));
        }
        return {};
    }
    if (S_ISLNK(st.st_mode)) {
        // Some file systems report size 0 for a link, so 256 bytes serve as the first guess.
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256), '\0');
        for (;;) {
            ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n < 0) return unexpected(CleanError::io(errno_text()));
            // readlink cuts silently at the buffer size, so a full buffer may hold a shortened
            // target. A 10-byte link first fills its 10-byte buffer, which doubles to 20; the
            // second read returns 10, which is below 20, and is accepted.
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);  // grew since its status was read
        }
        if (!text::valid_utf8(target)) {
            notes.push_back(*rel + " · non-UTF-8 link");
            return {};
        }
        e.kind = ManifestKind::Symlink;
        e.link_target = std::move(target);
        entries.insert_or_assign(*rel, std::move(e));
        return {};
    }
    if (S_ISREG(st.st_mode)) {
        e.kind = ManifestKind::File;
        e.mode = mode;
        VORLO_TRY(hash_file(path, e));
        entries.insert_or_assign(*rel, std::move(e));
        return {};
    }
    notes.push_back(*rel + " · special file");
    return {};
}

// The targets are walked in the order given; the sorted copy without duplicates is only what the
// manifest lists.
Result<CleanManifest, CleanError> build_manifest(const fs::path& root, const std::string& id, std::uint64_t created_at,
                                                 const ScanSpec& spec, const std::vector<Target>& targets,
                                                 const std::vector<std::string>& excluded) {
    ManifestEntries entries;
    // Notes start from the plan's exclusions, so the manifest's excluded list holds both those and
    // the items the walk passed over.
    std::vector<std::string> notes = excluded;
    for (const auto& t : targets) {
        // Target paths may come from a journal read back from disk, so each is checked again
        // before it is joined to the root.
        auto abs = check_relative_path(root, t.path);
        if (!abs) return unexpected(CleanError::path(abs.error()));
        VORLO_TRY(manifest_entries(root, *abs, entries, notes));
    }
    CleanManifest m;
    m.id = id;
    m.created_at = created_at;
    m.platform = spec.platform;
    m.mode = spec.mode;
    m.targets = targets;
    std::sort(m.targets.begin(), m.targets.end());
    // unique drops only neighbouring equals, so the sort has to come first.
    m.targets.erase(std::unique(m.targets.begin(), m.targets.end()), m.targets.end());
    m.entries.reserve(entries.size());
    for (auto& [path, e] : entries) m.entries.push_back(std::move(e));
    m.excluded = std::move(notes);
    return m;
}

}  // namespace clean
}  // namespace vorlo
