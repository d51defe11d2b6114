// The archive writer: one chunk of plaintext sealed in place each time it
// fills, behind a small file buffer.
#include "backend/vlbak.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/fail.hpp"
#include "os/files.hpp"
#include "os/fd.hpp"
#include "os/io.hpp"
#include "vlbak_format.hpp"

namespace vorlo {

namespace fs = std::filesystem;
using namespace vlbak_format;

namespace {

constexpr std::size_t kFileBuffer = 8192;

std::string os_text(int err) { return os_error_text(err); }

}  // namespace

// ---- the writer ----

struct VlbakWriter::State {
    os::Fd fd;
    // Empty when the writer was made by over_at; finish then syncs through dir instead.
    fs::path path;
    os::Fd dir;  // the archive's folder, when given as a handle
    CipherCtx cipher;
    // Drawn at random for each archive and stored in its header; together with the chunk index it
    // makes the nonce.
    unsigned char prefix[8] = {};
    std::uint32_t index = 0;
    bool exhausted = false;
    // Holds plaintext until the chunk is sealed, then the ciphertext in the same bytes, as GCM
    // keeps the length.
    std::vector<unsigned char> plain = std::vector<unsigned char>(vlbak::kChunk);
    std::size_t plain_len = 0;
    unsigned char out[kFileBuffer];
    std::size_t out_len = 0;

    Result<void, std::string> flush() {
        if (out_len == 0) return {};
        auto w = os::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(out), out_len));
        // Emptied even when the write failed, so the destructor does not write the same bytes a
        // second time.
        out_len = 0;
        if (!w) return unexpected(os_text(w.error().err));
        return {};
    }
    // Small pieces gather in the buffer; a piece as large as the buffer goes
    // straight to the file after what was gathered.
    Result<void, std::string> put(const unsigned char* p, std::size_t n) {
        // With 8000 bytes gathered, 100 more still fit; 200 would make 8200, so the 8000 are
        // written first and the 200 begin a new buffer.
        if (out_len + n <= kFileBuffer) {
            std::memcpy(out + out_len, p, n);
            out_len += n;
            return {};
        }
        VORLO_TRY_VOID(flush());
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

// Writes out what was gathered but seals nothing and adds no end marker, so only finish completes
// an archive. A moved-from writer has no state and a finished one no descriptor; both are skipped.
VlbakWriter::~VlbakWriter() {
    if (s_ && s_->fd) (void)s_->flush();
}

Result<VlbakWriter, std::string> VlbakWriter::create(const fs::path& path, const VlbakKey& key,
                                                     const RandomFn& random) {
    // O_EXCL makes an existing file an error rather than overwriting it, and 0600 keeps the
    // archive to its owner.
    auto fd = os::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return unexpected(os_text(fd.error().err));
    return over(std::move(*fd), path, key, random);
}

Result<VlbakWriter, std::string> VlbakWriter::over(os::Fd fd, const fs::path& path, const VlbakKey& key,
                                                   const RandomFn& random) {
    auto s = std::make_unique<State>();
    s->path = path;
    s->fd = std::move(fd);
    if (auto r = random(s->prefix, sizeof s->prefix); !r) return unexpected("rng: " + r.error());
    // The cipher and key are set once here; seal_chunk later changes only the nonce.
    if (!s->cipher.ctx ||
        EVP_EncryptInit_ex(s->cipher.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1)
        return unexpected(std::string("encrypt"));
    // The magic and prefix go through put, not write, so they stand unencrypted ahead of the first
    // chunk.
    VORLO_TRY_VOID(s->put(kMagic, sizeof kMagic));
    VORLO_TRY_VOID(s->put(s->prefix, sizeof s->prefix));
    return VlbakWriter(std::move(s));
}

Result<VlbakWriter, std::string> VlbakWriter::over_at(os::Fd fd, os::Fd dir, const VlbakKey& key,
                                                      const RandomFn& random) {
    VORLO_TRY(VlbakWriter w, over(std::move(fd), fs::path(), key, random));
    w.s_->dir = std::move(dir);
    return w;
}

// Chunks ignore entry borders. With 10 bytes of room left, a piece of 25 fills the chunk, which is
// sealed, and 15 stay pending. A full chunk is sealed at once, so there is always room when the
// loop goes round.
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
            VORLO_TRY_VOID(seal_chunk());
        }
    }
    return {};
}

