// The release package fetched ahead into the updates folder: written as
// ".part", checked against the signed size and digest, then renamed; older
// packages and leftovers go once a new one is complete.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include "backend/http_get.hpp"
#include "backend/real_backend.hpp"
#include "backend/update.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"
#include "os/files.hpp"
#include "os/io.hpp"
#include "texts/translate.hpp"
#include "os/dir_walk.hpp"

namespace vorlo::update {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kTotalTimeout = std::chrono::seconds(600);
constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(20);
constexpr long kBlock = 262'144;

// One download at a time: the worker and "update.apply" would otherwise
// write the same ".part".
std::mutex g_download_mutex;


// Both overloads go through the same errno text, so a filesystem error and a raw errno read alike
// after prefixes such as "WRITE:" or "FILE:".
std::string kind_of(const std::error_code& ec) { return std::string(os::error_kind_text(ec.value())); }
std::string kind_of(int err) { return std::string(os::error_kind_text(err)); }

// The lookup in cached_artifact and the write in download both take the name from here; if they
// differed, a finished package would never be found again. Version "1.2.0" gives
// "Vorlo-1.2.0.pkg".
fs::path package_path(const fs::path& dir, const std::string& version) {
    return dir / ("Vorlo-" + version + ".pkg");
}

// The error_code overload does not throw, and a file that is already gone counts as no error.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// The https body into `part`; nothing on success.
std::optional<std::string> fetch_https(const std::string& url, const fs::path& part, std::uint64_t size,
                                       const DownloadProgress& progress, const DownloadOptions& options) {
    const http::HttpOptions http{.user_agent = options.user_agent,
                                 .total_timeout = kTotalTimeout,
                                 .connect_timeout = kConnectTimeout,
                                 .ca_file = options.ca_file,
                                 .block_size = kBlock,
                                 .https_only = true,  // no redirect elsewhere either
                                 .stop = options.stop};
    // Declared outside the sink because on_head opens it, on_block writes to it and the code after
    // the stream closes it.
    os::Fd out;
    std::uint64_t total = 0;
    const http::HttpSink sink{
        // The file exists from the head on, also for an empty body.
        .on_head = [&]() -> std::optional<std::string> {
            // O_TRUNC makes a ".part" left by an earlier attempt start over instead of keeping old
            // bytes past the new end.
            auto fd = os::open_file(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (!fd) return "WRITE:" + kind_of(fd.error().err);
            out = std::move(*fd);
            return std::nullopt;
        },
        .on_block = [&](std::string_view block) -> std::optional<std::string> {
            // Counted before the write, so bytes beyond the signed size never reach the disk. With
            // a size of 1000 and two blocks of 600, the second brings the total to 1200 and is
            // refused unwritten. A body that is too short passes here and is caught by the length
            // check in download.
            total += block.size();
            if (total > size) return "TOO_LARGE";
            if (auto w = os::write_all(out.get(), block); !w) return "WRITE:" + kind_of(w.error().err);
            progress(total, size);
            return std::nullopt;
        }};
    auto failed = http::http_stream(url, http, sink);
    // Closed before the file is removed here or read back by download.
    out.reset();
    if (failed == "TOO_LARGE") remove_quietly(part);
    // A refused connection is one more failed request here.
    if (failed == "CONNECT" || failed == "PROXY") return "REQUEST";
    return failed;
}

// Only copies; the size and digest are left to download, which checks a local package just like a
// fetched one.
std::optional<std::string> copy_local(const fs::path& source, const fs::path& part) {
    std::error_code ec;
    const auto st = fs::status(source, ec);
    if (ec) return "FILE:" + kind_of(ec);
    // No system call failed here, so an errno is chosen to fit: EISDIR for a folder, EINVAL for
    // anything else that is not a regular file.
    if (!fs::is_regular_file(st)) return "FILE:" + kind_of(fs::is_directory(st) ? EISDIR : EINVAL);
    fs::copy_file(source, part, fs::copy_options::overwrite_existing, ec);
    if (ec) return "FILE:" + kind_of(ec);
    return std::nullopt;
}

// Every other package and leftover; errors are ignored.
void prune(const fs::path& dir, const fs::path& keep) {
    auto names = os::folder_names(dir, true);
    if (!names) return;
    for (const auto& name : *names) {
        const auto path = dir / name;
        // The name test spares unrelated files in the folder. The keep test compares whole paths,
        // so it must be built from the same dir.
        if (path != keep && is_download_name(path)) remove_quietly(path);
    }
}

}  // namespace

// The check and the worker both ask here, so a package is looked up in the folder it was
// downloaded to.
fs::path updates_dir(const RealBackend& b) {
    const auto& cfg = b.config();
    return b.mode().updates_dir(cfg.home, cfg.data_dir);
}

// Only the last extension counts: "Vorlo-1.2.0.pkg.part" has ".part", and the dots of the version
// do not matter.
bool is_download_name(const fs::path& name) {
    const auto ext = name.extension();
    return ext == ".pkg" || ext == ".part";
}

// Nothing is remembered between calls: the file is measured and hashed each time, so one that was
// changed or cut short is not offered. The cheap size comparison comes first and spares hashing a
// file that cannot match.
std::optional<fs::path> cached_artifact(const fs::path& dir, const UpdateCheck& c) {
    if (!c.version || !c.artifact) return std::nullopt;
    const fs::path path = package_path(dir, *c.version);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size != c.artifact->size) return std::nullopt;
    auto digest = release::sha256_file(path.string());
    if (!digest || *digest != c.artifact->sha256) return std::nullopt;
    return path;
}

