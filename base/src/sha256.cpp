#include "base/sha256.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "base/hex.hpp"

namespace vorlo {

namespace {
struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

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

std::optional<std::string> sha256_file_hex(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rbe"), &std::fclose);
    if (!f) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) EVP_DigestUpdate(ctx.get(), buf, n);
    if (std::ferror(f.get())) return std::nullopt;
    Sha256Digest d{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), d.data(), &len);
    return hex::encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace vorlo
