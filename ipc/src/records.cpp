/*
 * Writes a set of records as JSON and translates language names. Each record has one build
 * template listing its keys, and the macro near the end turns that into to_value and to_text, so
 * both carry the same members. There are no readers for these records here.
 */
#include "ipc/records.hpp"

#include "action_io.hpp"
#include "ipc/record_io.hpp"

namespace vorlo {

using nlohmann::json;
using nlohmann::ordered_json;
using record_io::value_of;

namespace language {

// Case-sensitive. "en-US" is accepted but does not survive a round trip, since name() gives "en"
// back.
std::optional<Language> from_name(std::string_view text) {
    if (text == "zh-CN") return Language::ZhCn;
    if (text == "en" || text == "en-US") return Language::En;
    return std::nullopt;
}

// Whatever is not En comes out as "zh-CN".
std::string_view name(Language lang) { return lang == Language::En ? "en" : "zh-CN"; }

}  // namespace language

template <class J>
J build(const DimensionScore& d) {
    J o = J::object();
    o["id"] = value_of<J>(d.id);
    o["label"] = d.label;
    o["points"] = value_of<J>(d.points);
    o["max"] = value_of<J>(d.max);
    o["reason"] = d.reason;
    o["improve"] = value_of<J>(d.improve);
    return o;
}

template <class J>
J build(const SurfaceDetails& s) {
    J o = J::object();
    o["id"] = value_of<J>(s.id);
    o["label"] = s.label;
    o["score"] = value_of<J>(s.score);
    o["band"] = value_of<J>(s.band);
    o["live"] = s.live;
    o["dimensions"] = value_of<J>(s.dimensions);
    o["basis"] = s.basis;
    return o;
}

template <class J>
J build(const HealthSummary& h) {
    J o = J::object();
    o["level"] = value_of<J>(h.level);
    o["text"] = h.text;
    return o;
}

template <class J>
J build(const RouteRow& r) {
    J o = J::object();
    o["route"] = value_of<J>(r.route);
    o["kbps_up"] = value_of<J>(r.kbps_up);
    o["latency_ms"] = value_of<J>(r.latency_ms);
    o["reliable"] = r.reliable;
    o["current"] = r.current;
    return o;
}

template <class J>
J build(const DetectedKeyFile& d) {
    J o = J::object();
    o["path"] = d.path;
    o["name"] = d.name;
    o["expires"] = value_of<J>(d.expires);
    return o;
}

template <class J>
J build(const ExitImportKeyResp& r) {
    J o = J::object();
    o["ok"] = r.ok;
    o["name"] = value_of<J>(r.name);
    o["expires"] = value_of<J>(r.expires);
    o["error_code"] = value_of<J>(r.error_code);
    // Unlike the keys above, this one is left out entirely when unset, so a reader must not count
    // on finding it.
    if (r.detail) o["detail"] = *r.detail;
    return o;
}

// A type listed below needs a build overload above. The ordered_json instantiation keeps the
// assignment order in the text, while json sorts its keys.
#define VORLO_RECORD_WRITERS(T)                                    \
    json T::to_value() const { return build<json>(*this); }        \
    std::string T::to_text() const { return record_io::compact(build<ordered_json>(*this)); }

VORLO_RECORD_WRITERS(DimensionScore)
VORLO_RECORD_WRITERS(SurfaceDetails)
VORLO_RECORD_WRITERS(HealthSummary)
VORLO_RECORD_WRITERS(RouteRow)
VORLO_RECORD_WRITERS(DetectedKeyFile)
VORLO_RECORD_WRITERS(ExitImportKeyResp)
#undef VORLO_RECORD_WRITERS

}  // namespace vorlo
