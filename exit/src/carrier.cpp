/*
 * Turns rows of "|"-separated key=value fields into carrier values and gives nothing at all for a
 * row that fails a check. A Hy2 row comes from a "#" directive of the key file and must hold its
 * fields in one fixed order; TCP rows come one to a line and may order theirs freely. Both forms
 * go through split_row and must name the host the caller expects. Until the last step the fields
 * are views into the caller's text, so that text has to outlive the call.
 */
#include "exit/carrier.hpp"

#include <array>

#include "base/text.hpp"
#include "exit/identity_checks.hpp"
#include "exit/utls.hpp"

namespace vorlo::identity {

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alnum(char c) { return text::is_ascii_digit(c) || is_lower(c) || (c >= 'A' && c <= 'Z'); }
bool is_lower_hex(char c) { return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }

template <class Pred>
bool all_of(std::string_view s, Pred p) {
    for (char c : s)
        if (!p(c)) return false;
    return true;
}

struct Field {
    std::string_view key, value;
};

// Splits at every "|" and each field at its first "="; nothing when the row is
// empty, a field is empty or has no "=", or a key is not in `keys`.
template <size_t N>
std::optional<std::vector<Field>> split_row(std::string_view row, const std::array<std::string_view, N>& keys) {
    if (row.empty()) return std::nullopt;
    std::vector<Field> out;
    for (std::string_view f : text::split(row, '|')) {
        // Cutting at the first "=" keeps a value whole when it holds "=" itself: "spki=ab=" gives
        // the key "spki" and the value "ab=". Repeated keys pass here, and each row parser deals
        // with them in its own way.
        size_t eq = f.find('=');
        if (f.empty() || eq == std::string_view::npos) return std::nullopt;
        Field field{f.substr(0, eq), f.substr(eq + 1)};
        bool known = false;
        for (std::string_view k : keys) known = known || k == field.key;
        if (!known) return std::nullopt;
        out.push_back(field);
    }
    return out;
}

bool password_ok(std::string_view s) { return s.size() >= 20 && s.size() <= 64 && all_of(s, is_alnum); }

bool sni_ok(std::string_view s) {
    return s.size() >= 4 && s.size() <= 253 &&
           all_of(s, [](char c) { return is_lower(c) || text::is_ascii_digit(c) || c == '-' || c == '.'; });
}

// The length test refuses "443" before parse_port is asked, since a range bound needs four or five
// digits.
std::optional<std::uint16_t> range_port(std::string_view s) {
    if (s.size() < 4 || s.size() > 5 || !all_of(s, text::is_ascii_digit)) return std::nullopt;
    return parse_port(s);
}

// Accepts the 8-4-4-4-12 form in lower-case hex only; an upper-case id is refused, not folded.
bool uuid_ok(std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !is_lower_hex(s[i])) return false;
    }
    return true;
}

// The order is part of the row format: parse_hy2_row requires it and reads its values by these
// indexes. For kTcpKeys the order only numbers the slots that parse_tcp_carrier_row fills.
constexpr std::array<std::string_view, 8> kHy2Keys{"host", "port", "ports", "pw", "obfs", "obfspw", "sni", "spki"};
constexpr std::array<std::string_view, 7> kTcpKeys{"host", "port", "uuid", "pbk", "sid", "sni", "fp"};

}  // namespace

// Matches "#", the name and "=", with optional white space between them. `value` may be null for a
// mere test, and is left untouched when the line does not match.
bool header_directive(std::string_view line, std::string_view name, std::string_view* value) {
    if (line.empty() || line[0] != '#') return false;
    size_t i = text::skip_white_space(line, 1);
    if (line.substr(i, name.size()) != name) return false;
    i = text::skip_white_space(line, i + name.size());
    // The "=" must follow the name directly or after white space, so a search for "Exit" does not
    // match "# ExitNode = x".
    if (i >= line.size() || line[i] != '=') return false;
    if (value) *value = text::trim_unicode(line.substr(i + 1));
    return true;
}

