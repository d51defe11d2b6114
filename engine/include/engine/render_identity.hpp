#pragma once
// Engine configuration for key-file exits: a WireGuard endpoint "vastel-wg",
// the HTTP proxy inside the tunnel as the upstream, and for the carrier modes
// the hysteria2 or VLESS-Reality outbound that carries the WireGuard packets.
#include <optional>
#include <string>

#include "base/result.hpp"
#include "exit/carrier.hpp"
#include "exit/identity.hpp"
#include "exit/mode.hpp"
#include "engine/render.hpp"

namespace vorlo::render {

// `interface` is the physical interface the "-direct" carrier modes bind to;
// `carrier` is the exit's first TCP carrier row, used by the "tcp" modes.
// Codes besides the skeleton's and the audit's: "RENDER_NIC_INVALID",
// "RENDER_MODE_UNAVAILABLE", "RENDER_HY2_RATE_INVALID".
Result<RenderedConfig> render_identity(const Identity& identity, const Mode& mode,
                                       const std::optional<std::string>& interface,
                                       const std::optional<TcpCarrier>& carrier, const RenderParams& params);

}  // namespace vorlo::render
