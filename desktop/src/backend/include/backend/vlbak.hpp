#pragma once
// The encrypted backup archive (".vlbak"): "VLBAK", version 1, an 8-byte
// nonce prefix, then AES-256-GCM chunks of at most 4 MiB of plaintext, each
// behind its big-endian sealed length and sealed under the prefix and its
// index. The plaintext is a run of records (kind, path, mode, data) closed by
// the byte 0xFF. The key is `backup.key` of the app's data folder, so an
// archive opens only on the computer that wrote it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "os/fd.hpp"

namespace vorlo {

enum class VlbakKind : std::uint8_t { File = 1, Dir = 2, Symlink = 3 };

struct VlbakRecord {
    std::string path;  // relative to the home, "/" separators
    std::string data;  // a file's bytes or a link's target; empty for a folder
    std::uint32_t mode = 0;  // the low 12 bits of the mode when packed
    VlbakKind kind = VlbakKind::File;
    bool operator==(const VlbakRecord&) const = default;
};

struct VlbakCounts {
    std::uint64_t files = 0;
    std::uint64_t dirs = 0;
    std::uint64_t links = 0;
    std::uint64_t bytes = 0;  // sizes of the file records
    bool operator==(const VlbakCounts&) const = default;
};

using VlbakKey = std::array<unsigned char, 32>;
// Fills the bytes from a cryptographic source, or answers that source's error.
using RandomFn = std::function<Result<void, std::string>(unsigned char* out, std::size_t n)>;
// A reader's callback; its error ends the read with that text.
using RecordFn = std::function<Result<void, std::string>(VlbakRecord record)>;

// A record as the reader decodes it, without its data.
struct VlbakEntry {
    std::string path;
    std::uint32_t mode = 0;
    VlbakKind kind = VlbakKind::File;
    std::uint64_t size = 0;  // bytes of data that follow
};

// Takes records as they complete, their data in pieces, so that a reader
// holds no more than one chunk whatever the records' sizes. Any error ends
// the read with its text.
class VlbakSink {
public:
    virtual ~VlbakSink() = default;
    // Once every chunk has verified: before the first record (`read`), or
    // after the last (`read_once`).
    virtual Result<void, std::string> verified(const VlbakCounts&) { return {}; }
    virtual Result<void, std::string> begin(const VlbakEntry& entry) = 0;
    // The data in order, each piece within one chunk and never empty.
    virtual Result<void, std::string> data(std::string_view piece) = 0;
    // After the last piece; at once after begin for a record without data.
    virtual Result<void, std::string> end() = 0;
};

namespace vlbak {

inline constexpr std::size_t kChunk = 4'194'304;
inline constexpr std::size_t kMaxSealed = kChunk + 16;
inline constexpr std::string_view kKeyFile = "backup.key";

inline constexpr std::string_view kNotVlbak = "not a vlbak file";
inline constexpr std::string_view kTooLarge = "chunk too large";
inline constexpr std::string_view kNoVerify = "backup does not verify (wrong computer or damaged)";
inline constexpr std::string_view kTruncated = "backup truncated";

// OpenSSL's RAND_bytes.
Result<void, std::string> system_random(unsigned char* out, std::size_t n);

// 1 to 4,096 bytes, not starting with "/", only normal names: repeated or
// trailing "/" and inner "." are ignored; "..", a leading "." or a root refuse.
bool valid_path(std::string_view path);

inline constexpr std::string_view kNotRegular = "not a regular file";

// One pass over the whole archive, opened without blocking and only when it
// is a regular file: every chunk verified and every record decoded and
// checked, one chunk in memory at a time, nothing handed out. The thorough
// clean's read-back.
Result<VlbakCounts, std::string> verify(const std::filesystem::path& path, const VlbakKey& key);

// The same pass over an archive already open for reading, from where its
// descriptor stands (the start, for a fresh one).
Result<VlbakCounts, std::string> verify(int fd, const VlbakKey& key);

// The verifying pass first, then a second pass over the same open file that
// hands each record to the sink as it completes: a damaged, cut or foreign
// archive yields nothing but its error, and memory stays at one chunk.
Result<VlbakCounts, std::string> read(const std::filesystem::path& path, const VlbakKey& key, VlbakSink& sink);

// One pass that hands each record to the sink as soon as its chunk has
// opened, then `verified` once the whole archive has: a sink keeps what it
// takes uncommitted until then, since a later chunk may still be damaged or
// missing. Each chunk is decrypted once.
Result<VlbakCounts, std::string> read_once(const std::filesystem::path& path, const VlbakKey& key, VlbakSink& sink);

// The two-pass read with each record whole: holds one record's data at a time.
Result<VlbakCounts, std::string> read(const std::filesystem::path& path, const VlbakKey& key, const RecordFn& callback);

// Counts and drops.
Result<void, std::string> count_record(std::uint64_t& counter, const VlbakRecord& record);
// Keeps every record in order.
Result<void, std::string> collect_record(std::vector<VlbakRecord>& list, VlbakRecord record);

// The archive key of `backup.key` in the data folder. A missing file gets a
// fresh key; an unusable one (unreadable, not 32 bytes) is renamed
// "backup.key.bad-<now>" first, never overwritten. A new key comes only from
// `random` and is written through a 0600 temporary file, synced, renamed and
// read back. When that fails the key is still answered (it opens nothing
// stored) with the reason in `error`.
struct KeyLoad {
    VlbakKey key{};
    std::optional<std::string> error;
};
KeyLoad load_key(const std::filesystem::path& data_dir, std::int64_t now, const RandomFn& random = system_random);

}  // namespace vlbak

// Streams records into a new archive: one 4 MiB plaintext buffer sealed in
// place each time it fills, and an 8 KiB file buffer that larger writes pass
// straight by. Dropped without finish (after an error), it flushes what it
// buffered and closes the file, which stays.
class VlbakWriter {
public:
    // Creates the file new (it must not exist), mode 0600, and writes the
    // header. A failing random source answers "rng: " and its error, the
    // empty file left behind.
    static Result<VlbakWriter, std::string> create(const std::filesystem::path& path, const VlbakKey& key,
                                                   const RandomFn& random = vlbak::system_random);
    // The same archive written to a descriptor already open (the benchmark's
    // discarding sink); `path` names its folder for finish's sync.
    static Result<VlbakWriter, std::string> over(os::Fd fd, const std::filesystem::path& path, const VlbakKey& key,
                                                 const RandomFn& random = vlbak::system_random);
    // The same over a new file the caller made in the open folder `dir`,
    // which finish syncs through its handle, never by a path.
    static Result<VlbakWriter, std::string> over_at(os::Fd fd, os::Fd dir, const VlbakKey& key,
                                                    const RandomFn& random = vlbak::system_random);
    VlbakWriter(VlbakWriter&& other) noexcept;
    VlbakWriter& operator=(VlbakWriter&&) = delete;
    VlbakWriter(const VlbakWriter&) = delete;
    ~VlbakWriter();

    Result<void, std::string> write(std::string_view bytes);
    // Seals the buffered plaintext as the next chunk; nothing when empty.
    Result<void, std::string> seal_chunk();
    // One record: "bad path {}" or "path too long" before it, "bad kind"
    // after it for a kind outside 1 to 3.
    Result<void, std::string> append(std::uint8_t kind, std::string_view path, std::uint32_t mode,
                                     std::string_view data);
    // The end marker, the last chunk, then the file and its folder synced to
    // stable storage and closed.
    Result<void, std::string> finish();

private:
    struct State;
    explicit VlbakWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

}  // namespace vorlo
