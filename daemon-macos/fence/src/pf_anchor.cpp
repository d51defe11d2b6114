/*
 * Turns a fence policy into the text of a pf anchor and cuts the ports the user allows out of the
 * blocked list. render_anchor passes the joined list from blocked_local_ports through
 * ports_minus_allowed, then appends one line at a time. The filter rules are all quick, so the
 * first match decides and the order of the lines is the policy: blocked loopback ports, loopback
 * passes, an open window, then the refusal of the rest.
 */
#include "daemon-macos/fence/pf_anchor.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/text.hpp"

namespace vorlo::pf {

namespace {

// Empty text, signs and values past 32 bits give nullopt: 4294967296 is all digits, but from_chars
// reports it as out of range.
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

std::string render_anchor(const FencePolicy& policy) {
    if (policy.stage == FencePolicy::Stage::Off) return {};
    const std::string g = std::to_string(policy.gid);
    const std::string p = std::to_string(policy.engine_port);
    // An allowed port gets no pass rule of its own: once it is off the list, the loopback passes
    // further down take it.
    const std::string ports = ports_minus_allowed(blocked_local_ports(), policy.allow_local_ports);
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
    if (policy.stage == FencePolicy::Stage::Pass) {
        line("pass out quick on lo0 inet proto tcp from any to 127.0.0.1 port " + p + " group " + g + " keep state");
        line("pass out quick on lo0 inet6 proto tcp from any to ::1 port " + p + " group " + g + " keep state");
    } else {
        line("# engine port " + p +
             " not passed yet: the Brenmoor engine has not answered its health probe (deny stage)");
    }
    line("pass out quick on lo0 inet group " + g);
    line("pass out quick on lo0 inet6 group " + g);
    // The end time stands only in the comment line, so pf does not close the window by itself: the
    // anchor has to be rendered and loaded again without it. "no state" leaves no state entry that
    // would outlast these two rules.
    if (const auto& w = policy.window) {
        line("# temporary allow window (protect.allow_temp) until " + std::to_string(w->until) + " (" + w->local_time +
             ")");
        line("pass out quick inet all group " + g + " no state");
        line("pass out quick inet6 all group " + g + " no state");
    }
    line("block return out quick inet all group " + g);
    line("block return out quick inet6 all group " + g);
    return out;
}

std::string ports_minus_allowed(std::string_view list, const allow_local_ports::List& allowed) {
    const std::vector<std::uint16_t>& cut = allowed.ports();  // ascending, each once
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
        // lower_bound needs the ascending order of cut. For 7890:7899 less 7895 the loop adds
        // 7890:7894 and moves start to 7896; the tail below then adds 7896:7899.
        for (auto it = std::lower_bound(cut.begin(), cut.end(), *a); it != cut.end() && *it <= last; ++it) {
            if (*it > start) runs.push_back(run_text(start, *it - 1));
            start = std::uint64_t(*it) + 1;
        }
        if (start <= last) runs.push_back(run_text(start, last));
    }
    // When every port is allowed, the list comes back as written and so stays blocked, since a pf
    // rule cannot hold an empty port list.
    if (runs.empty()) return std::string(list);
    std::string out;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (i) out += ", ";
        out += runs[i];
    }
    return out;
}

}  // namespace vorlo::pf