Result<fs::path, std::string> download(const fs::path& dir, const UpdateCheck& c, const DownloadProgress& given,
                                       const DownloadOptions& options) {
    // The background worker passes an empty function, and calling an empty std::function throws.
    const DownloadProgress progress = given ? given : [](std::uint64_t, std::uint64_t) {};
    if (!c.version) return unexpected(std::string("NO_VERSION"));
    if (!c.artifact) return unexpected(std::string("NO_ARTIFACT"));
    const Artifact& art = *c.artifact;
    // Held through the whole transfer. A second caller for the same release waits here, then finds
    // the finished package in the lookup below and downloads nothing.
    std::lock_guard lock(g_download_mutex);

    if (auto ready = cached_artifact(dir, c)) {
        progress(art.size, art.size);
        return *ready;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return unexpected("DIR:" + kind_of(ec));

    const fs::path final_path = package_path(dir, *c.version);
    fs::path part = final_path;
    // Appends to the file name itself; "/=" would name an entry inside a folder instead.
    part += ".part";
    if (art.url.size() >= 7 && art.url.starts_with("file://")) {
        if (auto failed = copy_local(art.url.substr(7), part)) return unexpected(std::move(*failed));
        progress(art.size, art.size);
    } else if (art.url.starts_with("https://")) {
        if (auto failed = fetch_https(art.url, part, art.size, progress, options)) return unexpected(std::move(*failed));
    } else {
        return unexpected(std::string("URL_SCHEME"));
    }

    const auto length = fs::file_size(part, ec);
    if (ec || length != art.size) {
        remove_quietly(part);
        return unexpected(std::string("SIZE_MISMATCH"));
    }
    auto digest = release::sha256_file(part.string());
    if (!digest) return unexpected(std::string("HASH"));
    if (*digest != art.sha256) {
        remove_quietly(part);
        return unexpected(std::string("HASH_MISMATCH"));
    }
    // The package was streamed into ".part" and checked there; the move
    // only publishes it under its name.
    if (auto moved = os::move_file(part, final_path); !moved)
        return unexpected("RENAME:" + kind_of(moved.error().err));
    // Last on purpose: a download that fails earlier leaves the older packages where they are.
    prune(dir, final_path);
    return final_path;
}

DownloadOptions download_options(const RealBackend& b) {
    DownloadOptions o;
    o.user_agent = "Vorlo/" + b.config().app_version;
    // Points at the backend's own flag, so the options must not outlive the backend.
    o.stop = &b.quitting();
    return o;
}

// The download fills 5 to 35 percent of the bar. 50 of 200 bytes gives 5 + 1500 / 200 = 12. A
// total of zero answers 5 and avoids the division.
std::uint8_t download_percent(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 5;
    if (done >= total) return 35;
    // done < total: 30 * done / total is below 30; the product may not fit 64 bits.
    __extension__ using Wide = unsigned __int128;
    // The cast must come before the multiplication, or the product would be formed in 64 bits and
    // could wrap.
    return static_cast<std::uint8_t>(5 + static_cast<Wide>(done) * 30 / total);
}

void download_progress(RealBackend& b, std::uint64_t done, std::uint64_t total) {
    b.progress("update.apply", download_percent(done, total), copy::translate(b.language(), "update.p.download"));
}

}  // namespace vorlo::update
