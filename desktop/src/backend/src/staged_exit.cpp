#include "backend/staged_exit.hpp"

namespace vorlo {

Exit StagedExit::to_exit() const {
    Exit e;
    if (const auto* key = std::get_if<StagedKeyExit>(this)) {
        e.kind = ExitKind::Key;
        e.name = key->name;
        e.expires = key->expires;
    } else {
        const auto& proxy = std::get<StagedProxyExit>(*this);
        e.kind = ExitKind::Proxy;
        e.name = proxy.name;
    }
    return e;
}

}  // namespace vorlo
