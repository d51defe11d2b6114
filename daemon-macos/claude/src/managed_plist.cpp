// Managed preferences hold Claude Code's settings as a property list; the
// settings code reads them as the JSON value Claude Code sees.
#include "managed_plist.hpp"

#include "base/base64.hpp"
#include "base/plist.hpp"
#include "base/text.hpp"
#include "plist_xml.hpp"

namespace vorlo::managed {

namespace {

using nlohmann::json;

// Kinds JSON lacks are given as text: a date as its ISO 8601 UTC second, data
// as standard base64, and a keyed-archive reference as its number. Strings
// that are not UTF-8 are refused, as no JSON text could carry them.
std::optional<json> to_json(const plist::Value& v) {
    if (auto s = v.string()) {
        if (!text::valid_utf8(*s)) return std::nullopt;
        return json(*s);
    }
    if (auto b = v.boolean()) return json(*b);
    if (auto i = v.integer()) return json(*i);
    if (auto r = v.real()) return json(*r);
    if (auto d = v.date()) return json(plist_xml::date_text(*d));
    if (auto d = v.data()) return json(base64::encode(d->bytes));
    if (auto u = v.uid()) return json(u->value);
    if (auto a = v.array()) {
        json out = json::array();
        for (const auto& item : *a) {
            auto j = to_json(item);
            if (!j) return std::nullopt;
            out.push_back(std::move(*j));
        }
        return out;
    }
    if (auto d = v.dict()) {
        json out = json::object();
        for (const auto& [k, item] : *d) {
            auto j = to_json(item);
            if (!j || !text::valid_utf8(k)) return std::nullopt;
            out[k] = std::move(*j);
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::optional<json> plist_settings_to_json(std::string_view bytes) {
    auto value = plist::parse_xml_or_binary(bytes);
    if (!value) return std::nullopt;
    return to_json(*value);
}

}  // namespace vorlo::managed
