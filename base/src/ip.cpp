/*
 * Reads and prints addresses by hand and checks host names by their labels. The parsers walk the
 * text with one index and give nothing at the first departure from the grammar or when text is
 * left over. The IPv6 parser hands a dotted tail to the IPv4 parser, and the IPv6 formatter prints
 * mapped addresses through the IPv4 one.
 */
#include "base/ip.hpp"

#include <cstdio>

#include "base/hex.hpp"

namespace vorlo::ip {

namespace {

bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::optional<Ipv4Addr> parse_ipv4(std::string_view text) {
    Ipv4Addr a;
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
        size_t start = i;
        unsigned value = 0;
        // Stopping after three digits bounds value at 999, so it cannot overflow. A fourth digit
        // then fails the "." test of the next part or, in the last part, the end-of-text test.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        size_t len = i - start;
        if (len == 0 || value > 255) return std::nullopt;
        if (len > 1 && text[start] == '0') return std::nullopt;
        a.octets[static_cast<size_t>(part)] = static_cast<std::uint8_t>(value);
    }
    if (i != text.size()) return std::nullopt;
    return a;
}

// Groups collect in head until a "::" is seen and in tail afterwards; the gap between them is
// filled with zeros once the text is used up.
std::optional<Ipv6Addr> parse_ipv6(std::string_view text) {
    // Groups before and after the "::" (if any), as 16-bit values.
    std::array<std::uint16_t, 8> head{}, tail{};
    size_t nhead = 0, ntail = 0;
    bool compressed = false;
    size_t i = 0;
    // A leading "::" is taken here because the loop expects every round to begin with a group; a
    // single leading ":" has no such group before it and fails.
    if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
        compressed = true;
        i = 2;
        if (i == text.size()) return Ipv6Addr{};
    } else if (text.empty() || text[0] == ':') {
        return std::nullopt;
    }
    auto push = [&](std::uint16_t g) {
        auto& arr = compressed ? tail : head;
        auto& n = compressed ? ntail : nhead;
        if (nhead + ntail >= 8) return false;
        arr[n++] = g;
        return true;
    };
    while (true) {
        // One group, or the trailing dotted IPv4 part.
        size_t start = i;
        unsigned value = 0;
        // Reads up to five digits, one more than allowed, so that the length test below can tell a
        // group that is too long.
        while (i < text.size() && hex::digit_value(text[i]) >= 0 && i - start < 5) {
            value = value * 16 + static_cast<unsigned>(hex::digit_value(text[i]));
            ++i;
        }
        if (i < text.size() && text[i] == '.') {
            // The digits just read as hex are read again as decimal from the start of the group.
            // parse_ipv4 must use up all remaining text, so a dotted part can stand only at the
            // end.
            auto v4 = parse_ipv4(text.substr(start));
            if (!v4) return std::nullopt;
            const auto& o = v4->octets;
            // Two octets make one group: 192.168 becomes 0xc0a8. The dotted part thus counts as
            // two of the eight groups.
            if (!push(static_cast<std::uint16_t>(o[0] << 8 | o[1]))) return std::nullopt;
            if (!push(static_cast<std::uint16_t>(o[2] << 8 | o[3]))) return std::nullopt;
            i = text.size();
            break;
        }
        size_t len = i - start;
        if (len == 0 || len > 4) return std::nullopt;
        if (!push(static_cast<std::uint16_t>(value))) return std::nullopt;
        if (i == text.size()) break;
        if (text[i] != ':') return std::nullopt;
        ++i;
        // A second ":" right after the separator makes it a "::". A third one, as in "1:::2",
        // leaves the next round with an empty group, which fails.
        if (i < text.size() && text[i] == ':') {
            if (compressed) return std::nullopt;
            compressed = true;
            ++i;
            if (i == text.size()) break;
        } else if (i == text.size()) {
            return std::nullopt;  // a single trailing ":"
        }
    }
    size_t total = nhead + ntail;
    // A "::" must stand for at least one group, so at most seven may be written beside it.
    if (compressed ? total > 7 : total != 8) return std::nullopt;
    std::array<std::uint16_t, 8> groups{};
    for (size_t k = 0; k < nhead; ++k) groups[k] = head[k];
    // The tail is set against the right end: in "1::2:3" ntail is 2, so its groups land at 6 and
    // 7.
    for (size_t k = 0; k < ntail; ++k) groups[8 - ntail + k] = tail[k];
    Ipv6Addr a;
    for (size_t k = 0; k < 8; ++k) {
        a.bytes[2 * k] = static_cast<std::uint8_t>(groups[k] >> 8);
        a.bytes[2 * k + 1] = static_cast<std::uint8_t>(groups[k] & 0xff);
    }
    return a;
}

std::string format_ipv4(const Ipv4Addr& a) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a.octets[0], a.octets[1], a.octets[2], a.octets[3]);
    return buf;
}

std::string format_ipv6(const Ipv6Addr& a) {
    std::array<unsigned, 8> g{};
    for (size_t k = 0; k < 8; ++k) g[k] = static_cast<unsigned>(a.bytes[2 * k] << 8 | a.bytes[2 * k + 1]);
    bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
    if (mapped) {
        Ipv4Addr v4{{a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]}};
        return "::ffff:" + format_ipv4(v4);
    }
    // Longest run of zero groups, first one on a tie; a lone zero stays "0".
    size_t best = 8, best_len = 0;
    for (size_t k = 0; k < 8;) {
        if (g[k] != 0) { ++k; continue; }
        size_t s = k;
        while (k < 8 && g[k] == 0) ++k;
        // The strict comparison keeps the earlier run when two are equally long.
        if (k - s > best_len) { best = s; best_len = k - s; }
    }
    // Index 8 is outside the printing loop, so no "::" is written.
    if (best_len < 2) best = 8;
    std::string out;
    char buf[8];
    for (size_t k = 0; k < 8; ++k) {
        if (k == best) {
            out += "::";
            // Stops on the last group of the run, and the loop's own ++k steps past it. For groups
            // 1,0,0,0,0,0,0,1 k goes from 1 to 6, then 7, and the result is "1::1".
            k += best_len - 1;
            continue;
        }
        // No separator at the start or after "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", g[k]);
        out += buf;
    }
    return out;
}

bool hostname_valid(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty label covers a leading dot, a doubled dot and a trailing one: after "a." start
        // equals the text's size, and substr gives an empty view there.
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!is_alnum(c) && c != '-') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace vorlo::ip
