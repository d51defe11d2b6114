#include "core/health_text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "enum_rows.hpp"

namespace vorlo::health {

namespace {

using L = DetailLabel;

struct LabelText {
    DetailLabel id;
    std::string_view zh;
    std::string_view en;
};

// One row per label, in the order of DetailLabel.
constexpr std::array<LabelText, static_cast<std::size_t>(DetailLabel::count)> kLabels = {{
    {L::native, "原生", "Native"},
    {L::npm, "npm", "npm"},
    {L::desktop, "桌面版", "Desktop"},
    {L::vscode, "VS Code", "VS Code"},
    {L::cursor, "Cursor", "Cursor"},
    {L::windsurf, "Windsurf", "Windsurf"},
    {L::leftover, "旧版残留", "Leftover"},
    {L::rules, "规则", "Rules"},
    {L::process, "进程", "Process"},
    {L::keychain, "钥匙串", "Keychain"},
    {L::sign_in_file, "登录信息文件", "Sign-in file"},
    {L::channel_address, "通道地址", "Channel address"},
    {L::site_lookups, "网址查询", "Site lookups"},
    {L::local_port, "本机端口", "Local port"},
    {L::other_network_app, "其他网络软件", "Other network app"},
    {L::limits, "边界", "Limits"},
    {L::known_problem, "已知问题", "Known problem"},
    {L::unverified, "未确认来源", "Unverified"},
    {L::network_setting, "上网设置", "Network setting"},
    {L::address_rewrite, "网址改写", "Address rewrite"},
    {L::startup_item, "启动项", "Startup item"},
    {L::executable, "可执行文件", "Executable"},
    {L::settings_layer, "设置层", "Settings layer"},
    {L::precedence, "优先级", "Precedence"},
    {L::managed_settings, "统一配置", "Managed settings"},
    {L::config_folder, "配置目录", "Config folder"},
    {L::editor_settings, "编辑器设置", "Editor settings"},
    {L::package_source, "安装来源", "Package source"},
    {L::account, "登录账号", "Account"},
    {L::api_key, "API 密钥", "API key"},
    {L::unread, "没读到", "Unread"},
}};
static_assert(rows_in_enum_order(kLabels), "one row per label, in the order of DetailLabel");

// The home without its trailing slashes; nothing when that leaves it empty.
std::optional<std::string_view> trimmed_home(const std::optional<std::string>& home) {
    if (!home) return std::nullopt;
    std::string_view h = *home;
    while (!h.empty() && h.back() == '/') h.remove_suffix(1);
    if (h.empty()) return std::nullopt;
    return h;
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Byte offsets where each character starts.
std::vector<size_t> char_starts(std::string_view s) {
    std::vector<size_t> out;
    for (size_t i = 0; i < s.size(); ++i)
        if (!is_utf8_continuation(s[i])) out.push_back(i);
    return out;
}

// One or more ASCII digits whose value fits in `T`.
template <class T>
std::optional<T> parse_decimal(std::string_view digits) {
    if (!text::all_ascii_digits(digits)) return std::nullopt;
    T v{};
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, v);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return v;
}

std::optional<std::uint16_t> parse_port(std::string_view digits) { return parse_decimal<std::uint16_t>(digits); }

// inet_pton reads a C string, so a text with a NUL inside would be judged by
// its first part only ("127.0.0.1\0.example" as loopback).
bool parse_ip(std::string_view text, int family, unsigned char* out) {
    if (text.find('\0') != std::string_view::npos) return false;
    const std::string s(text);
    return inet_pton(family, s.c_str(), out) == 1;
}

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

}  // namespace

std::string_view label(DetailLabel l, Language lang) {
    const auto& t = kLabels[static_cast<size_t>(l)];
    return language::pick(lang, t.zh, t.en);
}

std::string display_path(const std::optional<std::string>& home, std::string_view path) {
    auto h = trimmed_home(home);
    if (!h) return std::string(path);
    if (path == *h) return "~";
    if (path.size() > h->size() && path.substr(0, h->size()) == *h && path[h->size()] == '/')
        return "~" + std::string(path.substr(h->size()));
    return std::string(path);
}

bool under_home(const std::optional<std::string>& home, std::string_view path) {
    auto h = trimmed_home(home);
    if (!h) return false;
    return path.size() > h->size() && path.substr(0, h->size()) == *h && path[h->size()] == '/';
}

bool is_loopback(std::string_view host) {
    auto bracket = [](char c) { return c == '[' || c == ']'; };
    while (!host.empty() && bracket(host.front())) host.remove_prefix(1);
    while (!host.empty() && bracket(host.back())) host.remove_suffix(1);
    if (text::to_lower_ascii(host) == "localhost") return true;
    unsigned char v4[4];
    if (parse_ip(host, AF_INET, v4)) return v4[0] == 127;
    unsigned char v6[16];
    if (parse_ip(host, AF_INET6, v6)) {
        static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(v6, kLoop, 16) == 0;
    }
    return false;
}

std::string mask_secret(std::string_view secret) {
    std::string_view s = text::trim_unicode(secret);
    auto starts = char_starts(s);
    if (starts.size() <= 8) return "****";
    size_t head_end = starts[4];
    size_t tail_begin = starts[starts.size() - 4];
    return std::string(s.substr(0, head_end)) + "…" + std::string(s.substr(tail_begin));
}

std::string mask_ip(std::string_view address) {
    std::string_view a = text::trim_unicode(address);
    unsigned char v4[4];
    if (parse_ip(a, AF_INET, v4))
        return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + ".x";
    unsigned char v6[16];
    if (parse_ip(a, AF_INET6, v6)) {
        std::string out;
        for (int g = 0; g < 3; ++g) {
            unsigned v = (static_cast<unsigned>(v6[2 * g]) << 8) | v6[2 * g + 1];
            char group[4];
            out.append(group, std::to_chars(group, group + sizeof group, v, 16).ptr);
            out += ':';
        }
        return out + ":x";
    }
    return "x";
}

namespace {

// A split URL and what its display needs beyond the parts: whether the host
// was written in "[...]" and the raw host-and-port text.
struct Split {
    UrlParts parts;
    bool bracketed = false;
    std::string_view host_port;
};

std::optional<Split> split_url_impl(std::string_view input) {
    std::string_view t = text::trim_unicode(input);
    if (t.empty()) return std::nullopt;
    Split s;
    UrlParts& parts = s.parts;

    std::string_view remainder = t;
    if (auto sep = t.find("://"); sep != std::string_view::npos) {
        std::string_view prefix = t.substr(0, sep);
        bool valid = true;
        for (char c : prefix) valid = valid && scheme_char(c);
        if (valid) {
            parts.scheme = std::string(prefix);
            remainder = t.substr(sep + 3);
        }
    }

    size_t auth_end = remainder.find_first_of("/?#");
    if (auth_end == std::string_view::npos) auth_end = remainder.size();
    std::string_view authority = remainder.substr(0, auth_end);
    parts.rest = std::string(remainder.substr(auth_end));

    std::string_view host_port = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        host_port = authority.substr(at + 1);
        if (auto colon = info.find(':'); colon != std::string_view::npos) {
            parts.user = std::string(info.substr(0, colon));
            parts.password = std::string(info.substr(colon + 1));
        } else {
            parts.user = std::string(info);
        }
    }
    s.host_port = host_port;

