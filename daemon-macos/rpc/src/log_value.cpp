#include <string>
#include <string_view>

#include "daemon-macos/rpc/services.hpp"

namespace vorlo::rpc {

std::string log_value(std::string_view value, std::size_t max_bytes) {
    if (value.size() <= max_bytes) return std::string(value);
    std::size_t cut = max_bytes;
    // Back to the lead byte of a character the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    std::string out(value.substr(0, cut));
    out += "…[" + std::to_string(value.size()) + " bytes]";
    return out;
}

}  // namespace vorlo::rpc
