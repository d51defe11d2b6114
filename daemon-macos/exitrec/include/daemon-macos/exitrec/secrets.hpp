#pragma once
// The exit's secrets: the user's own proxy ("proxy.json") or an imported key
// file ("identity.conf"), exactly one of them, in the root-only folder
// "secrets" of the state folder; and loading them back into an exit the
// engine configuration is rendered from. No secret value ever appears in a
// step, a failure text or an ExitLoadError.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/fail.hpp"
#include "base/ip.hpp"
#include "base/result.hpp"
#include "daemon-macos/exitrec/loaded.hpp"
#include "engine/render.hpp"
#include "exit/date.hpp"
#include "exit/mode.hpp"
#include "exit/secret.hpp"

namespace vorlo {

class Sys;
class Layout;

// "proxy.json": the URL (or share link) exactly as the user gave it, and the
// user and password given separately.
struct ProxySecret {
    Secret url;
    std::optional<std::string> user;
    std::optional<Secret> pass;

    // {"url":…,"user":…,"pass":…}: compact, this key order, absent as null,
    // no final newline. Fails with a message only for text that is not UTF-8.
    // The caller wipes the text after use.
    Result<std::string> to_json() const;
    // A JSON object in any key order: `url` a string, `user` and `pass`
    // strings, null or missing, other keys ignored, a repeated key refused.
    // The message names the kind of fault, a byte offset or a member, never
    // any of the text.
    static Result<ProxySecret> parse(std::string_view bytes);
};

namespace exit {

// What the byte limit of a key file the user names is.
inline constexpr std::uint64_t kKeyFileLimit = 65536;
// The hysteria2 upload rate rendered when no path selection chose one.
inline constexpr std::uint32_t kDefaultHy2Mbps = 10;

std::filesystem::path secrets_dir(const Layout& layout);
std::filesystem::path tcp_carriers_file(const Layout& layout);

// The state folder, then its "secrets" folder, each 0700 root:wheel.
Result<void, Fail> ensure_secrets_dir(Sys& sys, const Layout& layout);
// Stores the proxy secret (0600 root:wheel) and removes "identity.conf".
// "PROXY_SECRET_WRITE_FAILED" when it cannot be written as JSON.
Result<void, Fail> write_proxy_secret(Sys& sys, const Layout& layout, std::string_view url,
                                      std::optional<std::string_view> user,
                                      std::optional<std::string_view> password);
// Stores the key file's bytes unchanged (0600 root:wheel) and removes
// "proxy.json".
Result<void, Fail> write_identity_secret(Sys& sys, const Layout& layout, std::string_view bytes);
// A key file the user names: "USER_FILE_PATH_RELATIVE" (with the path) for
// a relative path, else Sys::read_user_file's checks within kKeyFileLimit.
Result<Secret, Fail> read_key_file(const Sys& sys, const std::filesystem::path& path);
// The rows of "tcp-carriers.txt" in the state folder that parse for the
// key file's server address, in file order; blank and "#" lines skipped,
// bad rows dropped, an absent or unreadable file gives none.
std::vector<TcpCarrier> read_tcp_carriers(const Sys& sys, const Layout& layout, const Ipv4Addr& server);
// The stored exit; nothing when no secret is stored. "identity.conf" wins
// over "proxy.json"; a WireGuard text in it is named after `recorded_name`
// ("WireGuard" without one). `today` is the UTC date of the expiry check.
Result<std::optional<LoadedExit>, ExitLoadError> load_exit(const Sys& sys, const Layout& layout,
                                                           const CivilDate& today,
                                                           const std::optional<std::string>& recorded_name);
// The engine configuration of one candidate mode. Proxies and tunnels have
// only the mode "proxy" ("RENDER_MODE_UNAVAILABLE"); a key file gets its
// first TCP carrier. The rate is kDefaultHy2Mbps when none is given.
Result<RenderedConfig> render_candidate(const LoadedExit& loaded, const Mode& mode,
                                        const std::optional<std::string>& interface_name,
                                        std::uint16_t engine_port, std::optional<std::uint32_t> hy2_up_mbps,
                                        SingBoxVersion version);

}  // namespace exit
}  // namespace vorlo