std::optional<Hy2Carrier> parse_hy2_row(std::string_view row, const Ipv4Addr& expected_host) {
    if (row.empty() || row.back() == '|') return std::nullopt;
    auto fields = split_row(row, kHy2Keys);
    // The count and the comparison by position together prove that each key occurs exactly once; a
    // repeated key would sit in another key's place and fail.
    if (!fields || fields->size() != kHy2Keys.size()) return std::nullopt;
    for (size_t i = 0; i < kHy2Keys.size(); ++i)
        if ((*fields)[i].key != kHy2Keys[i]) return std::nullopt;
    auto value = [&](size_t i) { return (*fields)[i].value; };

    auto host = parse_ipv4_canonical(value(0));
    if (!host) return std::nullopt;
    auto port = parse_port(value(1));
    if (!port) return std::nullopt;
    std::string_view ports = value(2);
    size_t dash = ports.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto first = range_port(ports.substr(0, dash));
    auto last = range_port(ports.substr(dash + 1));
    // The range must rise: "20000-30000" passes, while "20000-20000" and "900-2000" do not.
    if (!first || !last || *first < 1024 || *first >= *last) return std::nullopt;
    if (!password_ok(value(3))) return std::nullopt;
    if (value(4) != "salamander") return std::nullopt;
    if (!password_ok(value(5))) return std::nullopt;
    if (!sni_ok(value(6))) return std::nullopt;
    if (!wg_key_valid(value(7))) return std::nullopt;
    if (!(*host == expected_host)) return std::nullopt;

    Hy2Carrier c;
    c.host = *host;
    c.port = *port;
    c.ports_first = *first;
    c.ports_last = *last;
    c.pw = Secret(value(3));
    c.obfspw = Secret(value(5));
    c.sni = std::string(value(6));
    c.spki = std::string(value(7));
    return c;
}

Hy2Header hy2_header(std::string_view key_file_text, const Ipv4Addr& endpoint) {
    std::optional<std::string_view> row;
    for (std::string_view line : text::split(key_file_text, '\n')) {
        std::string_view v;
        if (!header_directive(line, "Hy2Carrier", &v)) continue;
        // A second row makes the header invalid even when both are equal, so neither is picked
        // silently. Absent is kept for a text with no such directive.
        if (row) return Hy2Header::invalid();
        row = v;
    }
    if (!row) return Hy2Header::absent();
    auto c = parse_hy2_row(*row, endpoint);
    if (!c) return Hy2Header::invalid();
    return Hy2Header::present(std::move(*c));
}

std::optional<TcpCarrier> parse_tcp_carrier_row(std::string_view row, const Ipv4Addr& expected_host) {
    while (!row.empty() && (row.back() == '\r' || row.back() == '\n')) row.remove_suffix(1);
    auto fields = split_row(row, kTcpKeys);
    if (!fields) return std::nullopt;
    // A key missing from the row leaves its view empty, and the checks below then refuse it, as an
    // empty uuid is not 36 characters long. When a key is repeated, its last value stands.
    std::array<std::string_view, kTcpKeys.size()> v{};
    for (const Field& f : *fields)
        for (size_t i = 0; i < kTcpKeys.size(); ++i)
            if (f.key == kTcpKeys[i]) v[i] = f.value;

    auto host = parse_ipv4_canonical(v[0]);
    if (!host || !(*host == expected_host)) return std::nullopt;
    auto port = parse_port(v[1]);
    if (!port) return std::nullopt;
    if (!uuid_ok(v[2])) return std::nullopt;
    if (v[3].size() != 43 || !all_of(v[3], [](char c) { return is_alnum(c) || c == '-' || c == '_'; }))
        return std::nullopt;
    // The short id is hex-decoded by the engine: whole bytes only.
    if (v[4].size() < 2 || v[4].size() > 16 || v[4].size() % 2 != 0 || !all_of(v[4], is_lower_hex))
        return std::nullopt;
    if (!sni_ok(v[5])) return std::nullopt;
    if (!utls::fingerprint_known(v[6])) return std::nullopt;

    TcpCarrier c;
    c.host = *host;
    c.port = *port;
    c.uuid = Secret(v[2]);
    c.pbk = std::string(v[3]);
    c.sid = std::string(v[4]);
    c.sni = std::string(v[5]);
    c.fp = std::string(v[6]);
    return c;
}

// A row that fails is left out without affecting the others, so an empty result can mean no rows
// or no valid ones. File order and duplicates are kept.
std::vector<TcpCarrier> parse_tcp_carriers(std::string_view file_text, const Ipv4Addr& expected_host) {
    std::vector<TcpCarrier> out;
    for (std::string_view line : text::split(file_text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = text::trim_unicode(line);
        if (line.empty() || line[0] == '#') continue;
        if (auto c = parse_tcp_carrier_row(line, expected_host)) out.push_back(std::move(*c));
    }
    return out;
}

}  // namespace vorlo::identity
