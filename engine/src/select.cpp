#include "engine/select.hpp"

#include <algorithm>

namespace vorlo {

namespace {

using mode::is_hy2;

bool is_plain(const Mode& m) { return m.kind() == Mode::Kind::Direct || m.kind() == Mode::Kind::System; }
bool is_carrier(const Mode& m) {
    return is_hy2(m) || m.kind() == Mode::Kind::TcpDirect || m.kind() == Mode::Kind::Tcp;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i) out += ",";
        out += parts[i];
    }
    return out;
}

// speed is within 80 % of fastest: speed × 10 ≥ fastest × 8, without overflow.
bool within_margin(std::uint64_t speed, std::uint64_t fastest) {
    __extension__ using Wide = unsigned __int128;
    return static_cast<Wide>(speed) * 10 >= static_cast<Wide>(fastest) * 8;
}

constexpr std::uint64_t kSpeedCeiling = 1'000'000'000'000ULL;

}  // namespace

bool Recorder::try_mode(const Mode& mode, std::optional<std::uint32_t> rate) {
    tried.push_back({mode, rate});
    last = mode;
    return inner_.try_mode(mode, rate);
}

std::string Speeds::record(const Speeds& s) {
    return "direct=" + std::to_string(s.direct) + ",system=" + std::to_string(s.system) +
           ",hy2-direct=" + std::to_string(s.hy2_direct) + ",hy2=" + std::to_string(s.hy2) +
           ",tcp-direct=" + std::to_string(s.tcp_direct) + ",tcp=" + std::to_string(s.tcp);
}

