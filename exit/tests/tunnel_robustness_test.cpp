// Mutated links and wg-quick texts must come back as a tunnel or a code, never
// a crash or a read outside the input (run the sanitizer build to catch those);
// whatever is accepted must be a complete record.
#include <gtest/gtest.h>

#include <random>

#include "exit/tunnel.hpp"

using namespace vorlo;

namespace {

const char* const kTunnelSeeds[] = {
    "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#n",
    "ss://YWVzLTI1Ni1nY206cGFzc0AxLjIuMy40Ojg4ODg",
    "trojan://pw@[2001:db8::1]:443?sni=a.com&type=ws&path=%2Fx&host=h.com#T",
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@h.com?security=reality&pbk="
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456&sid=0a&flow=xtls-rprx-vision",
    "hy2://pw@h.com:443,20000-30000?obfs=salamander&obfs-password=o&pinSHA256="
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
    "vmess://eyJhZGQiOiJoLmNvbSIsInBvcnQiOjQ0MywiaWQiOiJiODMxMzgxZC02MzI0LTRkNTMtYWQ0Zi04Y2RhNDhiMzA4MTEiLCJ0bHMiOiJ0bHMifQ",
    "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.0.0.2, fd00::2/64\n"
    "DNS = 1.1.1.1\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = [::1]:51820\n",
};

// Replaces, deletes or inserts a few bytes, or cuts off the rest.
std::string mutate_or_cut(std::string s, std::mt19937& rng) {
    const char interesting[] = {'%', '@', ':', '[', ']', '#', '?', '&', '=', '/', ',', '-', '\n', '\r', '\0', '\x80', '\xff', ' '};
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
        size_t at = rng() % s.size();
        switch (rng() % 4) {
            case 0: s[at] = interesting[rng() % sizeof interesting]; break;
            case 1: s.erase(at, 1 + rng() % 8); break;
            case 2: s.insert(at, 1, interesting[rng() % sizeof interesting]); break;
            default: s = s.substr(0, at); break;
        }
    }
    return s;
}

void expect_complete(const Tunnel& t) {
    EXPECT_EQ(t.fingerprint.size(), 12u);
    EXPECT_NE(t.port, 0);
    EXPECT_FALSE(t.display_name().empty());
    EXPECT_FALSE(t.secrets().empty());
}

}  // namespace

TEST(TunnelRobustness, MutatedInputs) {
    std::mt19937 rng(20261215);
    for (const char* seed : kTunnelSeeds) {
        for (int i = 0; i < 3000; ++i) {
            std::string text = mutate_or_cut(seed, rng);
            if (auto t = tunnel::parse_tunnel_link(text, 47123)) expect_complete(*t);
            if (auto t = tunnel::parse_wg_quick("x.conf", text, 47123)) expect_complete(*t);
            (void)tunnel::is_tunnel_link(text);
            (void)tunnel::is_wg_quick(text);
        }
    }
}
