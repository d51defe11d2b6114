/*
 * Checks and normalizes small pieces of configuration text: device IDs, file names, addresses,
 * ports, keys, URLs and `key = value` lines. The functions share no state, and bad input comes
 * back as false, as nullopt or as an error with an IDENTITY_ code. Larger checks build on smaller
 * ones: a file name is judged by the device ID rule, an address pool by the IPv4 parser and the
 * private ranges, and a required value by the lookup for an optional one.
 */
#include "exit/identity_checks.hpp"

#include "base/fail.hpp"
#include "base/text.hpp"

namespace vorlo::identity {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool digits_n(std::string_view s, size_t pos, size_t n) {
    // Keeps the loop inside the text, so callers may ask for digits beyond the end and simply get
    // false.
    if (pos + n > s.size()) return false;
    for (size_t i = pos; i < pos + n; ++i)
        if (!text::is_ascii_digit(s[i])) return false;
    return true;
}

// "VL-" 8 digits "-" 2 digits, and nothing else.
bool tail_valid(std::string_view s) {
    // The size test comes first so that s[11] exists. The pieces then cover all 14 characters: 0
    // to 2 prefix, 3 to 10 digits, 11 hyphen, 12 to 13 digits.
    return s.size() == 14 && starts_with(s, "VL-") && digits_n(s, 3, 8) && s[11] == '-' && digits_n(s, 12, 2);
}

// Only the first two octets of the network are given, so this suits prefixes up to 16 bits;
// in_net3 serves networks that need a third octet.
bool in_net(const Ipv4Addr& a, std::uint8_t b0, std::uint8_t b1, unsigned prefix) {
    std::uint32_t addr = static_cast<std::uint32_t>(a.octets[0]) << 24 | static_cast<std::uint32_t>(a.octets[1]) << 16 |
                         static_cast<std::uint32_t>(a.octets[2]) << 8 | a.octets[3];
    std::uint32_t net = static_cast<std::uint32_t>(b0) << 24 | static_cast<std::uint32_t>(b1) << 16;
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (addr & mask) == (net & mask);
}

bool in_net3(const Ipv4Addr& a, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
    return a.octets[0] == b0 && a.octets[1] == b1 && a.octets[2] == b2;
}

// Matches `key` followed by optional white space and "=" after leading white
// space; gives the trimmed value.
std::optional<std::string_view> match_entry(std::string_view line, std::string_view key) {
    size_t i = text::skip_white_space(line, 0);
    if (line.substr(i, key.size()) != key) return std::nullopt;
    // Only white space may stand between the key and "=", so a longer key that merely begins with
    // `key` does not match.
    i = text::skip_white_space(line, i + key.size());
    if (i >= line.size() || line[i] != '=') return std::nullopt;
    // Splits at the first "=" only, so a value that itself ends in "=", as a base64 key does,
    // stays whole.
    return text::trim_unicode(line.substr(i + 1));
}

std::string count_code(std::string_view key) { return "IDENTITY_DIRECTIVE_COUNT_" + upper_ascii(key); }

}  // namespace

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string normalize_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // Skips the "\n" of a "\r\n" pair so the pair gives one newline: "a\r\nb\rc" becomes
            // "a\nb\nc".
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Accepts "ZIDOV1-" or "US" plus one digit 1 to 9 and "-", then an optional platform, then the
// tail that tail_valid checks. Matching is case-sensitive throughout.
bool device_id_valid(std::string_view text) {
    std::string_view rest;
    if (starts_with(text, "ZIDOV1-")) {
        rest = text.substr(7);
    } else if (text.size() >= 4 && starts_with(text, "US") && text[2] >= '1' && text[2] <= '9' && text[3] == '-') {
        rest = text.substr(4);
    } else {
        return false;
    }
    // The first platform that matches decides the result. A tail must begin with "VL-", so no
    // platform prefix can be mistaken for one.
    for (std::string_view platform : {"Win-", "Mac-", "Linux-"})
        if (starts_with(rest, platform)) return tail_valid(rest.substr(platform.size()));
    return tail_valid(rest);
}

// Works on the part before the first hyphen without validating it: "ZIDOV1-..." gives "V1" and
// "US3-..." gives "U3". A segment of two characters or fewer gives just "U".
std::string alias_of(std::string_view device_id) {
    std::string_view segment = device_id.substr(0, device_id.find('-'));
    if (segment == "ZIDOV1") return "V1";
    return "U" + std::string(segment.size() > 2 ? segment.substr(2) : std::string_view{});
}

