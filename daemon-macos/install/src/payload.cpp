// The payload folder and its digest manifest.
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "base/sha256.hpp"
#include "daemon-macos/install/helpers.hpp"
#include "ipc/strict_json.hpp"
#include "os/fd.hpp"
#include "os/io.hpp"

namespace vorlo {

namespace fs = std::filesystem;

namespace {

bool is_hex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// A regular file's bytes through one handle, so that what is checked is
// what is read. With `no_link` a final symbolic link is refused.
std::optional<std::string> read_regular(const fs::path& path, bool no_link) {
    auto fd = os::open_file(path, O_RDONLY | O_NONBLOCK | (no_link ? O_NOFOLLOW : 0));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = os::read_some(fd->get(), buf, sizeof buf);
        if (!n) return std::nullopt;
        if (*n == 0) return out;
        out.append(buf, *n);
    }
}

}  // namespace

Result<Payload, Fail> Payload::load(const fs::path& dir) {
    // The payload is the caller's folder, not a system path, so it is read as
    // given (never mapped into a fixture root).
    auto text = read_regular(dir / kPayloadManifest, false);
    if (!text) return unexpected(fail_path("PAYLOAD_MANIFEST_MISSING", dir));
    const Fail invalid("PAYLOAD_MANIFEST_INVALID", kPayloadManifest);
    auto manifest = strict_json::parse(*text);
    if (!manifest || !manifest->is_object()) return unexpected(invalid);
    Payload p;
    p.dir_ = dir;
    for (const auto& [name, value] : manifest->items()) {
        if (!value.is_string()) return unexpected(invalid);
        const auto& digest = value.get_ref<const std::string&>();
        if (!is_hex64(digest)) return unexpected(invalid);
        p.files_.emplace(name, digest);
    }
    return p;
}

Result<fs::path, Fail> Payload::verified(std::string_view name) const {
    const Fail missing("HELPER_BINARY_MISSING", std::string(name));
    auto entry = files_.find(std::string(name));
    if (entry == files_.end()) return unexpected(missing);
    const fs::path path = dir_ / entry->first;
    auto bytes = read_regular(path, true);
    if (!bytes) return unexpected(missing);
    if (sha256_hex(*bytes) != entry->second) return unexpected(Fail("HELPER_BINARY_HASH_MISMATCH", std::string(name)));
    return path;
}

}  // namespace vorlo
