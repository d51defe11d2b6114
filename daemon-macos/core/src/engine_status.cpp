// "engine-status.json": the engine, exit, fence and probe facts for tools
// that read the state folder instead of the socket.
#include <unistd.h>

#include "daemon-macos/core/core.hpp"
#include "exit/date.hpp"
#include "ipc/record_io.hpp"

namespace vorlo {

namespace {

constexpr const char* kStatusFile = "engine-status.json";
constexpr std::uint32_t kStatusMode = 0644;
// An unchanged status is written again once this many seconds have passed.
constexpr std::int64_t kUnchangedRewrite = 10;

nlohmann::json text_or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

nlohmann::json Core::engine_status_json() {
    nlohmann::json doc;
    std::optional<EngineStatus> es;
    if (engine) es = engine->status();
    doc["broker_healthy"] = es ? es->broker_healthy : false;
    doc["daemon"] = {{"pid", static_cast<std::int64_t>(::getpid())},
                     {"started_at", date::rfc3339_local(started_at)},
                     {"version", kDaemonVersion}};
    doc["engine"] = es ? es->to_json() : nlohmann::json();
    const auto route = exit::recorded_route(exit_record);
    doc["exit"] = {{"expires", text_or_null(exit_record.expires)},
                   {"kind", std::string(wire::name_of(exit_record.kind))},
                   {"name", text_or_null(exit_record.name)},
                   {"route", route ? nlohmann::json(std::string(wire::name_of(*route))) : nlohmann::json()}};
    doc["fence"] = {{"enabled", fence.enabled},
                    {"engine_pass", fence.engine_pass},
                    {"temp_allow_until", fence.temp_allow_until ? nlohmann::json(*fence.temp_allow_until) : nlohmann::json()}};
    doc["latency_ms"] = latency_ms ? nlohmann::json(*latency_ms) : nlohmann::json();
    doc["probe_v4_ok"] = probe_v4_ok;
    doc["probe_v6_ok_or_disabled"] = probe_v6_ok_or_disabled;
    return doc;
}

void Core::write_engine_status(bool force) {
    nlohmann::json doc = engine_status_json();
    const std::string text = record_io::compact(doc);
    const std::int64_t t = now();
    if (!force && last_engine_status == text && t - engine_status_written_at < kUnchangedRewrite) return;
    doc["updated_at"] = date::rfc3339_local(t);
    auto written = sys.write_atomic(layout.state_dir() / kStatusFile, record_io::compact(doc), kStatusMode,
                                    Owner::root_wheel());
    if (!written) log(std::string(kStatusFile) + ": " + written.error().text);
    last_engine_status = text;
    engine_status_written_at = t;
}

void Core::refresh_engine_status() {
    if (last_engine_status == record_io::compact(engine_status_json())) return;
    write_engine_status(false);
}

}  // namespace vorlo
