/*
 * Turns the exit record into JSON and back, stores it, and builds the route rows from it.
 * record_for starts a record from a loaded exit, record_selection later fills in the chosen path,
 * and write_record and read_record carry it through the state folder. Reading is all or nothing:
 * one member of the wrong type discards the whole record, and read_record then hands out an empty
 * one with kind None. The text in `mode` links the parts, as route_rows and recorded_route both
 * parse it back into a Mode.
 */
#include "daemon-macos/exitrec/record.hpp"

#include <algorithm>
#include <limits>

#include "base/text.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "ipc/names.hpp"
#include "ipc/strict_json.hpp"

namespace vorlo {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::uint32_t kRecordMode = 0600;

ordered_json ordered_text_or_null(const std::optional<std::string>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Reading: a missing member or null is absent; any other kind of value than
// the expected one makes the whole record unusable.
struct Reader {
    const json& obj;
    // Stays false once a member had the wrong type. The getters return nothing for absent and for
    // wrong alike, so the caller must look here after its last read.
    bool ok = true;

    const json* member(const char* key) {
        auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) return nullptr;
        return &*it;
    }
    std::optional<std::string> text(const char* key) {
        const json* v = member(key);
        if (!v) return std::nullopt;
        if (!v->is_string()) {
            ok = false;
            return std::nullopt;
        }
        return v->get<std::string>();
    }
    // `max` is the largest value the target field can hold. For hy2_up_mbps, 4294967295 is
    // accepted and 4294967296 makes the record unusable, so the caller can narrow the result
    // without loss.
    std::optional<std::uint64_t> number(const char* key, std::uint64_t max) {
        const json* v = member(key);
        if (!v) return std::nullopt;
        // Non-negative integer literals are kept as unsigned; anything else
        // (negative, fractional, a string) is of another kind.
        if (!v->is_number_unsigned() || v->get<std::uint64_t>() > max) {
            ok = false;
            return std::nullopt;
        }
        return v->get<std::uint64_t>();
    }
};

// A mark may carry the mode's own text or the name of its route, so both are tried. The closing
// colon keeps a name from matching a longer one that begins with it.
bool marked(const std::vector<std::string>& marks, const std::string& mode_name, std::string_view route_name) {
    const std::string by_mode = "UNRELIABLE:" + mode_name + ":";
    const std::string by_route = "UNRELIABLE:" + std::string(route_name) + ":";
    return std::any_of(marks.begin(), marks.end(), [&](const std::string& m) {
        return m.starts_with(by_mode) || m.starts_with(by_route);
    });
}

}  // namespace

// Everything is overwritten, nothing merged: a selection without a mode clears the earlier one.
// The rate is called `rate` here because a parameter named hy2_up_mbps would hide the field it is
// assigned to.
void ExitRecord::record_selection(const Selection& selection, std::optional<std::uint32_t> rate,
                                  std::uint64_t now) {
    mode = selection.mode ? std::optional<std::string>(selection.mode->as_string()) : std::nullopt;
    speeds = Speeds::record(selection.speeds);
    unreliable = selection.unreliable;
    hy2_up_mbps = rate;
    selected_at = now;
    detail = selection.detail.empty() ? std::nullopt : std::optional<std::string>(selection.detail);
}

