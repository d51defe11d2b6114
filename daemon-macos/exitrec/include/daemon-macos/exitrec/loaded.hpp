#pragma once
// The exit loaded from the secrets folder, and why loading can fail.
#include <string>
#include <variant>
#include <vector>

#include "exit/carrier.hpp"
#include "exit/identity.hpp"
#include "exit/proxy.hpp"
#include "exit/tunnel.hpp"

namespace vorlo {

// A key file with the TCP carrier rows that serve its interface address.
struct KeyFileExit {
    Identity identity;
    std::vector<TcpCarrier> carriers;  // in file order
};

// One of: a key file, the user's own proxy, or a tunnel (a share link kept
// in "proxy.json" or a WireGuard text kept in "identity.conf").
using LoadedExit = std::variant<KeyFileExit, UserProxy, Tunnel>;

// Why a stored exit failed to load. `text` is a machine code, a message of
// ours or an operating-system error; it never holds any stored secret.
struct ExitLoadError {
    enum class Kind { Identity, Proxy, Io };
    Kind kind = Kind::Io;
    // Identity: the "IDENTITY_…" code of the key-file parser. Proxy: the
    // link, URL or WireGuard parser's code, or why "proxy.json" is not a
    // proxy secret. Io: the read error of a secret file that exists.
    std::string text;

    // "Identity(IdentityError { code: \"IDENTITY_EXPIRED\" })",
    // "Proxy(PROXY_URL_INVALID)", "Io(Permission denied (os error 13))".
    std::string display() const;
    bool operator==(const ExitLoadError&) const = default;
};

namespace exit {

// The name shown for the exit: the key file's exit name (or its server),
// "host:port" of the user's proxy, a tunnel's display name.
std::string exit_name(const LoadedExit& loaded);

}  // namespace exit
}  // namespace vorlo
