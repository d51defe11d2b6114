/*
 * Builds a list of accepted ports, ascending and without repeats.
 */
#include "ipc/local_ports.hpp"

#include <algorithm>

namespace vorlo::allow_local_ports {

List List::of(std::vector<std::uint16_t> ports) {
    std::erase_if(ports, [](std::uint16_t p) { return !holds(p); });
    // unique() drops equal neighbours only, so sorting comes first.
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    List out;
    out.ports_ = std::move(ports);
    return out;
}

}  // namespace vorlo::allow_local_ports
