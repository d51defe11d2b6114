#include "daemon-macos/receipt/receipt.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "ipc/strict_json.hpp"

namespace vorlo {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::optional<std::uint64_t> unsigned_member(const json& obj, const char* key, std::uint64_t max) {
    auto it = obj.find(key);
    // nlohmann keeps every non-negative integer literal as unsigned; a
    // negative or fractional number is of another kind.
    if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
    std::uint64_t v = it->get<std::uint64_t>();
    if (v > max) return std::nullopt;
    return v;
}

bool string_member(const json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

Result<std::string> Receipt::to_json() const {
    for (const std::string* s : {&id, &group, &desktop_policy, &version})
        if (!text::valid_utf8(*s)) return err("receipt text is not UTF-8");
    ordered_json tools = ordered_json::object();
    for (const auto& [name, digest] : helpers) {
        if (!text::valid_utf8(name) || !text::valid_utf8(digest)) return err("receipt text is not UTF-8");
        tools[name] = digest;
    }
    ordered_json v = ordered_json::object();
    v["id"] = id;
    v["port"] = port;
    v["group"] = group;
    v["gid"] = gid;
    v["helpers"] = std::move(tools);
    v["desktop_policy"] = desktop_policy;
    v["version"] = version;
    return v.dump(2);
}

namespace status {

std::optional<Receipt> read_receipt(const Sys& sys, const Layout& layout) {
    auto bytes = sys.read(layout.receipt());
    if (!bytes) return std::nullopt;
    auto doc = strict_json::parse(*bytes);
    if (!doc || !doc->is_object()) return std::nullopt;
    const json& o = *doc;

    Receipt r;
    auto port = unsigned_member(o, "port", std::numeric_limits<std::uint16_t>::max());
    auto gid = unsigned_member(o, "gid", std::numeric_limits<std::uint32_t>::max());
    if (!port || !gid) return std::nullopt;
    r.port = static_cast<std::uint16_t>(*port);
    r.gid = static_cast<std::uint32_t>(*gid);
    if (!string_member(o, "id", r.id) || !string_member(o, "group", r.group) ||
        !string_member(o, "desktop_policy", r.desktop_policy) || !string_member(o, "version", r.version))
        return std::nullopt;
    auto tools = o.find("helpers");
    if (tools == o.end() || !tools->is_object()) return std::nullopt;
    for (const auto& [name, digest] : tools->items()) {
        if (!digest.is_string()) return std::nullopt;
        r.helpers[name] = digest.get<std::string>();
    }
    return r;
}

}  // namespace status
}  // namespace vorlo
