#include "backend/vlbak.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/fail.hpp"
#include "base/text.hpp"
#include "core/clean_files.hpp"
#include "os/fd.hpp"
#include "os/io.hpp"

namespace vorlo {

namespace fs = std::filesystem;

namespace {

constexpr unsigned char kMagic[6] = {'V', 'L', 'B', 'A', 'K', 0x01};
constexpr std::size_t kFileBuffer = 8192;
constexpr std::size_t kTag = 16;
constexpr std::string_view kShortRead = "failed to fill whole buffer";

std::string os_text(int err) { return os_error_text(err); }

void put_be(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint64_t get_be(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

void nonce_of(const unsigned char prefix[8], std::uint32_t index, unsigned char out[12]) {
    std::memcpy(out, prefix, 8);
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<unsigned char>(index >> (8 * (3 - i)));
}

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
    CipherCtx() = default;
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
};

// The read side's 8 KiB buffer; a request larger than the buffer is read
// straight into its destination.
class BufferedIn {
public:
    explicit BufferedIn(int fd) : fd_(fd) {}

    // Up to n bytes: fewer only at the end of the file. The errno value of a
    // failed read.
    Result<std::size_t, int> read(unsigned char* dst, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            if (pos_ < len_) {
                const std::size_t take = std::min(n - got, len_ - pos_);
                std::memcpy(dst + got, buf_ + pos_, take);
                pos_ += take;
                got += take;
                continue;
            }
            const bool direct = n - got >= kFileBuffer;
            unsigned char* into = direct ? dst + got : buf_;
            const std::size_t want = direct ? n - got : kFileBuffer;
            ssize_t r = ::read(fd_, into, want);
            if (r < 0) {
                if (errno == EINTR) continue;
                return unexpected(errno);
            }
            if (r == 0) break;
            if (direct) {
                got += static_cast<std::size_t>(r);
            } else {
                pos_ = 0;
                len_ = static_cast<std::size_t>(r);
            }
        }
        return got;
    }

private:
    int fd_;
    unsigned char buf_[kFileBuffer];
    std::size_t pos_ = 0, len_ = 0;
};

}  // namespace

// ---- the writer ----

struct VlbakWriter::State {
    os::Fd fd;
    fs::path path;
    CipherCtx cipher;
    unsigned char prefix[8] = {};
    std::uint32_t index = 0;
    bool exhausted = false;
    std::vector<unsigned char> plain = std::vector<unsigned char>(vlbak::kChunk);
    std::size_t plain_len = 0;
    unsigned char out[kFileBuffer];
    std::size_t out_len = 0;

    Result<void, std::string> flush() {
        if (out_len == 0) return {};
        auto w = os::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(out), out_len));
        out_len = 0;
        if (!w) return unexpected(os_text(w.error().err));
        return {};
    }
    // Small pieces gather in the buffer; a piece as large as the buffer goes
    // straight to the file after what was gathered.
    Result<void, std::string> put(const unsigned char* p, std::size_t n) {
        if (out_len + n <= kFileBuffer) {
            std::memcpy(out + out_len, p, n);
            out_len += n;
            return {};
        }
        if (auto f = flush(); !f) return f;
        if (n >= kFileBuffer) {
            auto w = os::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(p), n));
            if (!w) return unexpected(os_text(w.error().err));
            return {};
        }
        std::memcpy(out, p, n);
        out_len = n;
        return {};
    }
};

VlbakWriter::VlbakWriter(std::unique_ptr<State> state) : s_(std::move(state)) {}
VlbakWriter::VlbakWriter(VlbakWriter&& other) noexcept = default;

VlbakWriter::~VlbakWriter() {
    if (s_ && s_->fd) (void)s_->flush();
}

Result<VlbakWriter, std::string> VlbakWriter::create(const fs::path& path, const VlbakKey& key,
                                                     const RandomFn& random) {
    os::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return unexpected(os_text(errno));
    return over(std::move(fd), path, key, random);
}

