#include "backend/command_args.hpp"

#include <algorithm>
#include <limits>

#include "backend/backend.hpp"

namespace vorlo::command_args {

using nlohmann::json;

std::optional<json> require_confirm(const json& args) {
    if (auto c = args.find("confirm"); c != args.end() && *c == json(true)) return std::nullopt;
    return backend::err("CONFIRM_REQUIRED");
}

std::int64_t allow_minutes(const json& args) {
    constexpr std::int64_t kDefault = 15;
    const auto m = args.find("minutes");
    if (m == args.end() || !m->is_number_integer()) return kDefault;
    std::int64_t v;
    if (m->is_number_unsigned()) {
        const auto u = m->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return kDefault;
        v = static_cast<std::int64_t>(u);
    } else {
        v = m->get<std::int64_t>();
    }
    return std::clamp<std::int64_t>(v, 1, 60);
}

}  // namespace vorlo::command_args
