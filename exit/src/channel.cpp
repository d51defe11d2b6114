// One reader for a pasted channel, and the names of what people paste that
// is not one link: a message or page around a link, several links, or a
// provider's subscription.
#include "exit/channel.hpp"

#include <array>
#include <cctype>

#include "base/text.hpp"
#include "exit/secret.hpp"

namespace vorlo::channel {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Proxy addresses as people write them beside the links: the proxy reader
// takes only some of them, but each one is an address all the same.
constexpr std::array<std::string_view, 4> kProxySchemes = {"http", "https", "socks5", "socks5h"};

bool scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool known_scheme(std::string_view scheme) {
    const std::string lower = text::to_lower_ascii(scheme);
    for (auto s : kProxySchemes)
        if (lower == s) return true;
    return tunnel::link_scheme(lower);
}

// Where a link or address of a known scheme starts in `t`: its scheme's
// first letter (RFC 3986: a letter, then letters, digits, "+", "-", ".").
std::vector<std::size_t> link_starts(std::string_view t) {
    std::vector<std::size_t> out;
    for (std::size_t sep = t.find("://"); sep != std::string_view::npos; sep = t.find("://", sep + 3)) {
        std::size_t from = sep;
        while (from > 0 && scheme_char(t[from - 1])) --from;
        while (from < sep && !std::isalpha(static_cast<unsigned char>(t[from]))) ++from;
        if (from < sep && known_scheme(t.substr(from, sep - from))) out.push_back(from);
    }
    return out;
}

// Exactly one link and nothing around it: the link reader's own code says
// what is wrong with it.
bool holds_links(std::string_view t) {
    const auto starts = link_starts(t);
    if (starts.empty()) return false;
    if (starts.size() > 1 || starts.front() != 0) return true;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (text::white_space_len(t, i) > 0) return true;
    return false;
}

// A subscription is base64 of lines of links, often wrapped at 76 columns.
bool subscription(std::string_view t) {
    std::string packed;
    for (char c : t) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        const bool b64 = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '-' ||
                         c == '_' || c == '=';
        if (!b64) return false;
        packed += c;
    }
    auto decoded = tunnel::b64_decode_any(packed);
    if (!decoded || !text::valid_utf8(*decoded)) return false;
    const bool links = !link_starts(*decoded).empty();
    wipe_string(*decoded);  // the links carry their passwords
    return links;
}

}  // namespace

Result<Channel> parse(std::string_view text, std::optional<std::string_view> user,
                      std::optional<std::string_view> password, std::optional<std::uint16_t> engine_port) {
    std::string_view t = text::trim_unicode(text);
    while (t.starts_with(kBom)) t = text::trim_unicode(t.substr(kBom.size()));

    std::string refused;
    if (tunnel::is_tunnel_link(t)) {
        auto link = tunnel::parse_tunnel_link(t, engine_port);
        if (link) return Channel{std::move(*link)};
        refused = link.error();
    } else {
        auto proxy = proxy::parse_user_proxy(t, user, password, engine_port);
        if (proxy) return Channel{std::move(*proxy)};
        refused = proxy.error();
    }
    if (subscription(t)) return err(kSubscription);
    if (holds_links(t)) return err(kLinkInText);
    return err(std::move(refused));
}

}  // namespace vorlo::channel