Result<void, std::string> VlbakWriter::seal_chunk() {
    // Reached from finish when the end marker exactly filled a chunk and write has already sealed
    // it.
    if (s_->plain_len == 0) return {};
    // Every nonce is used once: past the last index nothing more is sealed.
    if (s_->exhausted) return unexpected(std::string("too many chunks"));
    unsigned char nonce[12];
    nonce_of(s_->prefix, s_->index, nonce);
    EVP_CIPHER_CTX* ctx = s_->cipher.ctx;
    unsigned char* buf = s_->plain.data();
    int out_len = 0, final_len = 0;
    unsigned char tag[kTag];
    // The null cipher and key keep those set in over. Encryption overwrites the plaintext in
    // place, and the tag can be read only after the final step.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx, buf, &out_len, buf, static_cast<int>(s_->plain_len)) != 1 ||
        EVP_EncryptFinal_ex(ctx, buf + out_len, &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, tag) != 1)
        return unexpected(std::string("encrypt"));
    unsigned char len[4];
    const auto sealed = static_cast<std::uint32_t>(s_->plain_len + kTag);
    // Most significant byte first, and the length counts the tag too: a sealed length of 300 is
    // written as 00 00 01 2C.
    for (int i = 0; i < 4; ++i) len[i] = static_cast<unsigned char>(sealed >> (8 * (3 - i)));
    VORLO_TRY_VOID(s_->put(len, 4));
    VORLO_TRY_VOID(s_->put(buf, s_->plain_len));
    VORLO_TRY_VOID(s_->put(tag, kTag));
    s_->plain_len = 0;
    // One more increment would wrap the index to 0 and repeat the first nonce under the same key.
    // The flag makes later seals fail as well.
    if (s_->index == std::numeric_limits<std::uint32_t>::max()) {
        s_->exhausted = true;
        return unexpected(std::string("too many chunks"));
    }
    ++s_->index;
    return {};
}

// An entry is the kind, a 2-byte path length, the path, a 4-byte mode, an 8-byte data size and the
// data. A 5-byte path therefore gives a head of 1 + 2 + 5 + 4 + 8 = 20 bytes.
Result<void, std::string> VlbakWriter::append(std::uint8_t kind, std::string_view path, std::uint32_t mode,
                                              std::string_view data) {
    if (!vlbak::valid_path(path)) return unexpected("bad path " + std::string(path));
    // The length field has two bytes, so 65535 is the longest path it can hold.
    if (path.size() >= 65536) return unexpected(std::string("path too long"));
    std::string head;
    head.push_back(static_cast<char>(kind));
    put_be(head, path.size(), 2);
    head.append(path);
    put_be(head, mode, 4);
    put_be(head, data.size(), 8);
    VORLO_TRY_VOID(write(head));
    VORLO_TRY_VOID(write(data));
    if (kind < 1 || kind > 3) return unexpected(std::string("bad kind"));
    return {};
}

// Must come last and only once, since it gives up the descriptor. The order matters: the marker
// joins the last chunk, the chunk is sealed into the buffer, the buffer goes to the file, and only
// then is the file synced.
Result<void, std::string> VlbakWriter::finish() {
    VORLO_TRY_VOID(write(std::string_view("\xFF", 1)));
    VORLO_TRY_VOID(seal_chunk());
    VORLO_TRY_VOID(s_->flush());
    // The thorough clean deletes the originals right after its read-back,
    // which the page cache would answer: the bytes must be on the disk.
    if (auto s = os::sync_file(s_->fd.get()); !s) return unexpected(os_text(s.error().err));
    // release hands over the descriptor, so it is not closed twice and the destructor finds
    // nothing to flush. close is checked because it can still report a failed write.
    if (::close(s_->fd.release()) != 0) return unexpected(os_text(errno));
    if (s_->dir) {
        // Syncing the folder makes the file's name durable, not just its contents; an interrupted
        // call is repeated.
        while (::fsync(s_->dir.get()) != 0) {
            if (errno != EINTR) return unexpected(os_text(errno));
        }
        return {};
    }
    if (auto s = os::sync_folder(s_->path.parent_path()); !s) return unexpected(os_text(s.error().err));
    return {};
}

}  // namespace vorlo
