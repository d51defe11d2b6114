// libFuzzer entry: every input must come back as a tunnel or a code, never a
// crash, a hang or an out-of-bounds read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exit/tunnel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)vorlo::tunnel::is_tunnel_link(text);
    auto link = vorlo::tunnel::parse_tunnel_link(text, 47123);
    if (link) (void)link->display_name();
    (void)vorlo::tunnel::is_wg_quick(text);
    auto wg = vorlo::tunnel::parse_wg_quick("fuzz.conf", text, 47123);
    if (wg) (void)wg->secrets();
    return 0;
}
