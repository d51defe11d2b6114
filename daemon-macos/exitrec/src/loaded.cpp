/*
 * Puts a loaded exit, or the reason it failed to load, into one line of text, choosing the form by
 * failure kind or variant alternative.
 */
#include "daemon-macos/exitrec/loaded.hpp"

namespace vorlo {

std::string ExitLoadError::display() const {
    switch (kind) {
        case Kind::Identity: return "Identity(IdentityError { code: \"" + text + "\" })";
        case Kind::Proxy: return "Proxy(" + text + ")";
        case Kind::Io: return "Io(" + text + ")";
    }
    // Reached only if `kind` holds a value outside the enumerators.
    return text;
}

namespace exit {

std::string exit_name(const LoadedExit& loaded) {
    if (const auto* key = std::get_if<KeyFileExit>(&loaded)) return key->identity.exit_name();
    if (const auto* proxy = std::get_if<UserProxy>(&loaded))
        return proxy->host.server() + ":" + std::to_string(proxy->port);
    return std::get<Tunnel>(loaded).display_name();
}

}  // namespace exit
}  // namespace vorlo
