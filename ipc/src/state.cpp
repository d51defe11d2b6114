/*
 * Writes and reads the state snapshot and the records nested in it. Writing runs through a build
 * template per record, which the macro turns into to_value and to_text. Reading registers each
 * member with Fields under its key and then fills them all in one read. The key names are spelled
 * out in both directions and nothing compares the two lists, so a renamed or added key has to be
 * changed in build and from_value together. Equality of two states also rests on the written text.
 */
#include "ipc/state.hpp"

#include "action_io.hpp"
#include "base/fail.hpp"
#include "ipc/record_io.hpp"

namespace vorlo {

using nlohmann::json;
using nlohmann::ordered_json;
using record_io::Fields;
using record_io::value_of;

// Members that JSON takes as they are get assigned directly, the others pass through value_of. The
// builders in this file write every key unconditionally, so the set of keys does not depend on the
// data.
template <class J>
J build(const Exit& e) {
    J o = J::object();
    o["kind"] = value_of<J>(e.kind);
    o["name"] = value_of<J>(e.name);
    o["latency_ms"] = value_of<J>(e.latency_ms);
    o["route"] = value_of<J>(e.route);
    o["expires"] = value_of<J>(e.expires);
    return o;
}

// The five flags go out separately; no combined verdict is worked out here.
template <class J>
J build(const Evidence& e) {
    J o = J::object();
    o["rules_present"] = e.rules_present;
    o["broker_healthy"] = e.broker_healthy;
    o["all_pids_identified"] = e.all_pids_identified;
    o["probe_v4_ok"] = e.probe_v4_ok;
    o["probe_v6_ok_or_disabled"] = e.probe_v6_ok_or_disabled;
    return o;
}

// `since` is copied unformatted, so the record must already hold it in the form the reader
// expects.
template <class J>
J build(const UnfencedProcess& p) {
    J o = J::object();
    o["pid"] = value_of<J>(p.pid);
    o["name"] = p.name;
    o["since"] = p.since;
    return o;
}

template <class J>
J build(const Update& u) {
    J o = J::object();
    o["available"] = u.available;
    o["version"] = value_of<J>(u.version);
    o["downloaded"] = u.downloaded;
    return o;
}

template <class J>
J build(const Daemon& d) {
    J o = J::object();
    o["running"] = d.running;
    o["version"] = value_of<J>(d.version);
    o["platform"] = value_of<J>(d.platform);
    return o;
}

template <class J>
J build(const Pending& p) {
    J o = J::object();
    o["op"] = value_of<J>(p.op);
    o["text"] = p.text;
    o["percent"] = value_of<J>(p.percent);
    return o;
}

template <class J>
J build(const ClaudeEntry& c) {
    J o = J::object();
    o["kind"] = value_of<J>(c.kind);
    o["version"] = value_of<J>(c.version);
    o["path"] = c.path;
    o["trusted"] = c.trusted;
    return o;
}

template <class J>
J build(const ClaudeInfo& c) {
    J o = J::object();
    o["logged_in"] = c.logged_in;
    o["entries"] = value_of<J>(c.entries);
    return o;
}

template <class J>
J build(const Surface& s) {
    J o = J::object();
    o["id"] = value_of<J>(s.id);
    o["label"] = s.label;
    o["score"] = value_of<J>(s.score);
    o["band"] = value_of<J>(s.band);
    o["available"] = s.available;
    o["selected"] = s.selected;
    o["live"] = s.live;
    return o;
}

// The order of these assignments is the key order of State's text. A member left out here is
// missing from the output and also goes unnoticed by operator== below.
template <class J>
J build(const State& s) {
    J o = J::object();
    o["light"] = value_of<J>(s.light);
    o["headline"] = s.headline;
    o["detail"] = s.detail;
    o["action"] = value_of<J>(s.action);
    o["exit"] = value_of<J>(s.exit);
    o["evidence"] = value_of<J>(s.evidence);
    o["unfenced"] = value_of<J>(s.unfenced);
    o["temp_allow_until"] = value_of<J>(s.temp_allow_until);
    o["update"] = value_of<J>(s.update);
    o["claude"] = value_of<J>(s.claude);
    o["daemon"] = value_of<J>(s.daemon);
    o["pending"] = value_of<J>(s.pending);
    o["surfaces"] = value_of<J>(s.surfaces);
    return o;
}

// Both outputs come from the same build, so they cannot differ in content, only in key order:
// sorted in the json value, as assigned in the text.
#define VORLO_RECORD_WRITERS(T)                                    \
    json T::to_value() const { return build<json>(*this); }        \
    std::string T::to_text() const { return record_io::compact(build<ordered_json>(*this)); }

VORLO_RECORD_WRITERS(Exit)
VORLO_RECORD_WRITERS(Evidence)
VORLO_RECORD_WRITERS(UnfencedProcess)
VORLO_RECORD_WRITERS(Update)
VORLO_RECORD_WRITERS(Daemon)
VORLO_RECORD_WRITERS(Pending)
VORLO_RECORD_WRITERS(ClaudeEntry)
VORLO_RECORD_WRITERS(ClaudeInfo)
VORLO_RECORD_WRITERS(Surface)
VORLO_RECORD_WRITERS(State)
#undef VORLO_RECORD_WRITERS

Result<Exit> Exit::from_value(const json& v) {
    // The record is declared before Fields and registered before any input is seen, so it has to
    // stay in place until read() has filled it.
    Exit e;
    Fields f;
    f.required("kind", e.kind)
        .optional("name", e.name)
        .optional("latency_ms", e.latency_ms)
        .optional("route", e.route)
        .optional("expires", e.expires);
    // A failed read returns its error from here, so a partly filled record never reaches the
    // caller. The other readers below rely on the same step.
    VORLO_TRY(f.read(v));
    return e;
}

Result<Evidence> Evidence::from_value(const json& v) {
    Evidence e;
    Fields f;
    // All five are registered as required, so that a flag left out by the sender is not mistaken
    // for one that was sent as false.
    f.required("rules_present", e.rules_present)
        .required("broker_healthy", e.broker_healthy)
        .required("all_pids_identified", e.all_pids_identified)
        .required("probe_v4_ok", e.probe_v4_ok)
        .required("probe_v6_ok_or_disabled", e.probe_v6_ok_or_disabled);
    VORLO_TRY(f.read(v));
    return e;
}

Result<UnfencedProcess> UnfencedProcess::from_value(const json& v) {
    UnfencedProcess p;
    Fields f;
    f.required("pid", p.pid).required("name", p.name).required("since", p.since);
    VORLO_TRY(f.read(v));
    return p;
}

Result<Update> Update::from_value(const json& v) {
    Update u;
    Fields f;
    // `version` is the only member registered as optional; the two flags must be there.
    f.required("available", u.available).optional("version", u.version).required("downloaded", u.downloaded);
    VORLO_TRY(f.read(v));
    return u;
}

Result<Daemon> Daemon::from_value(const json& v) {
    Daemon d;
    Fields f;
    // `platform` is required although `version` beside it is not.
    f.required("running", d.running).optional("version", d.version).required("platform", d.platform);
    VORLO_TRY(f.read(v));
    return d;
}

Result<Pending> Pending::from_value(const json& v) {
    Pending p;
    Fields f;
    f.required("op", p.op).required("text", p.text).required("percent", p.percent);
    VORLO_TRY(f.read(v));
    return p;
}

Result<ClaudeEntry> ClaudeEntry::from_value(const json& v) {
    ClaudeEntry c;
    Fields f;
    f.required("kind", c.kind).optional("version", c.version).required("path", c.path).required("trusted", c.trusted);
    VORLO_TRY(f.read(v));
    return c;
}

Result<ClaudeInfo> ClaudeInfo::from_value(const json& v) {
    ClaudeInfo c;
    Fields f;
    // build writes `entries` even when the list is empty, so requiring the key does not refuse a
    // record without entries.
    f.required("logged_in", c.logged_in).required("entries", c.entries);
    VORLO_TRY(f.read(v));
    return c;
}

Result<Surface> Surface::from_value(const json& v) {
    Surface s;
    Fields f;
    // Only `score` and `band` are optional, so a caller has to handle a surface that has neither.
    f.required("id", s.id)
        .required("label", s.label)
        .optional("score", s.score)
        .optional("band", s.band)
        .required("available", s.available)
        .required("selected", s.selected)
        .required("live", s.live);
    VORLO_TRY(f.read(v));
    return s;
}

Result<State> State::from_value(const json& v) {
    State s;
    Fields f;
    // Ten of the thirteen members are required; only `action`, `temp_allow_until` and `pending`
    // may be lacking. A new member registered as required makes this reader refuse snapshots from
    // a sender that does not write it yet.
    f.required("light", s.light)
        .required("headline", s.headline)
        .required("detail", s.detail)
        .optional("action", s.action)
        .required("exit", s.exit)
        .required("evidence", s.evidence)
        .required("unfenced", s.unfenced)
        .optional("temp_allow_until", s.temp_allow_until)
        .required("update", s.update)
        .required("claude", s.claude)
        .required("daemon", s.daemon)
        .optional("pending", s.pending)
        .required("surfaces", s.surfaces);
    VORLO_TRY(f.read(v));
    return s;
}

// Compares what would be sent rather than the members themselves, so a member that build does not
// write makes no difference. Each comparison serializes both states in full.
bool operator==(const State& a, const State& b) { return a.to_text() == b.to_text(); }

}  // namespace vorlo
