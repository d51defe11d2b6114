#pragma once
// Engine configuration for tunnel exits (share links and wg-quick files): one
// upstream tagged "vastel-upstream" with its TLS and transport objects.
#include <optional>

#include "base/result.hpp"
#include "engine/render.hpp"
#include "exit/tunnel.hpp"

namespace vorlo::render {

// The outbound "tls" object.
Document tls_json(const Tls& tls);
// The outbound "transport" object; nothing for plain TCP.
std::optional<Document> transport_json(const Transport& transport);

// Always rendered for the mode "proxy".
Result<RenderedConfig> render_tunnel(const Tunnel& tunnel, const RenderParams& params);

}  // namespace vorlo::render
