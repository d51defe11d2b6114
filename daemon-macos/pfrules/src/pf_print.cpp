#include "daemon-macos/pfrules/pf_print.hpp"

#include <arpa/inet.h>

#include <array>
#include <vector>

#include "base/text.hpp"

namespace vorlo::pf {

namespace {

// The words of pf.conf(5)'s filter rules this stand-in knows, with how
// pfctl prints each back.
struct Word {
    std::string_view given;
    std::string_view printed;
};
constexpr std::array kActions = {Word{"pass", "pass"}, Word{"block", "block drop"}};
constexpr std::array kBlockPolicies = {Word{"drop", "block drop"}, Word{"return", "block return"}};
constexpr std::array kDirections = {Word{"in", "in"}, Word{"out", "out"}};
constexpr std::array kFamilies = {Word{"inet", "inet"}, Word{"inet6", "inet6"}};
// Protocols that carry ports, so that service names apply.
constexpr std::array kProtocols = {Word{"tcp", "tcp"}, Word{"udp", "udp"}};
constexpr std::array kStates = {Word{"keep", "keep state"}, Word{"no", "no state"}, Word{"modulate", "modulate state"}};
// Stateful pass rules on TCP (or on no named protocol) match only the
// opening packet unless told otherwise.
constexpr std::string_view kDefaultFlags = "flags S/SA";

template <size_t N>
const Word* find_word(const std::array<Word, N>& table, std::string_view token) {
    for (const auto& w : table)
        if (w.given == token) return &w;
    return nullptr;
}

// Plain digits only: pf's grammar has no sign.
std::optional<std::uint32_t> number(std::string_view s, std::uint32_t max) {
    if (!text::all_ascii_digits(s)) return std::nullopt;
    auto v = text::parse_unsigned(s, max);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

struct Port {
    std::uint16_t from = 0;
    std::uint16_t to = 0;
    bool range = false;
};

struct Endpoint {
    std::vector<std::string> hosts;  // empty: any
    std::vector<Port> ports;         // empty: any port
};

struct Rule {
    std::string_view action;
    std::string_view direction;
    bool log = false;
    bool quick = false;
    std::string iface;
    std::string_view family;
    std::vector<std::string_view> protocols;
    Endpoint from, to;
    bool all = false;
    std::vector<std::uint32_t> groups;
    std::string_view state;  // empty: the action's default
};

std::vector<std::string> tokens_of(std::string_view line) {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        if (!cur.empty()) out.push_back(std::move(cur));
        cur.clear();
    };
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r') {
            flush();
        } else if (c == '{' || c == '}' || c == ',') {
            flush();
            out.emplace_back(1, c);
        } else {
            cur += c;
        }
    }
    flush();
    return out;
}

class Parser {
public:
    explicit Parser(std::vector<std::string> tokens) : t_(std::move(tokens)) {}

    std::optional<Rule> rule() {
        Rule r;
        const Word* action = find_word(kActions, next());
        if (!action) return std::nullopt;
        r.action = action->printed;
        if (action->given == "block") {
            if (const Word* policy = find_word(kBlockPolicies, peek())) {
                r.action = policy->printed;
                ++at_;
            }
        }
        const Word* dir = find_word(kDirections, next());
        if (!dir) return std::nullopt;
        r.direction = dir->printed;
        if (take("log")) r.log = true;
        if (take("quick")) r.quick = true;
        if (take("on")) {
            r.iface = next();
            if (r.iface.empty() || r.iface == "{") return std::nullopt;
        }
        if (const Word* fam = find_word(kFamilies, peek())) {
            r.family = fam->printed;
            ++at_;
        }
        if (take("proto")) {
            auto names = list();
            if (!names) return std::nullopt;
            for (const auto& n : *names) {
                const Word* p = find_word(kProtocols, n);
                if (!p) return std::nullopt;
                r.protocols.push_back(p->printed);
            }
        }
        if (take("all")) {
            r.all = true;
        } else {
            // Either side may be left out: it is "any".
            if (take("from") && !endpoint(r.from)) return std::nullopt;
            if (take("to") && !endpoint(r.to)) return std::nullopt;
        }
        if (take("group")) {
            take("=");
            auto ids = list();
            if (!ids) return std::nullopt;
            for (const auto& id : *ids) {
                auto g = number(id, 0xFFFFFFFEu);
                if (!g) return std::nullopt;
                r.groups.push_back(*g);
            }
        }
        if (const Word* st = find_word(kStates, peek())) {
            ++at_;
            if (!take("state")) return std::nullopt;
            r.state = st->printed;
        }
        if (at_ != t_.size()) return std::nullopt;
        // pf refuses ports on a rule that names no protocol with ports.
        if ((!r.from.ports.empty() || !r.to.ports.empty()) && r.protocols.empty()) return std::nullopt;
        if (!r.family.empty() && (!hosts_fit(r.from, r.family) || !hosts_fit(r.to, r.family))) return std::nullopt;
        return r;
    }

private:
    std::string_view peek() const { return at_ < t_.size() ? std::string_view(t_[at_]) : std::string_view(); }
    std::string next() { return at_ < t_.size() ? t_[at_++] : std::string(); }
    bool take(std::string_view word) {
        if (peek() != word) return false;
        ++at_;
        return true;
    }