Result<VlbakWriter, std::string> VlbakWriter::over(os::Fd fd, const fs::path& path, const VlbakKey& key,
                                                   const RandomFn& random) {
    auto s = std::make_unique<State>();
    s->path = path;
    s->fd = std::move(fd);
    if (auto r = random(s->prefix, sizeof s->prefix); !r) return unexpected("rng: " + r.error());
    if (!s->cipher.ctx ||
        EVP_EncryptInit_ex(s->cipher.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1)
        return unexpected(std::string("encrypt"));
    if (auto p = s->put(kMagic, sizeof kMagic); !p) return unexpected(p.error());
    if (auto p = s->put(s->prefix, sizeof s->prefix); !p) return unexpected(p.error());
    return VlbakWriter(std::move(s));
}

Result<void, std::string> VlbakWriter::write(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        const std::size_t take = std::min(left, vlbak::kChunk - s_->plain_len);
        std::memcpy(s_->plain.data() + s_->plain_len, p, take);
        s_->plain_len += take;
        p += take;
        left -= take;
        if (s_->plain_len == vlbak::kChunk) {
            if (auto r = seal_chunk(); !r) return r;
        }
    }
    return {};
}

Result<void, std::string> VlbakWriter::seal_chunk() {
    if (s_->plain_len == 0) return {};
    // Every nonce is used once: past the last index nothing more is sealed.
    if (s_->exhausted) return unexpected(std::string("too many chunks"));
    unsigned char nonce[12];
    nonce_of(s_->prefix, s_->index, nonce);
    EVP_CIPHER_CTX* ctx = s_->cipher.ctx;
    unsigned char* buf = s_->plain.data();
    int out_len = 0, final_len = 0;
    unsigned char tag[kTag];
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx, buf, &out_len, buf, static_cast<int>(s_->plain_len)) != 1 ||
        EVP_EncryptFinal_ex(ctx, buf + out_len, &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, tag) != 1)
        return unexpected(std::string("encrypt"));
    unsigned char len[4];
    const auto sealed = static_cast<std::uint32_t>(s_->plain_len + kTag);
    for (int i = 0; i < 4; ++i) len[i] = static_cast<unsigned char>(sealed >> (8 * (3 - i)));
    if (auto r = s_->put(len, 4); !r) return r;
    if (auto r = s_->put(buf, s_->plain_len); !r) return r;
    if (auto r = s_->put(tag, kTag); !r) return r;
    s_->plain_len = 0;
    if (s_->index == std::numeric_limits<std::uint32_t>::max()) {
        s_->exhausted = true;
        return unexpected(std::string("too many chunks"));
    }
    ++s_->index;
    return {};
}

Result<void, std::string> VlbakWriter::append(std::uint8_t kind, std::string_view path, std::uint32_t mode,
                                              std::string_view data) {
    if (!vlbak::valid_path(path)) return unexpected("bad path " + std::string(path));
    if (path.size() >= 65536) return unexpected(std::string("path too long"));
    std::string head;
    head.push_back(static_cast<char>(kind));
    put_be(head, path.size(), 2);
    head.append(path);
    put_be(head, mode, 4);
    put_be(head, data.size(), 8);
    if (auto r = write(head); !r) return r;
    if (auto r = write(data); !r) return r;
    if (kind < 1 || kind > 3) return unexpected(std::string("bad kind"));
    return {};
}