    if (!host_port.empty() && host_port.front() == '[' && host_port.find(']') != std::string_view::npos) {
        size_t close = host_port.find(']');
        s.bracketed = true;
        parts.host = std::string(host_port.substr(1, close - 1));
        std::string_view after = host_port.substr(close + 1);
        if (after.size() >= 2 && after.front() == ':') {
            std::string_view digits = after.substr(1);
            if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
            parts.port = parse_port(digits);
        }
    } else if (auto colon = host_port.rfind(':'); colon != std::string_view::npos &&
                                                  text::all_ascii_digits(host_port.substr(colon + 1))) {
        parts.host = std::string(host_port.substr(0, colon));
        parts.port = parse_port(host_port.substr(colon + 1));
    } else {
        parts.host = std::string(host_port);
    }

    if (parts.host.empty()) return std::nullopt;
    return s;
}

// Where the readers of a proxy setting start its authority. A WHATWG URL
// (Node, the browsers) skips any run of "/" and "\\" after "http:" and
// drops tabs and line breaks; curl takes one to three slashes; a text with
// no scheme, or a "scheme:" with no slash after it ("user:pw@host",
// "http:user:pw@host"), Go's and curl's proxy readers read as a host with
// "http://" put before it, from its first byte.
std::vector<size_t> authority_starts(std::string_view t) {
    auto ignored = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
    size_t i = 0;
    while (i < t.size() && (scheme_char(t[i]) || ignored(t[i]))) ++i;
    if (i == 0 || i == t.size() || t[i] != ':') return {0};
    size_t after = i + 1;
    bool slashed = false;
    while (after < t.size() && (t[after] == '/' || t[after] == '\\' || ignored(t[after]))) {
        slashed = slashed || !ignored(t[after]);
        ++after;
    }
    if (slashed) return {after};
    return {0, after};
}

// Whatever any of those readers would take for the password: from after the
// first ":" of an authority up to the last "@" in the text. A password may
// hold "/", "?" or "#" (ending the authority early) or begin with digits
// (reading as a port), so the widest reading is the one that never shows
// it. The range is [first, second).
std::optional<std::pair<size_t, size_t>> password_range(std::string_view t) {
    const size_t at = t.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    std::optional<size_t> first;
    for (size_t start : authority_starts(t)) {
        if (start > at) continue;
        const size_t colon = t.find(':', start);
        if (colon < at && (!first || colon + 1 < *first)) first = colon + 1;
    }
    if (!first) return std::nullopt;
    return std::pair{*first, at};
}

bool is_ip(std::string_view host, int family) {
    unsigned char buf[16];
    return parse_ip(host, family, buf);
}

// The host as shown: an address of another machine loses its last part, as
// everywhere in the report; names and loopback addresses stay as written.
std::string display_host(const Split& s) {
    const UrlParts& p = s.parts;
    // An IPv6 address written without brackets splits at its last colon as
    // if that were a port; show the whole address masked and no port.
    if (!s.bracketed && p.port && is_ip(s.host_port, AF_INET6))
        return is_loopback(s.host_port) ? std::string(s.host_port) : mask_ip(s.host_port);
    std::string host = p.host;
    if ((is_ip(host, AF_INET) || is_ip(host, AF_INET6)) && !is_loopback(host)) host = mask_ip(host);
    // Brackets go back around an address that had them; a host that merely
    // holds a colon ("host:8x") is shown as written.
    if (s.bracketed && host.find(':') != std::string::npos) host = "[" + host + "]";
    if (p.port) host += ":" + std::to_string(*p.port);
    return host;
}

std::string rebuild(const Split& s) {
    const UrlParts& p = s.parts;
    std::string out;
    if (p.scheme) out += *p.scheme + "://";
    if (p.user) {
        out += *p.user;
        if (p.password) out += ":****";
        out += '@';
    }
    out += display_host(s);
    out += p.rest;
    return out;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view input) {
    auto s = split_url_impl(input);
    if (!s) return std::nullopt;
    return std::move(s->parts);
}

namespace {

// Query keys whose values are credentials (api_key, access_token,
// client_secret, …): a report is pasted into tickets.
bool names_a_secret(std::string_view key) {
    const std::string k = text::to_lower_ascii(key);
    for (std::string_view word : {"key", "token", "secret", "password", "passwd"})
        if (k.find(word) != std::string::npos) return true;
    return false;
}

// Hides the values of such keys in the query and in the fragment (where a
// sign-in answer may carry its token), each "&"- or "#"-separated piece on
// its own.
std::string mask_query(std::string text) {
    const size_t start = text.find_first_of("?#");
    if (start == std::string::npos) return text;
    std::string out = text.substr(0, start + 1);
    size_t i = start + 1;
    while (i <= text.size()) {
        size_t end = text.find_first_of("&#", i);
        if (end == std::string::npos) end = text.size();
        std::string_view piece = std::string_view(text).substr(i, end - i);
        const size_t eq = piece.find('=');
        if (eq != std::string_view::npos && eq + 1 < piece.size() && names_a_secret(piece.substr(0, eq)))
            out += std::string(piece.substr(0, eq + 1)) + "****";
        else
            out += piece;
        if (end < text.size()) out += text[end];
        i = end + 1;
    }
    return out;
}

std::string mask_password(std::string_view t) {
    auto range = password_range(t);
    if (!range) {
        auto s = split_url_impl(t);
        return s ? rebuild(*s) : std::string(t);
    }
    std::string hidden = std::string(t.substr(0, range->first)) + "****" + std::string(t.substr(range->second));
    // With the password hidden the text usually splits; then the host is shown
    // as for any other URL.
    if (auto s = split_url_impl(hidden); s && s->parts.password) return rebuild(*s);
    return hidden;
}

}  // namespace

std::string mask_url(std::string_view input) { return mask_query(mask_password(text::trim_unicode(input))); }

SettingVerdict classify(SettingKind kind, std::string_view value, const std::vector<std::uint16_t>& engine_ports) {
    std::string_view v = text::trim_unicode(value);
    if (v.empty()) return SettingVerdict::None;
    if (kind == SettingKind::Key) return SettingVerdict::Other;
    if (kind != SettingKind::Proxy && kind != SettingKind::ApiBase) return SettingVerdict::None;
    auto parts = split_url(v);
    if (!parts) return SettingVerdict::Other;
    if (kind == SettingKind::ApiBase) {
        std::string host = text::to_lower_ascii(parts->host);
        std::string suffix = "." + std::string(kVendorDomain);
        if (host == kVendorDomain ||
            (host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0))
            return SettingVerdict::Official;
    }
    if (is_loopback(parts->host) && parts->port) {
        for (auto p : engine_ports)
            if (p == *parts->port) return SettingVerdict::Ours;
    }
    return SettingVerdict::Other;
}

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text_in) {
    std::string_view t = text::trim_unicode(text_in);
    while (!t.empty() && t.front() == 'v') t.remove_prefix(1);
    if (auto cut = t.find_first_of("-+"); cut != std::string_view::npos) t = t.substr(0, cut);
    std::vector<std::uint64_t> out;
    for (auto part : text::split(t, '.')) {
        auto v = parse_decimal<std::uint64_t>(part);
        if (!v) return std::nullopt;
        out.push_back(*v);
    }
    return out;
}

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
    auto va = parse_version(a);
    auto vb = parse_version(b);
    if (!va || !vb) return std::nullopt;
    size_t n = std::max(va->size(), vb->size());
    for (size_t i = 0; i < n; ++i) {
        std::uint64_t x = i < va->size() ? (*va)[i] : 0;
        std::uint64_t y = i < vb->size() ? (*vb)[i] : 0;
        if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
}

}  // namespace vorlo::health
