// TLS and transport settings read from a link's query pairs.
#include <array>

#include "base/base64.hpp"
#include "base/fail.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"
#include "exit/tunnel.hpp"
#include "exit/utls.hpp"
#include "tunnel/host_adapter.hpp"
#include "tunnel/scan.hpp"

namespace vorlo::tunnel {

namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool all_of(std::string_view s, bool (*pred)(char)) {
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

// A WebSocket or HTTPUpgrade path as links write it: "/path?ed=2048" asks for
// early data of that many bytes, which the engine takes as a setting of its
// own, and "eh=Sec-WebSocket-Protocol" names the header the engine carries it
// in anyway. Any other query is the server's, but the engine cannot send it:
// it sets the path through Go's url.setPath and sends a "?" in it
// percent-encoded, so the server would see another path. Such a link is
// refused with that reason rather than rendered to fail at the server.
struct LinkPath {
    std::string path;
    std::uint32_t early_data = 0;
};

Result<LinkPath> split_link_path(std::string_view text) {
    size_t q = text.find('?');
    LinkPath out{std::string(text.substr(0, q)), 0};
    if (q == std::string_view::npos) return out;
    for (auto piece : text::split(text.substr(q + 1), '&')) {
        if (piece.empty()) continue;
        if (piece.substr(0, 3) == "eh=" && text::to_lower_ascii(piece.substr(3)) == "sec-websocket-protocol") continue;
        if (piece.substr(0, 3) != "ed=") return err("TUNNEL_WS_PATH_QUERY");
        std::string_view n = piece.substr(3);
        if (n.empty() || n.size() > 9 || !text::all_ascii_digits(n)) return err(kUrlInvalid);
        std::uint32_t v = 0;
        for (char c : n) v = v * 10 + static_cast<std::uint32_t>(c - '0');
        out.early_data = v;
    }
    return out;
}

}  // namespace

bool insecure_off(std::string_view value) {
    std::string v = text::to_lower_ascii(value);
    return v == "0" || v == "false";
}

Result<std::optional<Tls>> tls_from_query(const QueryPairs& query, const ProxyHost& server) {
    std::string mode = text::to_lower_ascii(query_get(query, "security").value_or("none"));

    for (const char* key : {"allowInsecure", "insecure"}) {
        if (auto v = query_get(query, key); v && !insecure_off(*v)) return err("TUNNEL_TLS_INSECURE");
    }

    if (mode == "none") return std::optional<Tls>{};
    bool reality = mode == "reality";
    if (!reality && mode != "tls" && mode != "xtls") return err(kUrlInvalid);

    Tls tls;
    auto sni = query_get(query, "sni");
    if (!sni) sni = query_get(query, "peer");
    if (sni) {
        tls.sni = text::to_lower_ascii(*sni);
    } else if (detail::is_name(server)) {
        tls.sni = server.server();
    } else {
        return err("TUNNEL_SNI_MISSING");
    }
    if (!sni_ok(tls.sni)) return err(kUrlInvalid);

    if (auto fp = query_get(query, "fp")) {
        std::string lfp = text::to_lower_ascii(*fp);
        if (!utls::fingerprint_known(lfp)) return err(kUrlInvalid);
        tls.fp = lfp;
    }

    if (reality) {
        auto pbk = query_get(query, "pbk");
        if (!pbk || pbk->size() != 43 ||
            !all_of(*pbk, [](char c) { return alnum(c) || c == '-' || c == '_'; }))
            return err(kUrlInvalid);
        // The engine hex-decodes the short id into at most 8 bytes.
        std::string_view sid = query_get(query, "sid").value_or("");
        auto hex_digit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        if (sid.size() > 16 || sid.size() % 2 != 0 || !all_of(sid, hex_digit))
            return err(kUrlInvalid);
        tls.reality = Reality{std::string(*pbk), std::string(sid)};
    }

    if (auto alpn = query_get(query, "alpn")) {
        for (auto piece : text::split(*alpn, ',')) {
            std::string_view name = text::trim_unicode(piece);
            if (name.empty()) continue;
            if (name.size() > 16 ||
                !all_of(name, [](char c) { return alnum(c) || c == '-' || c == '.' || c == '/'; }))
                return err(kUrlInvalid);
            tls.alpn.emplace_back(name);
        }
    }

    if (tls.reality && !tls.fp) tls.fp = "chrome";
    return std::optional<Tls>(std::move(tls));
}

Result<Transport> transport_from_query(const QueryPairs& query) {
    std::optional<std::string> host;
    if (auto h = query_get(query, "host")) {
        host = text::to_lower_ascii(*h);
        if (!sni_ok(*host)) return err(kUrlInvalid);
    }
    std::string path(query_get(query, "path").value_or("/"));
    std::string type = text::to_lower_ascii(query_get(query, "type").value_or("tcp"));

    if (type == "tcp" || type == "raw") {
        if (auto ht = query_get(query, "headerType"); ht && *ht != "none") return err("TUNNEL_TRANSPORT_UNSUPPORTED");
        return Transport{Transport::Tcp{}};
    }
    if (type == "ws" || type == "http" || type == "h2" || type == "httpupgrade") {
        if (!path_ok(path)) return err(kUrlInvalid);
        if (type == "http" || type == "h2") return Transport{Transport::Http{host, path}};
        auto split = VORLO_TRY(split_link_path(path));
        if (split.path.empty()) split.path = "/";
        // HTTPUpgrade has no early data in the engine: the plain path only.
        if (type == "httpupgrade") return Transport{Transport::HttpUpgrade{host, std::move(split.path)}};
        return Transport{Transport::Ws{host, std::move(split.path), split.early_data}};
    }
    if (type == "grpc" || type == "gun") {
        std::string_view name = query_get(query, "serviceName").value_or("");
        if (name.size() > 128 ||
            !all_of(name, [](char c) { return alnum(c) || c == '.' || c == '_' || c == '/' || c == '-'; }))
            return err(kUrlInvalid);
        return Transport{Transport::Grpc{std::string(name)}};
    }
    return err("TUNNEL_TRANSPORT_UNSUPPORTED");
}

bool path_ok(std::string_view path) {
    if (path.empty() || path.size() > 512 || path[0] != '/' || !text::valid_utf8(path)) return false;
    if (text::has_white_space(path)) return false;
    return detail::for_each_code_point(path, [](char32_t cp, size_t, size_t) {
        return cp > 0x20 && !(cp >= 0x7f && cp <= 0x9f);
    });
}

Result<std::string> hex_pin_to_base64(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != ':') digits.push_back(c);
    if (digits.size() != 64) return err("TUNNEL_PIN_INVALID");
    auto bytes = hex::decode(digits);
    if (!bytes) return err("TUNNEL_PIN_INVALID");
    return base64::encode(*bytes);
}

}  // namespace vorlo::tunnel
