#pragma once
// The cleanup manifest: what a clean is about to remove, written once before
// the first deletion as the evidence of what it took away. Compact JSON, keys
// in declaration order.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/clean_error.hpp"
#include "core/clean_plan.hpp"

namespace vorlo {

enum class ManifestKind { File, Dir, Symlink };

namespace wire {
template <> struct Names<ManifestKind> {
    static constexpr std::string_view list[] = {"file", "dir", "symlink"};
};
}  // namespace wire

struct Xattr {
    std::string name;
    std::string value_b64;
    bool operator==(const Xattr&) const = default;
};

struct ManifestEntry {
    std::string path;  // relative to the journal's root
    ManifestKind kind = ManifestKind::File;
    std::uint64_t size = 0;             // bytes hashed; 0 for folders and links
    std::optional<std::string> sha256;  // files only
    std::optional<std::uint32_t> mode;  // st_mode & 07777; none for links
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::uint64_t> mtime;  // none before 1970
    std::optional<std::string> link_target;
    std::vector<Xattr> xattrs;  // written empty by the cleanup
    std::optional<std::string> acl;

    bool operator==(const ManifestEntry&) const = default;
    nlohmann::ordered_json to_value() const;
};

struct KeychainEntry {
    std::string service;
    std::optional<std::string> account;
    std::string item_class;  // written as "class"
    bool exported = false;

    nlohmann::ordered_json to_value() const;
};

struct CleanManifest {
    std::uint32_t v = 1;
    std::string id;
    std::uint64_t created_at = 0;
    Platform platform = Platform::Macos;
    CleanMode mode = CleanMode::Normal;
    std::vector<Target> targets;  // sorted, exact duplicates removed
    std::vector<ManifestEntry> entries;  // one per path, sorted by path
    std::vector<KeychainEntry> keychain;
    std::vector<std::string> excluded;

    nlohmann::ordered_json to_value() const;
    std::string to_text() const;  // compact
};

// Entries by relative path: a path met twice keeps the later entry.
using ManifestEntries = std::map<std::string, ManifestEntry>;

namespace clean {

// Adds the entries at and below `path` (never following a link) to `entries`;
// what cannot be represented (outside the root, names or link targets that are
// not UTF-8, special files) becomes a note instead. A path that does not exist
// adds nothing. Fails only with Io.
Result<void, CleanError> manifest_entries(const std::filesystem::path& root, const std::filesystem::path& path,
                                          ManifestEntries& entries, std::vector<std::string>& notes);

// The manifest of a planned clean: every target walked in order (a target that
// fails `check_relative_path` is a Path error), the notes after `excluded`.
Result<CleanManifest, CleanError> build_manifest(const std::filesystem::path& root, const std::string& id,
                                                 std::uint64_t created_at, const ScanSpec& spec,
                                                 const std::vector<Target>& targets,
                                                 const std::vector<std::string>& excluded);

}  // namespace clean
}  // namespace vorlo