    // One item, or "{ a, b c }" (commas optional).
    std::optional<std::vector<std::string>> list() {
        std::vector<std::string> items;
        if (!take("{")) {
            std::string one = next();
            if (one.empty() || one == "}" || one == ",") return std::nullopt;
            items.push_back(std::move(one));
            return items;
        }
        while (!take("}")) {
            if (at_ >= t_.size()) return std::nullopt;
            std::string item = next();
            if (item == ",") continue;
            if (item == "{") return std::nullopt;
            items.push_back(std::move(item));
        }
        if (items.empty()) return std::nullopt;
        return items;
    }

    bool endpoint(Endpoint& e) {
        auto hosts = list();
        if (!hosts) return false;
        if (!(hosts->size() == 1 && (*hosts)[0] == "any")) {
            for (const auto& h : *hosts) {
                auto canon = canonical_host(h);
                if (!canon) return false;
                e.hosts.push_back(*canon);
            }
        }
        if (take("port")) {
            take("=");
            auto items = list();
            if (!items) return false;
            for (const auto& item : *items) {
                const size_t colon = item.find(':');
                auto a = number(std::string_view(item).substr(0, colon), 65535);
                auto b = colon == std::string::npos ? a : number(std::string_view(item).substr(colon + 1), 65535);
                if (!a || !b || *a > *b) return false;
                e.ports.push_back(Port{std::uint16_t(*a), std::uint16_t(*b), colon != std::string::npos});
            }
        }
        return true;
    }

    // An address literal as inet_ntop writes it; pf resolves names too, which
    // the anchor never uses.
    static std::optional<std::string> canonical_host(const std::string& h) {
        char buf[INET6_ADDRSTRLEN] = {};
        unsigned char addr[16];
        if (::inet_pton(AF_INET, h.c_str(), addr) == 1 && ::inet_ntop(AF_INET, addr, buf, sizeof buf))
            return std::string(buf);
        if (::inet_pton(AF_INET6, h.c_str(), addr) == 1 && ::inet_ntop(AF_INET6, addr, buf, sizeof buf))
            return std::string(buf);
        return std::nullopt;
    }

    static bool hosts_fit(const Endpoint& e, std::string_view family) {
        for (const auto& h : e.hosts)
            if ((h.find(':') != std::string::npos) != (family == "inet6")) return false;
        return true;
    }

    std::vector<std::string> t_;
    size_t at_ = 0;
};

std::string port_text(const Port& p, std::string_view protocol, const ServiceNames& services) {
    if (p.range) return std::to_string(p.from) + ":" + std::to_string(p.to);
    auto it = services.find({std::string(protocol), p.from});
    return "= " + (it != services.end() ? it->second : std::to_string(p.from));
}

template <class T>
std::vector<std::optional<T>> each(const std::vector<T>& items) {
    if (items.empty()) return {std::nullopt};
    return {items.begin(), items.end()};
}

void print_expanded(const Rule& r, const ServiceNames& services, std::string& out) {
    const bool stateful = r.action == "pass" && r.state != "no state";
    const std::string_view state = r.action != "pass" ? std::string_view() : r.state.empty() ? "keep state" : r.state;
    for (const auto& proto : each(r.protocols))
        for (const auto& src : each(r.from.hosts))
            for (const auto& sport : each(r.from.ports))
                for (const auto& dst : each(r.to.hosts))
                    for (const auto& dport : each(r.to.ports))
                        for (const auto& group : each(r.groups)) {
                            std::string line(r.action);
                            line += " " + std::string(r.direction);
                            if (r.log) line += " log";
                            if (r.quick) line += " quick";
                            if (!r.iface.empty()) line += " on " + r.iface;
                            if (!r.family.empty()) line += " " + std::string(r.family);
                            if (proto) line += " proto " + std::string(*proto);
                            if (r.all || (!src && !sport && !dst && !dport)) {
                                line += " all";
                            } else {
                                line += " from " + (src ? *src : std::string("any"));
                                if (sport) line += " port " + port_text(*sport, proto.value_or(""), services);
                                line += " to " + (dst ? *dst : std::string("any"));
                                if (dport) line += " port " + port_text(*dport, proto.value_or(""), services);
                            }
                            if (group) line += " group = " + std::to_string(*group);
                            if (stateful && (!proto || *proto == "tcp")) line += " " + std::string(kDefaultFlags);
                            if (!state.empty()) line += " " + std::string(state);
                            out += line;
                            out += '\n';
                        }
}

}  // namespace

ServiceNames parse_services(std::string_view text) {
    ServiceNames names;
    for (std::string_view line : text::lines(text)) {
        line = line.substr(0, line.find('#'));
        const auto words = tokens_of(line);
        if (words.size() < 2) continue;
        const size_t slash = words[1].find('/');
        if (slash == std::string::npos) continue;
        auto port = number(std::string_view(words[1]).substr(0, slash), 65535);
        if (!port) continue;
        names.emplace(std::make_pair(words[1].substr(slash + 1), std::uint16_t(*port)), words[0]);
    }
    return names;
}

std::optional<std::string> print_rules(std::string_view text, const ServiceNames& services) {
    std::string out;
    for (std::string_view line : text::lines(text)) {
        line = line.substr(0, line.find('#'));
        auto tokens = tokens_of(line);
        if (tokens.empty()) continue;
        auto rule = Parser(std::move(tokens)).rule();
        if (!rule) return std::nullopt;
        print_expanded(*rule, services, out);
    }
    return out;
}

}  // namespace vorlo::pf
