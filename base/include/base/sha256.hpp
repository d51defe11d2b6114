#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlo {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 through OpenSSL's EVP interface.
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);  // 64 lower-case hex digits
// Incremental digest for input that arrives in blocks.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::string_view bytes);
    std::string final_hex();  // 64 lower-case hex digits; the stream is spent afterwards

private:
    void* ctx_;  // EVP_MD_CTX, kept out of the header
};

}  // namespace vorlo
