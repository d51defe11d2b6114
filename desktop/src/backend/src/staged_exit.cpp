/*
 * Holds an exit the user chose until the daemon can take it, as either a key file or a proxy. The
 * staged value can be turned into the exit shown in the state or into the daemon command that
 * delivers it. Applying takes it out under the state lock, sends it with the lock released, and
 * puts it back unless the daemon accepted it.
 */
#include "backend/staged_exit.hpp"

#include "backend/answers.hpp"
#include "backend/real_backend.hpp"
#include "base/lossy_utf8.hpp"

namespace vorlo {

using nlohmann::json;
using namespace std::chrono_literals;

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

StagedExit::Delivery StagedExit::delivery() const {
    if (const auto* key = std::get_if<StagedKeyExit>(this)) {
        return {Command::ExitImportKey, json{{"path", text::utf8_lossy(key->path)}, {"content", text::utf8_lossy(key->content)}}};
    }
    const auto& proxy = std::get<StagedProxyExit>(*this);
    return {Command::ExitSetProxy, json{{"url", proxy.url},
                                   {"user", answer::optional_text_value(proxy.user)},
                                   {"pass", answer::optional_text_value(proxy.pass)}}};
}

nlohmann::ordered_json RealBackend::apply_staged_exit() {
    std::optional<StagedExit> taken;
    {
        auto s = lock_state();
        taken = std::move(s->staged_exit);
        // Moving from an optional leaves it engaged with a moved-from value, so it must be emptied
        // explicitly.
        s->staged_exit.reset();
    }
    // Nothing staged counts as success.
    if (!taken) return nlohmann::ordered_json{{"ok", true}, {"error_code", nullptr}};

    auto [cmd, args] = taken->delivery();
    auto outcome = daemon_call(cmd, std::move(args), 300s);
    const bool accepted = outcome && answer::result_ok(*outcome);
    // Kept for the next install or hand-over; it replaces one staged
    // meanwhile, which the user gave while this one was on its way.
    if (!accepted) lock_state()->staged_exit = std::move(*taken);
    if (!outcome) return answer::daemon_failure(outcome.error());
    return std::move(*outcome);
}

}  // namespace vorlo
