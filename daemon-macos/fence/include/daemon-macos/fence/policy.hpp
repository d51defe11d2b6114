#pragma once
// What pf is to hold for one install, as one value. The anchor's text is a
// pure function of it (pf::render_anchor) and fence::apply_policy is the one
// way it reaches pf: the install, settings.apply, the start-up and the tick
// all hand it a policy.
#include <cstdint>
#include <optional>
#include <string>

#include "ipc/local_ports.hpp"

namespace vorlo {

struct FencePolicy {
    enum class Stage {
        Off,   // protection off: no anchor loaded
        Deny,  // the engine has not answered its health probe: its port is not passed
        Pass,  // the engine's port is passed
    };
    // A temporary direct-access window: its end in Unix seconds, and the
    // same end in local time (RFC 3339) for the anchor's comment, taken from
    // the time zone when the policy is made so that rendering reads nothing.
    struct Window {
        std::int64_t until = 0;
        std::string local_time;
        bool operator==(const Window&) const = default;
    };

    std::uint32_t gid = 0;          // the install group's
    std::uint16_t engine_port = 0;  // the engine's, on 127.0.0.1 and ::1
    allow_local_ports::List allow_local_ports;
    Stage stage = Stage::Pass;
    std::optional<Window> window;

    bool operator==(const FencePolicy&) const = default;
};

}  // namespace vorlo
