#pragma once
// The state snapshot: everything the app shows about protection. Written with
// every field present (absent optionals as null) in declaration order; the
// compact text of two equal snapshots is byte-identical, which is how the
// daemon decides whether a new "state.changed" is due.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "ipc/errors.hpp"
#include "ipc/names.hpp"

namespace vorlo {

enum class Light { Protected, NeedsLook, Blocked, Off, AllowedTemp };
enum class ExitKind { Key, Proxy, None };
enum class Route { Direct, System, Hy2Direct, Hy2, TcpDirect, Tcp, Proxy };
enum class Platform { Macos, Windows, Linux };
enum class LongOp { ProtectOn, CleanRun, HealthRun, ExitImportKey, UpdateApply, ClaudeRelaunch, ExitSetProxy };
enum class EntryKind { Native, Npm, Desktop, Vscode, Cursor, Windsurf };
enum class SurfaceId { Terminal, Remote, Desktop };
enum class Band { High, Medium, Low };

namespace wire {
template <> struct Names<Light> {
    static constexpr std::string_view list[] = {"protected", "needs_look", "blocked", "off", "allowed_temp"};
};
template <> struct Names<ExitKind> {
    static constexpr std::string_view list[] = {"key", "proxy", "none"};
};
template <> struct Names<Route> {
    static constexpr std::string_view list[] = {"direct", "system", "hy2-direct", "hy2", "tcp-direct", "tcp", "proxy"};
};
template <> struct Names<Platform> {
    static constexpr std::string_view list[] = {"macos", "windows", "linux"};
};
template <> struct Names<LongOp> {
    static constexpr std::string_view list[] = {"protect.on",   "clean.run",       "health.run",    "exit.import_key",
                                                "update.apply", "claude.relaunch", "exit.set_proxy"};
};
template <> struct Names<EntryKind> {
    static constexpr std::string_view list[] = {"native", "npm", "desktop", "vscode", "cursor", "windsurf"};
};
template <> struct Names<SurfaceId> {
    static constexpr std::string_view list[] = {"terminal", "remote", "desktop"};
};
template <> struct Names<Band> {
    static constexpr std::string_view list[] = {"high", "medium", "low"};
};
}  // namespace wire

// Each record: `to_value` gives the generic JSON value (keys sorted on the
// wire), `to_text` the compact text with fields in declaration order, and
// `from_value` reads a value back. Readers skip unknown keys, treat a missing
// or null optional as absent, convert nothing and fail with a short message
// such as "missing field `kind`".

struct Exit {
    ExitKind kind = ExitKind::None;
    std::optional<std::string> name;
    std::optional<std::uint32_t> latency_ms;
    std::optional<Route> route;
    std::optional<std::string> expires;

    bool operator==(const Exit&) const = default;
    nlohmann::json to_value() const;
    std::string to_text() const;
    static Result<Exit> from_value(const nlohmann::json& v);
};

struct Evidence {
    bool rules_present = false;
    bool broker_healthy = false;
    bool all_pids_identified = false;
    bool probe_v4_ok = false;
    bool probe_v6_ok_or_disabled = false;

    bool operator==(const Evidence&) const = default;
    nlohmann::json to_value() const;
    std::string to_text() const;
    static Result<Evidence> from_value(const nlohmann::json& v);
};

struct UnfencedProcess {
    std::uint32_t pid = 0;
    std::string name;
    std::string since;

    bool operator==(const UnfencedProcess&) const = default;
    nlohmann::json to_value() const;
    std::string to_text() const;
    static Result<UnfencedProcess> from_value(const nlohmann::json& v);
};

struct Update {
    bool available = false;
    std::optional<std::string> version;
    bool downloaded = false;

    bool operator==(const Update&) const = default;
    nlohmann::json to_value() const;
    std::string to_text() const;
    static Result<Update> from_value(const nlohmann::json& v);
};

struct Daemon {
    bool running = false;
    std::optional<std::string> version;
    Platform platform = Platform::Macos;

    bool operator==(const Daemon&) const = default;
    nlohmann::json to_value() const;
    std::string to_text() const;
    static Result<Daemon> from_value(const nlohmann::json& v);
};

struct Pending {
    LongOp op = LongOp::ProtectOn;
    std::string text;
    std::uint8_t percent = 0;

    bool operator==(const Pending&) const = default;
    nlohmann::json to_value() const;
    std::string to_text() const;
    static Result<Pending> from_value(const nlohmann::json& v);
};

struct ClaudeEntry {
    EntryKind kind = EntryKind::Native;
    std::optional<std::string> version;
    std::string path;
    bool trusted = false;

    bool operator==(const ClaudeEntry&) const = default;
    nlohmann::json to_value() const;
    std::string to_text() const;
    static Result<ClaudeEntry> from_value(const nlohmann::json& v);
};

struct ClaudeInfo {
    bool logged_in = false;
    std::vector<ClaudeEntry> entries;

    bool operator==(const ClaudeInfo&) const = default;
    nlohmann::json to_value() const;
    std::string to_text() const;
    static Result<ClaudeInfo> from_value(const nlohmann::json& v);
};

struct Surface {
    SurfaceId id = SurfaceId::Terminal;
    std::string label;
    std::optional<std::uint8_t> score;
    std::optional<Band> band;
    bool available = false;
    bool selected = false;
    bool live = false;

    bool operator==(const Surface&) const = default;
    nlohmann::json to_value() const;
    std::string to_text() const;
    static Result<Surface> from_value(const nlohmann::json& v);
};

struct State {
    Light light = Light::Off;
    std::string headline;
    std::string detail;
    std::optional<Action> action;
    Exit exit;
    Evidence evidence;
    std::vector<UnfencedProcess> unfenced;
    std::optional<std::string> temp_allow_until;
    Update update;
    ClaudeInfo claude;
    Daemon daemon;
    std::optional<Pending> pending;
    std::vector<Surface> surfaces;

    nlohmann::json to_value() const;
    std::string to_text() const;
    static Result<State> from_value(const nlohmann::json& v);
};

// Compares the compact texts, the same test the daemon uses before pushing.
bool operator==(const State& a, const State& b);

}  // namespace vorlo