// Has three outcomes: an error for an unusable name, an empty optional for a usable name that is
// not a device ID, and the ID itself. Callers must tell the last two apart.
Result<std::optional<std::string>> file_name_device(std::string_view name_or_path) {
    size_t slash = name_or_path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? name_or_path : name_or_path.substr(slash + 1);
    // Tested before the other name rules, so a file called just ".enc" also gets the encrypted
    // error.
    if (name.size() >= 4 && name.substr(name.size() - 4) == ".enc") return err("IDENTITY_ENCRYPTED_UNSUPPORTED");
    if (name.empty()) return err("IDENTITY_FILE_NAME_INVALID");
    // Refuses names such as ".conf", where nothing stands before the only dot.
    if (name[0] == '.' && name.find('.', 1) == std::string_view::npos) return err("IDENTITY_FILE_NAME_INVALID");
    size_t dot = name.rfind('.');
    // Cuts at the last dot, so only one extension is removed; with two extensions the stem keeps
    // the first and fails the ID check.
    std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    if (device_id_valid(stem)) return std::optional<std::string>(std::string(stem));
    return std::optional<std::string>{};
}

std::optional<Ipv4Addr> parse_ipv4_canonical(std::string_view text) { return ip::parse_ipv4(text); }

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Five digits give at most 99999, so the sum below cannot overflow. Leading zeros are
    // accepted: "00080" is 80.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : text) {
        if (!text::is_ascii_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v < 1 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// Checks only the shape of a base64 key: 43 characters of the standard alphabet and one "=", which
// is the length 32 bytes encode to. Nothing is decoded.
bool wg_key_valid(std::string_view text) {
    if (text.size() != 44 || text[43] != '=') return false;
    for (size_t i = 0; i < 43; ++i) {
        char c = text[i];
        if (!is_alpha(c) && !text::is_ascii_digit(c) && c != '+' && c != '/') return false;
    }
    return true;
}

bool is_private_python(const Ipv4Addr& a) {
    const auto& o = a.octets;
    if (o[0] == 192 && o[1] == 0 && o[2] == 0 && (o[3] == 9 || o[3] == 10)) return false;
    return in_net(a, 0, 0, 8) || in_net(a, 10, 0, 8) || in_net(a, 127, 0, 8) || in_net(a, 169, 254, 16) ||
           in_net(a, 172, 16, 12) || in_net3(a, 192, 0, 0) || in_net3(a, 192, 0, 2) || in_net(a, 192, 168, 16) ||
           in_net(a, 198, 18, 15) || in_net3(a, 198, 51, 100) || in_net3(a, 203, 0, 113) || in_net(a, 240, 0, 4);
}

bool is_private_rfc1918(const Ipv4Addr& a) {
    return in_net(a, 10, 0, 8) || in_net(a, 172, 16, 12) || in_net(a, 192, 168, 16);
}

bool https_url_simple(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (!starts_with(text, scheme)) return false;
    // Refused anywhere in the text, which rules out fragments and user info before the host is cut
    // out.
    if (text.find_first_of("#@") != std::string_view::npos) return false;
    std::string_view after = text.substr(scheme.size());
    size_t slash = after.find('/');
    std::string_view host = after.substr(0, slash);
    if (host.empty()) return false;
    for (char c : host)
        if (!is_alpha(c) && !text::is_ascii_digit(c) && c != '-' && c != '.') return false;
    std::string_view rest = slash == std::string_view::npos ? std::string_view{} : after.substr(slash);
    return !text::has_white_space(rest);
}

Result<Ipv4Addr> parse_address_pool(std::string_view text) {
    constexpr std::string_view suffix = "/24";
    if (text.size() < suffix.size() || text.substr(text.size() - suffix.size()) != suffix)
        return err("IDENTITY_ADDRESS_POOL_INVALID");
    auto a = parse_ipv4_canonical(text.substr(0, text.size() - suffix.size()));
    if (!a || a->octets[3] != 0 || !is_private_rfc1918(*a)) return err("IDENTITY_ADDRESS_POOL_INVALID");
    return *a;
}

Result<std::optional<std::string>> optional_conf_value(const std::vector<std::string_view>& body,
                                                       std::string_view key) {
    std::optional<std::string_view> found;
    for (std::string_view line : body) {
        auto v = match_entry(line, key);
        if (!v) continue;
        // The scan goes on after the first match just to find a second one; a repeated key is an
        // error even when both values are equal.
        if (found) return err(count_code(key));
        found = v;
    }
    if (!found) return std::optional<std::string>{};
    // Copies the value, because `found` is only a view into the caller's lines.
    return std::optional<std::string>(std::string(*found));
}

Result<std::string> conf_value(const std::vector<std::string_view>& body, std::string_view key) {
    auto v = VORLO_TRY(optional_conf_value(body, key));
    // A missing key gets the same code as a repeated one: both mean the count is not exactly one.
    if (!v.has_value()) return err(count_code(key));
    return std::move(*v);
}

}  // namespace vorlo::identity
