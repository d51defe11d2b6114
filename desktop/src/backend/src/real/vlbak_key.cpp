// backup.key: every archive this computer writes is sealed with it, so it is
// never overwritten: a key that cannot be used is set aside for the user, and
// a new one is stored only once it has been read back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/vlbak.hpp"
#include "base/fail.hpp"
#include "core/clean_files.hpp"
#include "os/fd.hpp"
#include "os/io.hpp"

namespace vorlo::vlbak {

namespace fs = std::filesystem;

namespace {

// The file's bytes, at most 33 (enough to tell a wrong length); the errno
// value when it cannot be read.
Result<std::string, int> read_key_file(const fs::path& path) {
    os::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return unexpected(errno);
    std::string bytes(33, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

Result<void, std::string> store_key(const fs::path& data_dir, const VlbakKey& key) {
    const fs::path path = data_dir / kKeyFile;
    const fs::path tmp = data_dir / "backup.key.tmp";
    // Made fresh, so the 0600 of the creation holds whatever was left there.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return unexpected(os_error_text(errno));
    const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
    if (auto w = clean::replace_through(tmp, path, bytes, true, 0600); !w) return unexpected(os_error_text(w.error()));
    auto back = read_key_file(path);
    if (!back) return unexpected(os_error_text(back.error()));
    if (*back != bytes) return unexpected(std::string("read back differs"));
    return {};
}

}  // namespace

KeyLoad load_key(const fs::path& data_dir, std::int64_t now, const RandomFn& random) {
    KeyLoad out;
    const fs::path path = data_dir / kKeyFile;
    auto current = read_key_file(path);
    if (current && current->size() == out.key.size()) {
        std::memcpy(out.key.data(), current->data(), out.key.size());
        return out;
    }
    // Unreadable for now, or of the wrong length, is not lost: moved aside,
    // never written over.
    if (current || current.error() != ENOENT) {
        const fs::path aside = data_dir / ("backup.key.bad-" + std::to_string(now));
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            out.error = "set aside: " + os_error_text(errno);
            if (auto r = random(out.key.data(), out.key.size()); !r) out.error = "rng: " + r.error();
            return out;
        }
    }
    if (auto r = random(out.key.data(), out.key.size()); !r) {
        out.key.fill(0);
        out.error = "rng: " + r.error();
        return out;
    }
    if (auto s = store_key(data_dir, out.key); !s) out.error = s.error();
    return out;
}

}  // namespace vorlo::vlbak
