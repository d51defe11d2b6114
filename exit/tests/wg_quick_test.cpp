/*
 * Checks how a wg-quick text is recognised by is_wg_quick, turned into a Tunnel by parse_wg_quick
 * and its keys judged by b64_key_ok. Most inputs come from conf, which writes an accepted text
 * with room for extra lines in both sections, so a case differs from a good one only by what it
 * adds or replaces. The parser also takes the file's path, from which it draws the name, and the
 * engine's port, which it needs to notice a loop.
 */
#include <gtest/gtest.h>

#include "exit/tunnel.hpp"

using namespace vorlo;

namespace {

// Each key is 32 bytes in base64, 43 characters and one "=". KeyShape cuts kPriv by these
// positions, so a replacement must have the same form.
const std::string kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string kPsk = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";

// iface_extra lands after Address and peer_extra at the very end. An endpoint must bring its own
// newline, or peer_extra would run on in the same line; an empty one leaves the Endpoint line out.
std::string conf(const std::string& iface_extra = "", const std::string& peer_extra = "",
                 const std::string& endpoint = "Endpoint = vpn.example.com:51820\n") {
    return "[Interface]\nPrivateKey = " + kPriv + "\nAddress = 10.0.0.2\n" + iface_extra + "\n[Peer]\nPublicKey = " + kPub +
           "\n" + endpoint + peer_extra;
}

// The reference points into t, so the Tunnel must outlive it. std::get throws if the tunnel is of
// another kind.
const TunnelKind::WireGuard& wg(const Tunnel& t) { return std::get<TunnelKind::WireGuard>(t.kind.value); }

}  // namespace

