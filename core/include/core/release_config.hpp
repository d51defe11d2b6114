#pragma once
// Release signing settings, kept in this one place. The signer of real
// manifests holds the private key matching `production_public_key_hex`
// (it is not kept in this repository) and signs `domain_prefix` followed by
// the manifest's canonical bytes.
#include <string_view>

namespace vorlo::release_config {

// Key id named by a manifest's "iss".
inline constexpr std::string_view production_key_id = "vorlo-r01";
// Ed25519 public key of the release signer, 32 bytes in hexadecimal.
inline constexpr std::string_view production_public_key_hex =
    "6105972c4f94241faa90d7966b0c2aad89e6f3bacad61a4a23ec30219f588b8e";
// Seven ASCII bytes naming the document kind and its version, so that a
// signature over another kind of document never verifies as a release. The
// signer of real releases and the app use the same bytes.
inline constexpr std::string_view domain_prefix = "rel/v1/";
static_assert(domain_prefix.size() == 7);
static_assert(production_key_id.size() == 9);

}  // namespace vorlo::release_config
