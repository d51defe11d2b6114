#pragma once
// A key file that parses, its hysteria2 carrier line and TCP carrier rows:
// the key-file exits the daemon's tests store and load. Every secret in them
// is one of the constants below, so a test can look for leaks.
#include <string>

namespace vorlo::testing {

inline const std::string kKeyPriv = "aPrivateKeyForTestsOnly0123456789abcdefghiA=";
inline const std::string kKeyHy2Pw = "Hy2Password0123456789";
// A wg-quick file of one interface and one peer.
inline const std::string kWgQuickText =
    "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.0.0.2\n\n"
    "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = vpn.example.com:51820\n";
inline const std::string kKeyUuid = "0123abcd-4567-89ef-0123-456789abcdef";

// Server U1, valid through 2026-12-31; `extra` lines go into the header.
inline std::string key_file(const std::string& extra = "") {
    return "# Harrow-Vane-Identity: v2\n# Device = US1-VL-20261030-01\n# Server = U1\n"
           "# Proxy = http://10.7.0.1:8080\n# Exit = 198.51.99.20\n# TargetUrl = https://api.anthropic.com\n"
           "# IpCheckUrl = https://check.example/ip\n# Issued = 2026-01-01\n# Expires = 2026-12-31\n" +
           extra +
           "\n[Interface]\nPrivateKey = " + kKeyPriv +
           "\nAddress = 10.7.0.2/32\n\n[Peer]\nPublicKey = aPublicKeyForTestsOnly0123456789abcdefghijk=\n"
           "PresharedKey = aPresharedKeyForTestsOnly0123456789abcdefgh=\nAllowedIPs = 10.7.0.1/32\n"
           "Endpoint = 203.0.113.7:51820\n";
}

inline std::string hy2_line() {
    return "#Hy2Carrier=host=203.0.113.7|port=443|ports=20000-30000|pw=" + kKeyHy2Pw +
           "|obfs=salamander|obfspw=Hy2Obfuscation0123456789|sni=carrier.example|"
           "spki=abcdefghijklmnopqrstuvwxyz0123456789+/ABCDE=\n";
}

// One row of "tcp-carriers.txt" for the key file's server.
inline std::string tcp_row(const std::string& port) {
    return "host=203.0.113.7|port=" + port + "|uuid=" + kKeyUuid +
           "|pbk=abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Q|sid=0a1b|sni=www.example.com|fp=chrome";
}

}  // namespace vorlo::testing