std::optional<Speeds> Speeds::parse_record(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string kept;
    for (char c : line) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '=' || c == ',' || c == ':' || c == '-')
            kept.push_back(c);
    }
    Speeds s;
    bool used = false;
    std::string_view rest(kept);
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        size_t eq = piece.find('=');
        if (eq != std::string_view::npos) {
            std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
            bool digits = !value.empty() && value.size() <= 12 &&
                          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
            std::uint64_t* f = nullptr;
            if (key == "direct") f = &s.direct;
            else if (key == "system") f = &s.system;
            else if (key == "hy2-direct") f = &s.hy2_direct;
            else if (key == "hy2") f = &s.hy2;
            else if (key == "tcp-direct") f = &s.tcp_direct;
            else if (key == "tcp") f = &s.tcp;
            if (digits && f) {
                *f = std::stoull(std::string(value));
                used = true;
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (!used) return std::nullopt;
    return s;
}

std::uint64_t* Speeds::field(const Mode& mode) {
    switch (mode.kind()) {
        case Mode::Kind::Direct: return &direct;
        case Mode::Kind::System: return &system;
        case Mode::Kind::Hy2Direct: return &hy2_direct;
        case Mode::Kind::Hy2: return &hy2;
        case Mode::Kind::TcpDirect: return &tcp_direct;
        case Mode::Kind::Tcp: return &tcp;
        case Mode::Kind::Proxy: return nullptr;
    }
    return nullptr;
}

std::uint64_t Speeds::of(const Mode& mode) const {
    std::uint64_t* f = const_cast<Speeds*>(this)->field(mode);
    return f ? *f : 0;
}

namespace select {

std::vector<Mode> transport_candidates(const std::optional<std::string>& interface_name, bool hy2_available,
                                       bool tcp_available) {
    std::vector<Mode> out;
    if (interface_name) {
        out.push_back(Mode::direct(*interface_name));
        out.emplace_back(Mode::Kind::System);
        if (hy2_available) {
            out.emplace_back(Mode::Kind::Hy2Direct);
            out.emplace_back(Mode::Kind::Hy2);
        }
        if (tcp_available) {
            out.emplace_back(Mode::Kind::TcpDirect);
            out.emplace_back(Mode::Kind::Tcp);
        }
    } else {
        out.emplace_back(Mode::Kind::System);
        if (hy2_available) out.emplace_back(Mode::Kind::Hy2);
        if (tcp_available) out.emplace_back(Mode::Kind::Tcp);
    }
    return out;
}

std::uint32_t brutal_up_mbps(const Speeds& s) {
    std::uint64_t largest = 0;
    for (std::uint64_t v : {s.direct, s.system, s.hy2_direct, s.hy2, s.tcp_direct, s.tcp}) {
        if (v < kSpeedCeiling) largest = std::max(largest, v);
    }
    std::uint64_t mbps = (largest * 12 / 10 + 62'500) / 125'000;
    bool carrier_measured = s.hy2_direct != 0 || s.hy2 != 0 || s.tcp_direct != 0 || s.tcp != 0;
    if (mbps >= 10 || carrier_measured) return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(mbps, 2, 50));
    return 10;
}

Result<Selection> select_at_setup(PathProber& prober, const std::optional<std::string>& interface_name,
                                  bool hy2_available, bool tcp_available) {
    Recorder recorder(prober);
    const std::vector<Mode> candidates = transport_candidates(interface_name, hy2_available, tcp_available);
    std::vector<Mode> order;
    for (const Mode& m : candidates)
        if (!is_hy2(m)) order.push_back(m);
    for (const Mode& m : candidates)
        if (is_hy2(m)) order.push_back(m);

    Selection sel;
    std::vector<Mode> reliable;
    std::optional<std::uint32_t> hy2_rate;
    for (const Mode& m : order) {
        std::optional<std::uint32_t> rate;
        if (is_hy2(m)) {
            if (!hy2_rate) {
                Speeds without = sel.speeds;
                without.hy2_direct = 0;
                without.hy2 = 0;
                hy2_rate = brutal_up_mbps(without);
            }
            rate = hy2_rate;
        }
        if (!recorder.try_mode(m, rate)) continue;
        std::uint32_t n = prober.reliability_successes();
        if (n <= 4) {
            sel.unreliable.push_back("UNRELIABLE:" + m.as_string() + ":" + std::to_string(n) + "/6");
            *sel.speeds.field(m) = 0;
        } else {
            reliable.push_back(m);
            *sel.speeds.field(m) = prober.measure_upload_bps();
        }
    }

    // Reliable modes in candidate order.
    std::vector<Mode> r;
    for (const Mode& m : candidates)
        if (std::find(reliable.begin(), reliable.end(), m) != reliable.end()) r.push_back(m);
    if (r.empty()) {
        if (!sel.unreliable.empty()) return err(join(sel.unreliable));
        sel.tried = recorder.tried;
        return sel;
    }

    // The fastest; then hysteria2 within 80 % of it; then plain WireGuard within 80 %.
    const Mode* fastest = &r[0];
    for (const Mode& m : r)
        if (sel.speeds.of(m) > sel.speeds.of(*fastest)) fastest = &m;
    const std::uint64_t top = sel.speeds.of(*fastest);
    Mode chosen = r[0];
    if (top != 0) {
        chosen = *fastest;
        auto best_within = [&](bool (*kind)(const Mode&)) -> const Mode* {
            const Mode* best = nullptr;
            for (const Mode& m : r) {
                if (!kind(m) || !within_margin(sel.speeds.of(m), top)) continue;
                if (!best || sel.speeds.of(m) > sel.speeds.of(*best)) best = &m;
            }
            return best;
        };
        if (const Mode* h = best_within(is_hy2)) chosen = *h;
        if (const Mode* p = best_within(is_plain)) chosen = *p;
    }

    auto rate_for = [&](const Mode& m) -> std::optional<std::uint32_t> {
        if (is_hy2(m)) return brutal_up_mbps(sel.speeds);
        return std::nullopt;
    };
    bool running = true;
    if (recorder.last != chosen || is_hy2(chosen)) running = recorder.try_mode(chosen, rate_for(chosen));
    if (!running) {
        std::optional<Mode> started;
        for (const Mode& m : r) {
            if (recorder.try_mode(m, rate_for(m))) {
                started = m;
                break;
            }
        }
        if (!started) {
            sel.detail = join(sel.unreliable);
            sel.tried = recorder.tried;
            return sel;
        }
        chosen = *started;
    }

    sel.mode = chosen;
    sel.upload_bps = sel.speeds.of(chosen);
    if (is_carrier(chosen)) {
        std::string code = (sel.speeds.direct != 0 || sel.speeds.system != 0) ? "UDP_THROTTLED_ON_PATH"
                                                                               : "UDP_BLOCKED_ON_PATH";
        sel.detail = code + ":" + interface_name.value_or("unknown");
        if (!sel.unreliable.empty()) sel.detail += "," + join(sel.unreliable);
    } else {
        sel.detail = join(sel.unreliable);
    }
    sel.tried = recorder.tried;
    return sel;
}

}  // namespace select
}  // namespace vorlo
