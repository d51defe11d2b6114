#pragma once
// The exit record "exit.json": what the daemon keeps about the configured
// exit apart from its secrets (kind, name, key-file ids and expiry, and the
// last path selection), and the route rows shown to the user built from it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fail.hpp"
#include "base/result.hpp"
#include "daemon-macos/exitrec/loaded.hpp"
#include "engine/select.hpp"
#include "ipc/records.hpp"
#include "ipc/state.hpp"

namespace vorlo {

class Sys;
class Layout;

struct ExitRecord {
    ExitKind kind = ExitKind::None;
    std::optional<std::string> name;
    std::optional<std::string> expires;  // "YYYY-MM"
    std::optional<std::string> device;
    std::optional<std::string> server;
    std::optional<std::string> mode;    // a Mode's text
    std::optional<std::string> speeds;  // Speeds::record
    std::vector<std::string> unreliable;  // "UNRELIABLE:{mode}:{ok}/{tries}"
    std::optional<std::uint32_t> hy2_up_mbps;
    std::optional<std::uint64_t> selected_at;  // seconds since the epoch
    std::optional<std::string> detail;

    // Replaces the six selection fields (mode, speeds, marks, rate, time,
    // note); the identity fields stay.
    void record_selection(const Selection& selection, std::optional<std::uint32_t> hy2_up_mbps,
                          std::uint64_t now);

    // The rows of the route list. Proxies and tunnels (and a key-kind record
    // in mode "proxy") give one "proxy" row; "none" gives none; a key file
    // one row per candidate mode: direct (on the current direct mode's
    // interface, else "en0") when a direct path exists, system, then the
    // hysteria2 and TCP modes its carriers allow. Never fails.
    std::vector<RouteRow> route_rows(bool hy2_available, bool tcp_available, bool direct_available,
                                     bool engine_running, std::optional<std::uint32_t> latency_ms) const;

    // The eleven keys in order, absent values as null.
    nlohmann::ordered_json serialize() const;
    // The file's bytes: serialize() indented by two spaces, no final
    // newline. Fails with a message only for text that is not UTF-8.
    Result<std::string> to_bytes() const;
    // Keys in any order, unknown ones ignored; nothing when `kind` is
    // missing or unknown, a key is repeated, or a value has the wrong type.
    static std::optional<ExitRecord> parse(std::string_view bytes);

    bool operator==(const ExitRecord&) const = default;
};

namespace exit {

// The record in the state folder; the empty record when it is absent,
// unreadable or unusable. Changes nothing.
ExitRecord read_record(const Sys& sys, const Layout& layout);
// Ensures the state folder (0700, root:wheel) and replaces the record
// atomically (0600, root:wheel). "EXIT_RECORD_WRITE_FAILED" when the record
// cannot be written as JSON; the gateway's own failures unchanged.
Result<void, Fail> write_record(Sys& sys, const Layout& layout, const ExitRecord& record);
// A fresh record for an exit just stored or loaded: kind, name and the key
// file's expiry and ids; mode "proxy" for proxies and tunnels.
ExitRecord record_for(const LoadedExit& loaded);
// Whether the record names this exit: the kind, name, expiry and key-file
// ids record_for gives it. A record left naming an earlier exit (a command
// that stored the secret was killed before it wrote the record) does not.
bool names_exit(const ExitRecord& record, const LoadedExit& loaded);
// The route of a mode: every direct mode is "direct", whatever its interface.
Route route_of(const Mode& mode);
// The route of the record's mode; nothing without a mode or when it does not
// read as one.
std::optional<Route> recorded_route(const ExitRecord& record);

}  // namespace exit
}  // namespace vorlo
