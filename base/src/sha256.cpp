/*
 * Computes SHA-256 through OpenSSL, either over one buffer or over blocks fed to a stream that
 * owns its digest context. A stream takes any number of update calls and then one final_hex.
 */
#include "base/sha256.hpp"

#include <openssl/evp.h>

#include "base/hex.hpp"

namespace vorlo {

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest out{};
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    auto d = sha256(bytes);
    return hex::encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

// Finishing closes the context: it is not initialised again here, so the stream takes no further
// blocks and gives no second digest.
std::string Sha256Stream::final_hex() {
    Sha256Digest d{};
    unsigned len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
    return hex::encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace vorlo
