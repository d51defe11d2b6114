#include "engine/audit.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/fail.hpp"
#include "engine/render.hpp"

namespace vorlo::render {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 5> kForbiddenOutboundTypes{"direct", "block", "dns", "selector",
                                                                  "urltest"};
// Keys refused anywhere when their value is anything but false ("sniff" only
// when it is true).
constexpr std::array<std::string_view, 5> kMustBeFalse{"insecure", "disable_sni", "override_port",
                                                       "override_address", "sniff_override_destination"};

const json kAbsent;  // null; stands in for a missing member

// The member, or null when the key is missing or the value is no object.
const json& at(const json& value, std::string_view key) {
    if (!value.is_object()) return kAbsent;
    auto it = value.find(key);
    return it == value.end() ? kAbsent : *it;
}

bool has(const json& value, std::string_view key) { return value.is_object() && value.contains(key); }

bool text_equals(const json& value, std::string_view expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// Elements of an array; none for any other value.
const json& elements(const json& value) {
    static const json kEmpty = json::array();
    return value.is_array() ? value : kEmpty;
}

bool is_false(const json& value) { return value.is_boolean() && !value.get<bool>(); }

std::optional<std::uint64_t> non_negative_integer(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

bool contains_text(const json& array, std::string_view wanted) {
    const json& items = elements(array);
    return std::any_of(items.begin(), items.end(), [&](const json& e) { return text_equals(e, wanted); });
}

Result<void> check_inbounds(const json& document) {
    std::vector<std::string> listens;
    std::optional<std::uint64_t> previous_port;
    for (const json& inbound : elements(at(document, "inbounds"))) {
        if (!text_equals(at(inbound, "type"), "mixed")) return err("CONFIG_INVARIANT_INBOUND_TYPE");
        const json& listen = at(inbound, "listen");
        if (!text_equals(listen, "127.0.0.1") && !text_equals(listen, "::1"))
            return err("CONFIG_INVARIANT_INBOUND_LISTEN");
        std::optional<std::uint64_t> port = non_negative_integer(at(inbound, "listen_port"));
        if (previous_port && port != previous_port) return err("CONFIG_INVARIANT_INBOUND_PORT");
        previous_port = port;
        if (has(inbound, "set_system_proxy") && !is_false(at(inbound, "set_system_proxy")))
            return err("CONFIG_INVARIANT_SYSTEM_PROXY");
        listens.push_back(listen.get<std::string>());
    }
    std::sort(listens.begin(), listens.end());
    if (listens != std::vector<std::string>{"127.0.0.1", "::1"}) return err("CONFIG_INVARIANT_INBOUND_LISTEN");
    return {};
}

bool outbounds_allowed(const json& document) {
    for (const json& outbound : elements(at(document, "outbounds"))) {
        const json& type = at(outbound, "type");
        if (!type.is_string()) return false;
        const auto& name = type.get_ref<const std::string&>();
        if (std::find(kForbiddenOutboundTypes.begin(), kForbiddenOutboundTypes.end(), name) !=
            kForbiddenOutboundTypes.end())
            return false;
    }
    return true;
}

bool endpoints_allowed(const json& document) {
    for (const json& endpoint : elements(at(document, "endpoints")))
        if (!text_equals(at(endpoint, "type"), "wireguard") || !is_false(at(endpoint, "system"))) return false;
    return true;
}

bool route_final_ok(const json& document) {
    const json& outbounds = elements(at(document, "outbounds"));
    const json& endpoints = elements(at(document, "endpoints"));
    bool upstream = std::any_of(outbounds.begin(), outbounds.end(),
                                [](const json& o) { return text_equals(at(o, "tag"), kUpstreamTag); }) ||
                    std::any_of(endpoints.begin(), endpoints.end(), [](const json& e) {
                        return text_equals(at(e, "tag"), kUpstreamTag) && text_equals(at(e, "type"), "wireguard");
                    });
    return upstream && text_equals(at(at(document, "route"), "final"), kUpstreamTag);
}

bool route_rules_ok(const json& document) {
    const json& rules = elements(at(at(document, "route"), "rules"));
    bool sniffs_both = std::any_of(rules.begin(), rules.end(), [](const json& r) {
        const json& inbound = at(r, "inbound");
        return text_equals(at(r, "action"), "sniff") && inbound.is_array() && contains_text(inbound, kInboundV4Tag) &&
               contains_text(inbound, kInboundV6Tag);
    });
    bool all_sniff =
        std::all_of(rules.begin(), rules.end(), [](const json& r) { return text_equals(at(r, "action"), "sniff"); });
    return sniffs_both && all_sniff;
}

bool forbidden_field(std::string_view key, const json& value) {
    if (key == "sniff") return value.is_boolean() && value.get<bool>();
    if (std::find(kMustBeFalse.begin(), kMustBeFalse.end(), key) != kMustBeFalse.end()) return !is_false(value);
    return false;
}

}  // namespace

void walk_keys(const json& value, const std::function<void(std::string_view, const json&)>& visitor) {
    if (value.is_object()) {
        // Objects are sorted maps, so this is ascending key order.
        for (auto it = value.begin(); it != value.end(); ++it) {
            visitor(it.key(), it.value());
            walk_keys(it.value(), visitor);
        }
    } else if (value.is_array()) {
        for (const json& element : value) walk_keys(element, visitor);
    }
}

Result<void> audit(const json& document) {
    if (!text_equals(at(at(document, "log"), "level"), "warn")) return err("CONFIG_INVARIANT_LOG_LEVEL");
    VORLO_TRY_VOID(check_inbounds(document));
    if (!outbounds_allowed(document)) return err("CONFIG_INVARIANT_DIRECT_OUTBOUND");
    if (!endpoints_allowed(document)) return err("CONFIG_INVARIANT_ENDPOINT");
    if (!route_final_ok(document)) return err("CONFIG_INVARIANT_ROUTE_FINAL");
    if (!route_rules_ok(document)) return err("CONFIG_INVARIANT_ROUTE_RULES");

    bool hit = false;
    walk_keys(document, [&hit](std::string_view key, const json& value) {
        if (!hit && forbidden_field(key, value)) hit = true;
    });
    if (hit) return err("CONFIG_INVARIANT_FORBIDDEN_FIELD");
    return {};
}

}  // namespace vorlo::render
