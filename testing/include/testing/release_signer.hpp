#pragma once
// A release signer made for one test: a fresh Ed25519 key pair that signs
// manifests as the real signer does (domain prefix, then canonical JSON).
// Header-only: it needs the release rules of core/, which the tests that
// sign link anyway.
#include <sodium.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "core/canonical.hpp"
#include "core/release.hpp"
#include "core/release_config.hpp"

namespace vorlo::testing {

struct KeyPair {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    KeyPair() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
    }
    std::string pk_hex() const { return signing::hex_encode(std::string_view(reinterpret_cast<const char*>(pk), 32)); }
    std::string sign_raw(const std::string& message) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
        return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
    }
    // Signs the canonical form of the document text, as the release signer does.
    std::string sign(const std::string& doc) const {
        auto v = nlohmann::json::parse(doc, nullptr, false);
        std::string payload;
        if (!v.is_discarded()) (void)canonical::write_value(payload, v);
        return base64::encode_url(sign_raw(std::string(release_config::domain_prefix) + payload));
    }
    // The set that trusts this key under `id`.
    TrustedKeys keys(const std::string& id) const {
        auto k = TrustedKeys::with_hex(TrustedKeys{}, id, pk_hex());
        EXPECT_TRUE(k.ok());
        return k ? std::move(*k) : TrustedKeys{};
    }
};

}  // namespace vorlo::testing
