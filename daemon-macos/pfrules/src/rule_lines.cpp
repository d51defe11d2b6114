#include "daemon-macos/pfrules/rule_lines.hpp"

#include "base/text.hpp"

namespace vorlo::pf {

std::string rule_lines(std::string_view rules) {
    std::string out;
    for (std::string_view line : text::lines(rules)) {
        if (!line.empty() && line[0] == '#') continue;
        if (text::trim_unicode(line).empty()) continue;
        out += line;
        out += '\n';
    }
    return out;
}

std::string masked_rule_lines(std::string_view rules) {
    constexpr std::string_view kOpen = "port { ";
    constexpr std::string_view kClose = " } group";
    std::string out;
    for (std::string_view line : text::lines(rules)) {
        const size_t open = line.find(kOpen);
        const size_t close = open == std::string_view::npos ? open : line.find(kClose, open + kOpen.size());
        if (close != std::string_view::npos) {
            out += line.substr(0, open);
            out += "port { * }";
            out += line.substr(close + 2);  // " group" on
        } else {
            out += line;
        }
        out += '\n';
    }
    return out;
}

std::string masked_listed_rules(std::string_view listed) {
    constexpr std::string_view kPort = "from any to any port ";
    constexpr std::string_view kGroup = " group ";
    std::string out;
    std::string last;
    bool first = true;
    for (std::string_view line : text::lines(listed)) {
        std::string masked(line);
        const size_t at = line.find(kPort);
        const size_t group = at == std::string_view::npos ? at : line.find(kGroup, at + kPort.size());
        if (line.substr(0, 5) == "block" && group != std::string_view::npos)
            masked = std::string(line.substr(0, at + kPort.size())) + "*" + std::string(line.substr(group));
        if (!first && masked == last) continue;
        first = false;
        out += masked;
        out += '\n';
        last = std::move(masked);
    }
    return out;
}

}  // namespace vorlo::pf
