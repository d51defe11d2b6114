// The archive reader: sealed chunks opened one at a time in one buffer, and
// the records decoded from them as they complete; the record helpers.
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <memory>

#include "backend/vlbak.hpp"
#include "base/fail.hpp"
#include "base/text.hpp"
#include "os/fd.hpp"
#include "os/io.hpp"
#include "vlbak_format.hpp"

namespace vorlo {

namespace fs = std::filesystem;
using namespace vlbak_format;

namespace {

constexpr std::string_view kShortRead = "failed to fill whole buffer";
constexpr std::size_t kRecordHead = 1 + 2;  // kind, path length
constexpr std::size_t kRecordTail = 4 + 8;  // mode, size

std::string os_text(const Fail& e) {
    if (e.err == EINVAL && e.code == "open") return std::string(vlbak::kNotRegular);
    return os_error_text(e.err);
}

// The chunks of an open archive, each read into the one buffer and opened in
// place there.
class Chunks {
public:
    Chunks(int fd, const VlbakKey& key) : fd_(fd), key_(key) {}

    // Reads and checks the header; the next chunk is the first.
    Result<void, std::string> start() {
        unsigned char head[kHeader];
        auto h = os::read_exact(fd_, head, sizeof head);
        if (!h) return unexpected(os_text(h.error()));
        if (*h >= 6 && std::memcmp(head, kMagic, 6) != 0) return unexpected(std::string(vlbak::kNotVlbak));
        if (*h < sizeof head) return unexpected(std::string(kShortRead));
        std::memcpy(prefix_, head + 6, 8);
        if (!cipher_.ctx || EVP_DecryptInit_ex(cipher_.ctx, EVP_aes_256_gcm(), nullptr, key_.data(), nullptr) != 1)
            return unexpected(std::string(vlbak::kNoVerify));
        index_ = 0;
        return {};
    }

    // The next chunk's plaintext, valid until the next call; none after the
    // last chunk.
    Result<std::optional<std::string_view>, std::string> next() {
        unsigned char len_bytes[4];
        auto l = os::read_exact(fd_, len_bytes, 4);
        if (!l) return unexpected(os_text(l.error()));
        if (*l < 4) return std::optional<std::string_view>{};  // the file ended in or before a length
        const std::size_t len = get_be(len_bytes, 4);
        if (len > vlbak::kMaxSealed) return unexpected(std::string(vlbak::kTooLarge));
        // Left uninitialised: only what a chunk fills is ever touched.
        if (!buf_) buf_.reset(new unsigned char[vlbak::kMaxSealed]);
        auto b = os::read_exact(fd_, buf_.get(), len);
        if (!b) return unexpected(os_text(b.error()));
        if (*b < len) return unexpected(std::string(kShortRead));
        if (len < kTag) return unexpected(std::string(vlbak::kNoVerify));

        unsigned char nonce[12];
        nonce_of(prefix_, index_, nonce);
        const std::size_t body = len - kTag;
        unsigned char* p = buf_.get();
        int out_len = 0, final_len = 0;
        if (EVP_DecryptInit_ex(cipher_.ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
            EVP_DecryptUpdate(cipher_.ctx, p, &out_len, p, static_cast<int>(body)) != 1 ||
            EVP_CIPHER_CTX_ctrl(cipher_.ctx, EVP_CTRL_GCM_SET_TAG, kTag, p + body) != 1 ||
            EVP_DecryptFinal_ex(cipher_.ctx, p + out_len, &final_len) != 1)
            return unexpected(std::string(vlbak::kNoVerify));
        ++index_;
        return std::optional<std::string_view>(std::string_view(reinterpret_cast<const char*>(p), body));
    }

private:
    int fd_;
    const VlbakKey& key_;
    CipherCtx cipher_;
    unsigned char prefix_[8] = {};
    std::uint32_t index_ = 0;
    std::unique_ptr<unsigned char[]> buf_;
};

// The plaintext stream cut into records, fed one chunk at a time. A record's
// head is gathered across chunk ends; its data goes to the sink (none on the
// verifying pass) in the pieces the chunks give.
class Decoder {
public:
    explicit Decoder(VlbakSink* sink) : sink_(sink) {}

    Result<void, std::string> feed(std::string_view bytes) {
        while (!bytes.empty() && !ended_) {
            if (left_ > 0) {
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
                if (sink_) {
                    VORLO_TRY_VOID(sink_->data(bytes.substr(0, take)));
                }
                bytes.remove_prefix(take);
                left_ -= take;
                if (left_ == 0) {
                    VORLO_TRY_VOID(end_record());
                }
                continue;
            }
            if (head_.empty() && static_cast<unsigned char>(bytes.front()) == 0xFF) {
                ended_ = true;  // anything after the marker is ignored
                break;
            }
            const std::size_t want = head_size() - head_.size();
            const std::size_t take = std::min(want, bytes.size());
            head_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (head_.size() == head_size()) {
                VORLO_TRY_VOID(begin_record());
            }
        }
        return {};
    }

    // After the last chunk: the stream must have reached its end marker.
    Result<VlbakCounts, std::string> finish() const {
        if (!ended_) return unexpected(std::string(vlbak::kTruncated));
        return counts_;
    }

private:
    // The head's whole size, known once the path length has arrived.
    std::size_t head_size() const {
        if (head_.size() < kRecordHead) return kRecordHead;
        const auto* p = reinterpret_cast<const unsigned char*>(head_.data());
        return kRecordHead + get_be(p + 1, 2) + kRecordTail;
    }

