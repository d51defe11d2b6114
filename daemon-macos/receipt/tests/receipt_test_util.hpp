#pragma once
// The receipt of install "main" on its default port as version 0.1.7 writes
// it; the test gives the install group's id and the desktop policy state.
#include <cstdint>
#include <string>

#include "daemon-macos/receipt/receipt.hpp"

namespace vorlo::testing {

inline Receipt main_receipt(std::uint32_t gid, std::string desktop_policy) {
    Receipt r;
    r.id = "main";
    r.port = 47738;
    r.group = "vastel_0d6e4079";
    r.gid = gid;
    r.desktop_policy = std::move(desktop_policy);
    r.version = "0.1.7";
    return r;
}

}  // namespace vorlo::testing
