#pragma once
// What people paste as their channel, as the app's and the daemon's reader
// must answer it: shared so that both paths are held to one table.
#include <string>
#include <vector>

namespace vorlo::testing {

struct Pasted {
    const char* what;
    std::string text;
    const char* detail;  // the answer's detail; null: taken as a share link
    const char* zh;      // a part of the detail's text in each language
    const char* en;
};

inline const std::vector<Pasted>& pasted_texts() {
    static const std::vector<Pasted> cases = {
        {"a link inside a message", "节点：trojan://p4ss@tj.example.com:443#Tokyo 有效期一个月", "TUNNEL_LINK_IN_TEXT",
         "只粘贴一条链接", "paste one link"},
        {"a link after words", "Your new link: vless://b831381d-6324-4d53-ad4f-8cda48b30811@vl.example.com:443",
         "TUNNEL_LINK_IN_TEXT", "只粘贴一条链接", "paste one link"},
        {"two links on two lines",
         "trojan://p4ss@tj.example.com:443#Tokyo\r\nss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@203.0.113.9:8388#Osaka",
         "TUNNEL_LINK_IN_TEXT", "不止一条链接", "more than one link"},
        {"a base64 subscription, wrapped",
         "dHJvamFuOi8vcDRzc0B0ai5leGFtcGxlLmNvbTo0NDMjVG9reW8Kc3M6Ly9ZV1Z6TFRJMU5pMW5Z\n"
         "MjA2Y0dGemMzZHZjbVFAMjAzLjAuMTEzLjk6ODM4OCNPc2FrYQp2bWVzczovL2V5SmhaR1FpT2lK\n"
         "MmJTNWxlR0Z0Y0d4bExtTnZiU0o5Cg==\n",
         "TUNNEL_SUBSCRIPTION", "订阅", "subscription"},
        {"an AnyTLS link", "anytls://p4ss@at.example.com:443/?sni=at.example.com#Tokyo", "TUNNEL_ANYTLS_UNSUPPORTED",
         "AnyTLS", "AnyTLS"},
        {"a hysteria2 link through a realm", "hysteria2+realm://tok3n@realm.example.com/room-7#Tokyo",
         "TUNNEL_HYSTERIA_REALM_UNSUPPORTED", "realm", "realm"},
        {"a TUIC link, as before", "tuic://b831381d-6324-4d53-ad4f-8cda48b30811:pw@tuic.example.com:443",
         "TUNNEL_TUIC_UNSUPPORTED", "TUIC", "TUIC"},
        {"a word that is no address", "nonsense", "PROXY_URL_INVALID", "socks5://", "socks5://"},
        {"a byte-order mark before a link", "\xEF\xBB\xBFtrojan://p4ss@tj.example.com:443#Tokyo", nullptr, nullptr,
         nullptr},
    };
    return cases;
}

}  // namespace vorlo::testing
