// Mutated inputs must never crash or read outside the input; run under the
// sanitizer build to catch out-of-range reads.
#include <gtest/gtest.h>

#include <random>

#include "exit/carrier.hpp"
#include "exit/identity.hpp"
#include "exit/proxy.hpp"
#include "exit/redact.hpp"

using namespace vorlo;

namespace {

const char* const kKeyFile =
    "# Harrow-Vane-Identity: v2\n"
    "# Device = US1-VL-20261030-01\n# Server = U1\n# Proxy = http://10.7.0.1:8080/\n"
    "# Exit = 198.51.99.20\n# TargetUrl = https://api.anthropic.com/v1\n"
    "# IpCheckUrl = https://check.example/ip\n# Issued = 2026-01-01\n# Expires = 2026-12-31\n"
    "# Name = \xe4\xb8\x9c\xe4\xba\xac\n# AddressPool = 10.7.0.0/24\n"
    "#Hy2Carrier=host=203.0.113.7|port=443|ports=20000-30000|pw=Hy2Password0123456789|obfs=salamander"
    "|obfspw=Hy2Obfuscation0123456789|sni=carrier.example|spki=abcdefghijklmnopqrstuvwxyz0123456789+/ABCDE=\n"
    "[Interface]\nPrivateKey = aPrivateKeyForTestsOnly0123456789abcdefghiA=\nAddress = 10.7.0.2/32\nMTU = 1420\n"
    "[Peer]\nPublicKey = aPublicKeyForTestsOnly0123456789abcdefghijk=\n"
    "PresharedKey = aPresharedKeyForTestsOnly0123456789abcdefgh=\nAllowedIPs = 10.7.0.1/32\n"
    "Endpoint = 203.0.113.7:51820\nPersistentKeepalive = 25\n";

const char* const kParserSeeds[] = {
    "http://u:p%40ss@[2001:db8::1]:3128/",
    "socks5://user:pw@proxy-box.example:1080",
    "{\"password\":\"a\\\"b\",\"uuid\":\"x\"} pw=1|obfspw=2&password=3",
};

// Deletes, inserts or replaces a few bytes, favouring the separators the
// parsers split on.
std::string mutate_bytes(std::string s, std::mt19937& rng) {
    static const char kBytes[] = ":/@[]%=|#\\\n\r\" .-0a\xc2\xe3\x80\xff";
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        char c = kBytes[rng() % (sizeof kBytes - 1)];
        switch (rng() % 3) {
            case 0: if (pos < s.size()) s.erase(pos, 1 + rng() % 8); break;
            case 1: s.insert(pos, 1, c); break;
            default: if (pos < s.size()) s[pos] = c; break;
        }
    }
    return s;
}

}  // namespace

TEST(ParserRobustness, MutatedInputs) {
    std::mt19937 rng(20261030);
    const CivilDate today{2026, 6, 1};
    const Ipv4Addr host{{203, 0, 113, 7}};
    Redactor redactor({Secret("Hy2Password0123456789"), Secret(""), Secret("pw")});
    size_t accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string key_file = mutate_bytes(kKeyFile, rng);
        auto id = identity::parse_identity(i % 2 ? "identity.conf" : "US1-VL-20261030-01.conf", key_file, today);
        accepted += id.ok();
        (void)identity::parse_tcp_carriers(key_file, host);
        (void)redactor.redact(key_file);
        for (const char* seed : kParserSeeds) {
            std::string text = mutate_bytes(seed, rng);
            (void)proxy::parse_user_proxy(text, std::nullopt, std::nullopt, std::uint16_t{3128});
            (void)redactor.redact(text);
            (void)proxy::percent_decode(text);
        }
    }
    // Mutations inside comments and values still leave some files readable.
    EXPECT_GT(accepted, 0u);
}