TEST(WgQuick, Detection) {
    // Both headers are needed, in either order and any letter case, each alone on its line but for
    // white space or a comment. Leading byte order marks are skipped, even two. An identity
    // comment ahead of the sections marks the text as another format, though both headers follow.
    const std::pair<std::string, bool> cases[] = {
        {"[Interface]\n[Peer]\n", true},
        {"\xEF\xBB\xBF\xEF\xBB\xBF  [peer]\r\n [INTERFACE] \r\n", true},
        {"# Harrow-Vane-Identity: v2\n[Interface]\n[Peer]\n", false},
        {"\xEF\xBB\xBF\n  # Harrow-Vane-Identity: v2\n[Interface]\n[Peer]\n", false},
        {"[Interface]\n", false},
        {"[Interface] x\n[Peer]\n", false},
        {"[Interface] # a comment ends a header line too\n[Peer]#\n", true},
        {"#[Interface]\n[Peer]\n", false},
        {"", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(tunnel::is_wg_quick(text), want) << text;
}

TEST(WgQuick, Defaults) {
    // The name is the last part of the path without its final ".conf", so the dot inside
    // "Home.VPN" stays.
    auto r = tunnel::parse_wg_quick("/tmp/x/Home.VPN.conf", conf(), std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& w = wg(*r);
    EXPECT_EQ(w.private_key.expose(), kPriv);
    EXPECT_EQ(w.peer_public_key, kPub);
    EXPECT_FALSE(w.preshared_key);
    EXPECT_EQ(w.addresses, std::vector<std::string>{"10.0.0.2/32"});
    // Without an AllowedIPs line all IPv4 and IPv6 traffic goes through the tunnel.
    EXPECT_EQ(w.allowed_ips, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
    EXPECT_FALSE(w.dns);
    EXPECT_EQ(w.mtu, 1408);
    EXPECT_EQ(w.keepalive, 25);
    EXPECT_EQ(r->server.server(), "vpn.example.com");
    EXPECT_EQ(r->port, 51820);
    EXPECT_EQ(r->name, "Home.VPN");
    EXPECT_EQ(r->secrets().size(), 1u);
    EXPECT_EQ(tunnel::parse_wg_quick("WireGuard.conf", conf(), std::nullopt)->name, "WireGuard");
    // A file name that is too long costs the tunnel its name, not the parse.
    EXPECT_FALSE(tunnel::parse_wg_quick(std::string(41, 'n') + ".conf", conf(), std::nullopt)->name);
}

TEST(WgQuick, MessyButValid) {
    // Mixes what real files contain: a byte order mark, CRLF line ends, keys and headers in any
    // case, missing spaces around "=", a trailing comma, a signed number and a comment after a
    // value.
    std::string text = "\xEF\xBB\xBF\r\n\r\n# comment\r\n  [INTERFACE]\r\nprivatekey=" + kPriv +
                       "\r\nADDRESS = 10.0.0.2/24, fd00::2 ,\r\nDns = corp.example, 1.1.1.1, 8.8.8.8\r\n"
                       "MTU = +1500 # jumbo\r\nAddress = 10.9.9.9\r\n[peer]\r\nPublicKey=" + kPub + "\r\npresharedkey = " +
                       kPsk + "\r\nAllowedIPs = 10.0.0.0/8,fd00::/8\r\nEndpoint = [2001:db8::1]:51820\r\n"
                       "PersistentKeepalive = 0\r\n";
    auto r = tunnel::parse_wg_quick("a.conf", text, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& w = wg(*r);
    // wg-quick adds every Address line up, in order.
    EXPECT_EQ(w.addresses, (std::vector<std::string>{"10.0.0.2/24", "fd00::2/128", "10.9.9.9/32"}));
    EXPECT_EQ(w.allowed_ips, (std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}));
    ASSERT_TRUE(w.dns);
    EXPECT_EQ(w.dns->server(), "1.1.1.1");
    EXPECT_EQ(w.mtu, 1500);
    EXPECT_EQ(w.keepalive, 0);
    ASSERT_TRUE(w.preshared_key);
    EXPECT_EQ(w.preshared_key->expose(), kPsk);
    EXPECT_EQ(r->server.server(), "2001:db8::1");
    auto secrets = r->secrets();
    ASSERT_EQ(secrets.size(), 2u);
    // The private key comes first and the preshared key second.
    EXPECT_EQ(secrets[1].expose(), kPsk);
}

TEST(WgQuick, Values) {
    struct Case {
        std::string text;
        // No code means that the text must be accepted.
        std::optional<const char*> code;
    };
    // Limits are tested on both sides: MTU runs from 1200 to 1500 and keepalive stops at 600. A
    // prefix is held to its own family, so /64 passes on fd00::2 but not on 10.0.0.2. The
    // shortened PresharedKey still has 44 characters but decodes to 31 bytes. An endpoint without
    // a port counts as missing, while a malformed one is an invalid URL. With neither Address nor
    // PrivateKey, the missing address is what gets reported.
    const Case cases[] = {
        {conf("MTU = 1200\n"), std::nullopt},
        {conf("MTU = 1199\n"), "TUNNEL_WG_INVALID"},
        {conf("MTU = 1501\n"), "TUNNEL_WG_INVALID"},
        {conf("MTU = \n"), "TUNNEL_WG_INVALID"},
        {conf("", "PersistentKeepalive = 600\n"), std::nullopt},
        {conf("", "PersistentKeepalive = 601\n"), "TUNNEL_WG_INVALID"},
        {conf("", "PersistentKeepalive = -1\n"), "TUNNEL_WG_INVALID"},
        {conf("Address = 10.0.0.2/129\n"), "TUNNEL_WG_INVALID"},  // every Address line counts
        {conf("", "PersistentKeepalive = off\n"), std::nullopt},
        {conf("", "PersistentKeepalive = offf\n"), "TUNNEL_WG_INVALID"},
        {conf("", "AllowedIPs =\n"), "TUNNEL_WG_INVALID"},
        {conf("", "AllowedIPs = 10.0.0.0/8, example.com\n"), "TUNNEL_WG_INVALID"},
        // The engine reads prefixes as strict CIDR text.
        {conf("", "AllowedIPs = 10.0.0.0/+8\n"), "TUNNEL_WG_INVALID"},
        {conf("", "AllowedIPs = 10.0.0.0/08\n"), "TUNNEL_WG_INVALID"},
        {conf("", "AllowedIPs = 10.8.0.6/48\n"), "TUNNEL_WG_INVALID"},
        {conf("", "AllowedIPs = 10.8.0.6/33\n"), "TUNNEL_WG_INVALID"},
        {conf("", "AllowedIPs = 10.8.0.6/32, fd00::/128\n"), std::nullopt},
        {conf("", "AllowedIPs = fd00::/129\n"), "TUNNEL_WG_INVALID"},
        {conf("", "AllowedIPs = 10.0.0.0/0\n"), std::nullopt},
        {conf("", "AllowedIPs = 10.0.0.0/\n"), "TUNNEL_WG_INVALID"},
        {conf("", "PresharedKey =\n"), "TUNNEL_WG_KEY_INVALID"},
        {conf("", "PresharedKey = " + kPsk.substr(1) + "=\n"), "TUNNEL_WG_KEY_INVALID"},
        {conf("", "", "Endpoint = vpn.example.com\n"), "TUNNEL_WG_ENDPOINT_MISSING"},
        {conf("", "", "Endpoint = bad_host:51820\n"), "TUNNEL_URL_INVALID"},
        {conf("", "", "Endpoint = 2001:db8::1:51820\n"), "TUNNEL_URL_INVALID"},
        {conf("", "", "Endpoint = vpn.example.com:0\n"), "TUNNEL_URL_INVALID"},
        {conf("", "", ""), "TUNNEL_WG_ENDPOINT_MISSING"},
        {conf("", "", "Endpoint =\n"), "TUNNEL_WG_ENDPOINT_MISSING"},
        {conf("", "[Peer]\nPublicKey = " + kPub + "\n"), "TUNNEL_WG_PEERS"},
        {conf("[Other]\n"), "TUNNEL_WG_INVALID"},
        {conf("just text\n"), "TUNNEL_WG_INVALID"},
        {"Address = 10.0.0.2\n" + conf(), "TUNNEL_WG_INVALID"},
        {"[Interface]\n[Peer]\nPublicKey = " + kPub + "\nEndpoint = a.com:1\n", "TUNNEL_WG_INVALID"},
        {"[Interface]\nAddress = 10.0.0.2\n[Peer]\nPublicKey = " + kPub + "\nEndpoint = a.com:1\n",
         "TUNNEL_WG_KEY_INVALID"},
        {"[Interface]\nPrivateKey = " + kPriv + "\n[Peer]\nPublicKey = " + kPub + "\nEndpoint = a.com:1\n",
         "TUNNEL_WG_INVALID"},
        {"[Interface]\nPrivateKey = " + kPriv + "\nAddress = , ,\n[Peer]\nPublicKey = " + kPub +
             "\nEndpoint = a.com:1\n",
         "TUNNEL_WG_INVALID"},
        {"[Interface]\nPrivateKey = " + kPriv + "\nAddress = 10.0.0.2/129\n[Peer]\nPublicKey = " + kPub +
             "\nEndpoint = a.com:1\n",
         "TUNNEL_WG_INVALID"},
        {"[Interface]\nPrivateKey = " + kPriv + "\nAddress = 10.0.0.2/64\n[Peer]\nPublicKey = " + kPub +
             "\nEndpoint = a.com:1\n",
         "TUNNEL_WG_INVALID"},
        {"[Interface]\nPrivateKey = " + kPriv + "\nAddress = fd00::2/64\n[Peer]\nPublicKey = " + kPub +
             "\nEndpoint = a.com:1\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = tunnel::parse_wg_quick("x.conf", c.text, std::nullopt);
        if (!c.code) {
            // gtest evaluates the streamed text only when the check fails, so error() is not
            // called on an accepted result.
            EXPECT_TRUE(r.ok()) << c.text << r.error();
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), *c.code) << c.text;
    }
}

TEST(WgQuick, BareAllowedIpsGetTheHostLength) {
    auto r = tunnel::parse_wg_quick("x.conf", conf("", "AllowedIPs = 10.8.0.1, fd00::1, 10.9.0.0/16\n"), std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(wg(*r).allowed_ips, (std::vector<std::string>{"10.8.0.1/32", "fd00::1/128", "10.9.0.0/16"}));
}

TEST(WgQuick, DnsLoopAndSize) {
    auto v6dns = tunnel::parse_wg_quick("x", conf("DNS = fd00::53\n"), std::nullopt);
    ASSERT_TRUE(v6dns.ok());
    EXPECT_EQ(wg(*v6dns).dns->server(), "fd00::53");
    // A DNS line with names alone is no error; the tunnel just has no resolver of its own.
    auto names_only = tunnel::parse_wg_quick("x", conf("DNS = corp.example, \n"), std::nullopt);
    ASSERT_TRUE(names_only.ok());
    EXPECT_FALSE(wg(*names_only).dns);
    // Each DNS line adds to the list, as Address and AllowedIPs do.
    auto two_lines = tunnel::parse_wg_quick("x", conf("DNS = corp.example.com\nDNS = 10.200.100.1\n"), std::nullopt);
    ASSERT_TRUE(two_lines.ok());
    ASSERT_TRUE(wg(*two_lines).dns);
    EXPECT_EQ(wg(*two_lines).dns->server(), "10.200.100.1");

    // Loopback alone is allowed; the refusal needs the endpoint's port to equal the engine's, so
    // 47124 passes.
    std::string loop = conf("", "", "Endpoint = 127.0.0.1:47123\n");
    EXPECT_EQ(tunnel::parse_wg_quick("x", loop, 47123).error(), "TUNNEL_LOOPS_TO_VASTEL");
    EXPECT_TRUE(tunnel::parse_wg_quick("x", loop, 47124).ok());

    std::string padded = conf();
    // The 3 stands for "# " and the newline. conf() is 187 bytes, so 16194 "x" bring the text to
    // exactly 16384, the largest size accepted.
    padded += "# " + std::string(16384 - padded.size() - 3, 'x') + "\n";
    ASSERT_EQ(padded.size(), 16384u);
    EXPECT_TRUE(tunnel::parse_wg_quick("x", padded, std::nullopt).ok());
    // One more byte is refused even though it is only a blank line, since the limit counts raw
    // bytes.
    EXPECT_EQ(tunnel::parse_wg_quick("x", padded + "\n", std::nullopt).error(), "TUNNEL_WG_INVALID");
}

TEST(WgQuick, KeyShape) {
    // The refused forms are, in turn, a key without its padding, 44 characters with no "=", a
    // character of the URL-safe alphabet, and one "=" too many.
    EXPECT_TRUE(tunnel::b64_key_ok(kPriv));
    EXPECT_FALSE(tunnel::b64_key_ok(kPriv.substr(0, 43)));
    EXPECT_FALSE(tunnel::b64_key_ok(kPriv.substr(0, 43) + "A"));
    EXPECT_FALSE(tunnel::b64_key_ok("-" + kPriv.substr(1)));
    EXPECT_FALSE(tunnel::b64_key_ok(kPriv + "="));
}