Result<void, std::string> VlbakWriter::finish() {
    if (auto r = write(std::string_view("\xFF", 1)); !r) return r;
    if (auto r = seal_chunk(); !r) return r;
    if (auto r = s_->flush(); !r) return r;
    // The thorough clean deletes the originals right after its read-back,
    // which the page cache would answer: the bytes must be on the disk.
    if (int e = clean::sync_to_storage(s_->fd.get()); e != 0) return unexpected(os_text(e));
    if (::close(s_->fd.release()) != 0) return unexpected(os_text(errno));
    os::Fd dir(::open(s_->path.parent_path().empty() ? "." : s_->path.parent_path().c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return unexpected(os_text(errno));
    if (int e = clean::sync_to_storage(dir.get()); e != 0) return unexpected(os_text(e));
    return {};
}

// ---- the reader and the record helpers ----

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

Result<VlbakCounts, std::string> read(const fs::path& path, const VlbakKey& key, const RecordFn& callback) {
    os::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return unexpected(os_text(errno));
    BufferedIn in(fd.get());
    unsigned char head[14];
    auto h = in.read(head, sizeof head);
    if (!h) return unexpected(os_text(h.error()));
    if (*h >= 6 && std::memcmp(head, kMagic, 6) != 0) return unexpected(std::string(kNotVlbak));
    if (*h < sizeof head) return unexpected(std::string(kShortRead));
    const unsigned char* prefix = head + 6;

    CipherCtx cipher;
    if (!cipher.ctx || EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1)
        return unexpected(std::string(kNoVerify));
    std::string plain;
    std::vector<unsigned char> sealed;
    for (std::uint32_t index = 0;; ++index) {
        unsigned char len_bytes[4];
        auto l = in.read(len_bytes, 4);
        if (!l) return unexpected(os_text(l.error()));
        if (*l < 4) break;  // the file ended in or before a length: no more chunks
        const std::size_t len = get_be(len_bytes, 4);
        if (len > kMaxSealed) return unexpected(std::string(kTooLarge));
        sealed.resize(len);
        auto b = in.read(sealed.data(), len);
        if (!b) return unexpected(os_text(b.error()));
        if (*b < len) return unexpected(std::string(kShortRead));
        if (len < kTag) return unexpected(std::string(kNoVerify));

        unsigned char nonce[12];
        nonce_of(prefix, index, nonce);
        const std::size_t body = len - kTag;
        const std::size_t at = plain.size();
        plain.resize(at + body);
        auto* out = reinterpret_cast<unsigned char*>(plain.data() + at);
        int out_len = 0, final_len = 0;
        if (EVP_DecryptInit_ex(cipher.ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
            EVP_DecryptUpdate(cipher.ctx, out, &out_len, sealed.data(), static_cast<int>(body)) != 1 ||
            EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_TAG, kTag, sealed.data() + body) != 1 ||
            EVP_DecryptFinal_ex(cipher.ctx, out + out_len, &final_len) != 1)
            return unexpected(std::string(kNoVerify));
    }

    // Every chunk verified: only now are records handed out.
    VlbakCounts counts;
    const auto* p = reinterpret_cast<const unsigned char*>(plain.data());
    std::size_t pos = 0;
    const std::size_t end = plain.size();
    auto need = [&](std::size_t n) { return end - pos >= n; };
    for (;;) {
        if (!need(1)) return unexpected(std::string(kTruncated));
        const unsigned char kind = p[pos++];
        if (kind == 0xFF) break;
        if (!need(2)) return unexpected(std::string(kTruncated));
        const std::size_t path_len = get_be(p + pos, 2);
        pos += 2;
        if (!need(path_len)) return unexpected(std::string(kTruncated));
        std::string rec_path(plain.data() + pos, path_len);
        pos += path_len;
        if (!need(12)) return unexpected(std::string(kTruncated));
        const auto mode = static_cast<std::uint32_t>(get_be(p + pos, 4));
        const std::uint64_t size = get_be(p + pos + 4, 8);
        pos += 12;
        if (!need(size)) return unexpected(std::string(kTruncated));
        std::string data(plain.data() + pos, size);
        pos += size;
        if (!text::valid_utf8(rec_path)) return unexpected(std::string("bad path"));
        if (!valid_path(rec_path) || kind < 1 || kind > 3) return unexpected("bad record " + rec_path);
        const auto k = static_cast<VlbakKind>(kind);
        if (k == VlbakKind::File) {
            ++counts.files;
            counts.bytes += size;
        } else if (k == VlbakKind::Dir) {
            ++counts.dirs;
        } else {
            ++counts.links;
        }
        if (auto r = callback(VlbakRecord{std::move(rec_path), std::move(data), mode, k}); !r)
            return unexpected(r.error());
    }
    return counts;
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
