#include "base/ip.hpp"
#include "base/text.hpp"
#include "daemon-macos/network/network.hpp"
#include "exit/mode.hpp"

namespace vorlo::network {

std::optional<std::string> parse_route_interface(std::string_view text) {
    constexpr std::string_view kKey = "interface:";
    for (auto line : text::lines(text)) {
        line = text::trim_ascii(line);
        if (line.substr(0, kKey.size()) != kKey) continue;
        auto name = text::trim_ascii(line.substr(kKey.size()));
        if (!mode::physical_nic_valid(name)) return std::nullopt;
        return std::string(name);
    }
    return std::nullopt;
}

std::optional<std::string> parse_gateway_interface(std::string_view text) {
    for (auto line : text::lines(text)) {
        std::vector<std::string_view> pieces;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && text::is_ascii_space(line[i])) i++;
            std::size_t start = i;
            while (i < line.size() && !text::is_ascii_space(line[i])) i++;
            if (i > start) pieces.push_back(line.substr(start, i - start));
        }
        if (pieces.size() < 4 || pieces[0] != "default") continue;
        if (!ip::parse_ipv4(pieces[1]) || !mode::physical_nic_valid(pieces[3])) continue;
        return std::string(pieces[3]);
    }
    return std::nullopt;
}

}  // namespace vorlo::network
