#pragma once
// A channel given as text, as the user pastes it: one share link or one
// proxy address. The app and the daemon read it through this one function,
// so both refuse a text for the same reason.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "exit/proxy.hpp"
#include "exit/tunnel.hpp"

namespace vorlo {

// The user's own proxy or a share link.
using Channel = std::variant<UserProxy, Tunnel>;

namespace channel {

// A text that holds a link among other words, or more than one link.
inline constexpr const char* kLinkInText = "TUNNEL_LINK_IN_TEXT";
// A base64 subscription: a list of links, encoded whole.
inline constexpr const char* kSubscription = "TUNNEL_SUBSCRIPTION";

// Byte-order marks before the text are skipped, as a file's are. A share
// link (tunnel::is_tunnel_link) becomes a tunnel, any other text the user's
// proxy with `user` and `password` given apart; `engine_port` refuses a
// channel back into the engine (the daemon passes its port, the app none).
// A text both readers refuse is named by what it holds where that says more
// than the reader's own code: kSubscription, kLinkInText; else the reader's
// code unchanged.
Result<Channel> parse(std::string_view text, std::optional<std::string_view> user,
                      std::optional<std::string_view> password, std::optional<std::uint16_t> engine_port);

}  // namespace channel
}  // namespace vorlo
