#pragma once
// Stored records are read strictly: one JSON value, white space around it,
// no member named twice (the parsed value would keep only one of them), no
// deep nesting. Nothing is thrown.
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlo::daemon_json {

inline std::optional<nlohmann::json> parse_strict(std::string_view text) {
    using nlohmann::json;
    constexpr int kMaxDepth = 32;
    std::vector<std::unordered_set<std::string>> seen;
    bool refused = false;
    json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::array_start:
                if (depth >= kMaxDepth) refused = true;
                return !refused;
            case json::parse_event_t::object_start:
                if (depth >= kMaxDepth) refused = true;
                if (refused) return false;
                seen.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!seen.empty()) seen.pop_back();
                break;
            case json::parse_event_t::key:
                if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) refused = true;
                break;
            default: break;
        }
        return true;
    };
    json v = json::parse(text.begin(), text.end(), cb, false);
    if (v.is_discarded() || refused) return std::nullopt;
    return v;
}

}  // namespace vorlo::daemon_json
