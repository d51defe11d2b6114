#include "daemon-macos/fence/pf_anchor.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "exit/date.hpp"

namespace vorlo::pf {

namespace {

std::optional<std::uint32_t> parse_decimal_u32(std::string_view s) {
    if (!text::all_ascii_digits(s)) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string run_text(std::uint64_t from, std::uint64_t to) {
    return from == to ? std::to_string(from) : std::to_string(from) + ":" + std::to_string(to);
}

}  // namespace

const std::string& blocked_local_ports() {
    static const std::string all = std::string(kLocalProxyPorts) + ", " + std::string(kLocalDnsPorts);
    return all;
}

std::string anchor_text_with(std::uint32_t gid, std::uint16_t port, const std::vector<std::uint16_t>& allowed,
                             const AnchorStage& stage) {
    const std::string g = std::to_string(gid);
    const std::string p = std::to_string(port);
    const std::string ports = ports_minus_whitelist(blocked_local_ports(), allowed);
    std::string out;
    auto line = [&out](std::string_view l) {
        out += l;
        out += '\n';
    };
    line("# com.brenmoor: sockets owned by group " + g +
         " (Claude started inside the Brenmoor fence) may only reach loopback, where 127.0.0.1:" + p + " and [::1]:" +
         p + " are the Brenmoor engine");
    line("# Local proxy listeners (Clash / mihomo / v2ray / sing-box / Tor / Privoxy) and the local DNS / DoT / mDNS "
         "ports are not an exit: blocked first.");
    line("# Ports the user allows in Brenmoor's settings (one per line, 1024-65535) are taken out of that list by "
         "install and by the guard.");
    for (const char* family : {"inet", "inet6"})
        line(std::string("block out quick on lo0 ") + family + " proto { tcp, udp } from any to any port { " + ports +
             " } group " + g);
    if (stage.engine_pass) {
        line("pass out quick on lo0 inet proto tcp from any to 127.0.0.1 port " + p + " group " + g + " keep state");
        line("pass out quick on lo0 inet6 proto tcp from any to ::1 port " + p + " group " + g + " keep state");
    } else {
        line("# engine port " + p +
             " not passed yet: the Brenmoor engine has not answered its health probe (deny stage)");
    }
    line("pass out quick on lo0 inet group " + g);
    line("pass out quick on lo0 inet6 group " + g);
    if (stage.temp_allow_until) {
        const std::int64_t t = *stage.temp_allow_until;
        line("# temporary allow window (protect.allow_temp) until " + std::to_string(t) + " (" +
             date::rfc3339_local(t) + ")");
        line("pass out quick inet all group " + g + " no state");
        line("pass out quick inet6 all group " + g + " no state");
    }
    line("block return out quick inet all group " + g);
    line("block return out quick inet6 all group " + g);
    return out;
}

std::string ports_minus_whitelist(std::string_view list, const std::vector<std::uint16_t>& allowed) {
    std::vector<std::uint16_t> cut(allowed);
    std::sort(cut.begin(), cut.end());
    cut.erase(std::unique(cut.begin(), cut.end()), cut.end());

    std::string compact;
    for (char c : list)
        if (c != ' ') compact += c;

    std::vector<std::string> runs;
    for (std::string_view piece : text::split(compact, ',')) {
        if (piece.empty()) continue;
        const size_t colon = piece.find(':');
        auto a = parse_decimal_u32(piece.substr(0, colon));
        auto b = colon == std::string_view::npos ? a : parse_decimal_u32(piece.substr(colon + 1));
        if (!a || !b) {
            // Not ours to judge: a piece we cannot read stays blocked as written.
            runs.emplace_back(piece);
            continue;
        }
        // Walk A..B through the allowed ports inside it instead of port by
        // port: each allowed port ends the run before it.
        std::uint64_t start = *a;
        const std::uint64_t last = *b;
        for (auto it = std::lower_bound(cut.begin(), cut.end(), *a); it != cut.end() && *it <= last; ++it) {
            if (*it > start) runs.push_back(run_text(start, *it - 1));
            start = std::uint64_t(*it) + 1;
        }
        if (start <= last) runs.push_back(run_text(start, last));
    }
    if (runs.empty()) return std::string(list);
    std::string out;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (i) out += ", ";
        out += runs[i];
    }
    return out;
}

std::vector<std::uint16_t> read_whitelist(const Sys& sys, const Layout& layout) {
    const auto path = layout.state_dir() / std::string(kWhitelistFile);
    if (!sys.is_regular_file(path)) return {};
    auto text = sys.read_string(path);
    if (!text) return {};
    return parse_whitelist(*text);
}

Result<void, Fail> write_whitelist(Sys& sys, const Layout& layout, std::vector<std::uint16_t> ports) {
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    std::string text;
    for (auto port : ports)
        if (port >= 1024) text += std::to_string(port) + "\n";
    VORLO_TRY_VOID(sys.ensure_dir(layout.state_dir(), 0700, Owner::root_wheel()));
    return sys.write_atomic(layout.state_dir() / std::string(kWhitelistFile), text, 0644, Owner::root_wheel());
}

std::vector<std::uint16_t> parse_port_list(std::string_view text) {
    std::string lines(text);
    std::replace(lines.begin(), lines.end(), ',', '\n');
    return parse_whitelist(lines);
}

std::vector<std::uint16_t> parse_whitelist(std::string_view text) {
    std::vector<std::uint16_t> out;
    for (std::string_view line : text::lines(text)) {
        std::string kept;
        for (char c : line)
            if (c != ' ' && c != '\t' && c != '\r') kept += c;
        if (kept.size() > 5) continue;
        auto v = parse_decimal_u32(kept);
        if (v && *v >= 1024 && *v <= 65535) out.push_back(static_cast<std::uint16_t>(*v));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace vorlo::pf