std::vector<RouteRow> ExitRecord::route_rows(bool hy2_available, bool tcp_available, bool direct_available,
                                             bool engine_running, std::optional<std::uint32_t> latency_ms) const {
    // Speeds that do not parse count as nothing measured, and a mode that does not parse as no
    // current mode, so a damaged text costs detail but not the list.
    const Speeds measured = speeds ? Speeds::parse_record(*speeds).value_or(Speeds{}) : Speeds{};
    const std::optional<Mode> current = mode ? Mode::parse(*mode) : std::nullopt;

    // Must come before the candidates: a WireGuard tunnel is recorded with kind Key and mode
    // "proxy", and would otherwise be given the rows of a key file.
    if (kind == ExitKind::Proxy || (kind == ExitKind::Key && mode == "proxy")) {
        RouteRow row;
        row.route = Route::Proxy;
        row.kbps_up = 0;
        row.latency_ms = engine_running ? latency_ms : std::nullopt;
        // No speed is reported for this single row, so a running engine is all that its
        // reliability rests on.
        row.reliable = engine_running;
        row.current = engine_running;
        return {row};
    }
    if (kind == ExitKind::None) return {};

    std::vector<Mode> candidates;
    // The recorded direct mode is reused with its own interface, so that it compares equal to
    // `current` below and its row can be shown as the current one.
    if (direct_available)
        candidates.push_back(current && current->kind() == Mode::Kind::Direct ? *current : Mode::direct("en0"));
    candidates.emplace_back(Mode::Kind::System);
    if (hy2_available && direct_available) candidates.emplace_back(Mode::Kind::Hy2Direct);
    if (hy2_available) candidates.emplace_back(Mode::Kind::Hy2);
    if (tcp_available && direct_available) candidates.emplace_back(Mode::Kind::TcpDirect);
    if (tcp_available) candidates.emplace_back(Mode::Kind::Tcp);

    std::vector<RouteRow> rows;
    for (const Mode& m : candidates) {
        RouteRow row;
        row.route = exit::route_of(m);
        const bool is_current = current && *current == m;
        const std::uint64_t speed = measured.of(m);
        // Bytes per second become kilobits per second. Thousands and remainder are converted apart
        // so that a huge speed cannot overflow: 1234567 gives 1234 * 8 = 9872 plus 567 * 8 / 1000
        // = 4, so 9876. The result is capped at the 32-bit maximum instead of wrapping.
        row.kbps_up = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(speed / 1000 * 8 + (speed % 1000) * 8 / 1000,
                                    std::numeric_limits<std::uint32_t>::max()));
        row.latency_ms = is_current && engine_running ? latency_ms : std::nullopt;
        // A mark outweighs a measured speed and even the running engine. Without one, a mode
        // counts as reliable if it was measured above zero or is in use now.
        if (marked(unreliable, m.as_string(), wire::name_of(row.route)))
            row.reliable = false;
        else
            row.reliable = speed > 0 || (is_current && engine_running);
        row.current = is_current && engine_running;
        rows.push_back(row);
    }
    return rows;
}

ordered_json ExitRecord::serialize() const {
    ordered_json v = ordered_json::object();
    v["kind"] = std::string(wire::name_of(kind));
    v["name"] = ordered_text_or_null(name);
    v["expires"] = ordered_text_or_null(expires);
    v["device"] = ordered_text_or_null(device);
    v["server"] = ordered_text_or_null(server);
    v["mode"] = ordered_text_or_null(mode);
    v["speeds"] = ordered_text_or_null(speeds);
    // Set to an array even when there are no marks. Left unset it would be written as null, which
    // parse() refuses.
    v["unreliable"] = ordered_json::array();
    for (const auto& m : unreliable) v["unreliable"].push_back(m);
    v["hy2_up_mbps"] = hy2_up_mbps ? ordered_json(*hy2_up_mbps) : ordered_json(nullptr);
    v["selected_at"] = selected_at ? ordered_json(*selected_at) : ordered_json(nullptr);
    v["detail"] = ordered_text_or_null(detail);
    return v;
}

Result<std::string> ExitRecord::to_bytes() const {
    // The writer throws on text that is not UTF-8; refuse it before.
    for (const auto* f : {&name, &expires, &device, &server, &mode, &speeds, &detail})
        if (*f && !text::valid_utf8(**f)) return err("exit record text is not UTF-8");
    for (const auto& m : unreliable)
        if (!text::valid_utf8(m)) return err("exit record text is not UTF-8");
    return serialize().dump(2);
}