    Result<void, std::string> begin_record() {
        const auto* p = reinterpret_cast<const unsigned char*>(head_.data());
        const unsigned char kind = p[0];
        const std::size_t path_len = get_be(p + 1, 2);
        entry_.path.assign(head_, kRecordHead, path_len);
        entry_.mode = static_cast<std::uint32_t>(get_be(p + kRecordHead + path_len, 4));
        entry_.size = get_be(p + kRecordHead + path_len + 4, 8);
        head_.clear();
        if (!text::valid_utf8(entry_.path)) return unexpected(std::string("bad path"));
        if (!vlbak::valid_path(entry_.path) || kind < 1 || kind > 3) return unexpected("bad record " + entry_.path);
        entry_.kind = static_cast<VlbakKind>(kind);
        switch (entry_.kind) {
            case VlbakKind::File:
                ++counts_.files;
                counts_.bytes += entry_.size;
                break;
            case VlbakKind::Dir: ++counts_.dirs; break;
            case VlbakKind::Symlink: ++counts_.links; break;
        }
        if (sink_) {
            VORLO_TRY_VOID(sink_->begin(entry_));
        }
        left_ = entry_.size;
        if (left_ == 0) return end_record();
        return {};
    }

    Result<void, std::string> end_record() {
        if (sink_) return sink_->end();
        return {};
    }

    VlbakSink* sink_;
    std::string head_;
    VlbakEntry entry_;
    std::uint64_t left_ = 0;
    bool ended_ = false;
    VlbakCounts counts_;
};

// One pass from the start of the file: the sink gets records, or none.
Result<VlbakCounts, std::string> pass(int fd, const VlbakKey& key, VlbakSink* sink) {
    Chunks chunks(fd, key);
    VORLO_TRY_VOID(chunks.start());
    Decoder decoder(sink);
    for (;;) {
        auto chunk = VORLO_TRY(chunks.next());
        if (!chunk) break;
        VORLO_TRY_VOID(decoder.feed(*chunk));
    }
    return decoder.finish();
}

Result<os::Fd, std::string> open_archive(const fs::path& path) {
    auto fd = os::open_regular_file(path);
    if (!fd) return unexpected(os_text(fd.error()));
    return std::move(*fd);
}

// Gathers each record's data into a whole record for a record callback.
class WholeRecords final : public VlbakSink {
public:
    explicit WholeRecords(const RecordFn& callback) : callback_(callback) {}
    Result<void, std::string> begin(const VlbakEntry& e) override {
        record_ = VlbakRecord{e.path, std::string(), e.mode, e.kind};
        record_.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(e.size, vlbak::kChunk)));
        return {};
    }
    Result<void, std::string> data(std::string_view piece) override {
        record_.data.append(piece);
        return {};
    }
    Result<void, std::string> end() override { return callback_(std::move(record_)); }

private:
    const RecordFn& callback_;
    VlbakRecord record_;
};

}  // namespace

namespace vlbak {

Result<void, std::string> system_random(unsigned char* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) == 1) return {};
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return unexpected(std::string(buf));
}

bool valid_path(std::string_view path) {
    if (path.empty() || path.size() > 4096 || path.front() == '/') return false;
    const auto pieces = text::split(path, '/');
    if (pieces.front() == ".") return false;
    for (auto piece : pieces) {
        if (piece == "..") return false;
    }
    return true;
}

Result<VlbakCounts, std::string> verify(const fs::path& path, const VlbakKey& key) {
    VORLO_TRY(os::Fd fd, open_archive(path));
    return pass(fd.get(), key, nullptr);
}

Result<VlbakCounts, std::string> verify(int fd, const VlbakKey& key) { return pass(fd, key, nullptr); }

Result<VlbakCounts, std::string> read(const fs::path& path, const VlbakKey& key, VlbakSink& sink) {
    VORLO_TRY(os::Fd fd, open_archive(path));
    VORLO_TRY(const VlbakCounts checked, pass(fd.get(), key, nullptr));
    VORLO_TRY_VOID(sink.verified(checked));
    // The second pass opens each chunk again: one changed between the passes
    // fails there before its records reach the sink.
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return unexpected(os_error_text(errno));
    return pass(fd.get(), key, &sink);
}

Result<VlbakCounts, std::string> read_once(const fs::path& path, const VlbakKey& key, VlbakSink& sink) {
    VORLO_TRY(os::Fd fd, open_archive(path));
    VORLO_TRY(const VlbakCounts counts, pass(fd.get(), key, &sink));
    VORLO_TRY_VOID(sink.verified(counts));
    return counts;
}

Result<VlbakCounts, std::string> read(const fs::path& path, const VlbakKey& key, const RecordFn& callback) {
    WholeRecords whole(callback);
    return read(path, key, whole);
}

Result<void, std::string> count_record(std::uint64_t& counter, const VlbakRecord&) {
    ++counter;
    return {};
}

Result<void, std::string> collect_record(std::vector<VlbakRecord>& list, VlbakRecord record) {
    list.push_back(std::move(record));
    return {};
}

}  // namespace vlbak
}  // namespace vorlo
