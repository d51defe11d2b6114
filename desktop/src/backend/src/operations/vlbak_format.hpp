#pragma once
// What the archive's writer and reader share: the header, the chunk nonces,
// big-endian integers and the cipher context.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace vorlo::vlbak_format {

inline constexpr unsigned char kMagic[6] = {'V', 'L', 'B', 'A', 'K', 0x01};
inline constexpr std::size_t kHeader = 14;  // the magic and the nonce prefix
inline constexpr std::size_t kTag = 16;

inline void put_be(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::uint64_t get_be(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

inline void nonce_of(const unsigned char prefix[8], std::uint32_t index, unsigned char out[12]) {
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

}  // namespace vorlo::vlbak_format