// Returns early where the record is already useless, and otherwise collects type errors in the
// reader to judge them once at the end.
std::optional<ExitRecord> ExitRecord::parse(std::string_view bytes) {
    auto doc = strict_json::parse(bytes);  // a repeated key is refused
    if (!doc || !doc->is_object()) return std::nullopt;
    Reader r{*doc};

    ExitRecord rec;
    auto kind = r.text("kind");
    if (!kind) return std::nullopt;
    auto k = wire::from_name<ExitKind>(*kind);
    if (!k) return std::nullopt;
    rec.kind = *k;
    rec.name = r.text("name");
    rec.expires = r.text("expires");
    rec.device = r.text("device");
    rec.server = r.text("server");
    rec.mode = r.text("mode");
    rec.speeds = r.text("speeds");
    // Unlike the other optional members, null is refused here; a missing member leaves the list
    // empty.
    if (auto it = doc->find("unreliable"); it != doc->end()) {
        if (!it->is_array()) return std::nullopt;  // null too
        for (const auto& m : *it) {
            if (!m.is_string()) return std::nullopt;
            rec.unreliable.push_back(m.get<std::string>());
        }
    }
    if (auto v = r.number("hy2_up_mbps", std::numeric_limits<std::uint32_t>::max()))
        rec.hy2_up_mbps = static_cast<std::uint32_t>(*v);
    rec.selected_at = r.number("selected_at", std::numeric_limits<std::uint64_t>::max());
    rec.detail = r.text("detail");
    // Has to follow the last read, since a wrong type in any member above shows only in this flag.
    if (!r.ok) return std::nullopt;
    return rec;
}

namespace exit {

ExitRecord read_record(const Sys& sys, const Layout& layout) {
    auto bytes = sys.read(layout.exit_file());
    if (!bytes) return {};
    return ExitRecord::parse(*bytes).value_or(ExitRecord{});
}

// The bytes are made first, so a record that cannot be written leaves the folder and the old file
// untouched. The folder must exist before the file is replaced.
Result<void, Fail> write_record(Sys& sys, const Layout& layout, const ExitRecord& record) {
    auto bytes = record.to_bytes();
    if (!bytes) return unexpected(Fail("EXIT_RECORD_WRITE_FAILED", bytes.error()));
    VORLO_TRY_VOID(sys.ensure_dir(layout.state_dir(), Layout::kStateDirMode, Owner::root_wheel()));
    return sys.write_atomic(layout.exit_file(), *bytes, kRecordMode, Owner::root_wheel());
}

ExitRecord record_for(const LoadedExit& loaded) {
    ExitRecord rec;
    if (const auto* key = std::get_if<KeyFileExit>(&loaded)) {
        rec.kind = ExitKind::Key;
        rec.name = key->identity.exit_name();
        rec.expires = key->identity.expires_year_month();
        rec.device = key->identity.device;
        rec.server = key->identity.server;
    } else if (std::holds_alternative<UserProxy>(loaded)) {
        rec.kind = ExitKind::Proxy;
        rec.name = exit_name(loaded);
        rec.mode = "proxy";
    } else {
        const auto& t = std::get<Tunnel>(loaded);
        // A WireGuard tunnel counts as a key although it has no expiry, device or server to
        // record; other tunnels count as proxies.
        rec.kind = std::holds_alternative<TunnelKind::WireGuard>(t.kind.value) ? ExitKind::Key : ExitKind::Proxy;
        rec.name = t.display_name();
        rec.mode = "proxy";
    }
    return rec;
}

// Mode and measurements are left out of the comparison, so a record still names its exit after a
// path selection has changed them. Absent fields count too: a leftover `device` is a mismatch for
// a proxy.
bool names_exit(const ExitRecord& record, const LoadedExit& loaded) {
    const ExitRecord fresh = record_for(loaded);
    return record.kind == fresh.kind && record.name == fresh.name && record.expires == fresh.expires &&
           record.device == fresh.device && record.server == fresh.server;
}

Route route_of(const Mode& m) {
    switch (m.kind()) {
        case Mode::Kind::Direct: return Route::Direct;
        case Mode::Kind::System: return Route::System;
        case Mode::Kind::Hy2Direct: return Route::Hy2Direct;
        case Mode::Kind::Hy2: return Route::Hy2;
        case Mode::Kind::TcpDirect: return Route::TcpDirect;
        case Mode::Kind::Tcp: return Route::Tcp;
        case Mode::Kind::Proxy: return Route::Proxy;
    }
    // The switch has no default, so a compiler can warn when a new kind lacks a case; this line
    // serves values outside the enumerators.
    return Route::Proxy;
}

std::optional<Route> recorded_route(const ExitRecord& record) {
    if (!record.mode) return std::nullopt;
    auto m = Mode::parse(*record.mode);
    if (!m) return std::nullopt;
    return route_of(*m);
}

}  // namespace exit
}  // namespace vorlo
