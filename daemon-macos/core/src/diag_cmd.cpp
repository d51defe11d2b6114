// "diag.export": what only root sees (status, fence, exit record, engine
// status, log tails) as one document in the shared run folder, owned by the
// protected user. The secrets folder is never read.
#include <unistd.h>

#include "base/text.hpp"
#include "daemon-macos/core/core.hpp"
#include "daemon-macos/core/file_log.hpp"
#include "daemon-macos/status/report.hpp"
#include "exit/date.hpp"
#include "os/files.hpp"

namespace vorlo {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTailLines = 200;

// The last lines of a log, oldest first: "\r\n" counts as "\n", a final
// empty piece is no line; nothing when the text could not be read.
nlohmann::json tail(const std::optional<std::string>& text) {
    nlohmann::json lines = nlohmann::json::array();
    if (!text) return lines;
    std::vector<std::string_view> all;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        all.push_back(line);
    }
    const std::size_t from = all.size() > kTailLines ? all.size() - kTailLines : 0;
    for (std::size_t i = from; i < all.size(); ++i) lines.push_back(std::string(all[i]));
    return lines;
}

// The daemon's own log, read as its writer sees it (outside the gateway:
// the log is the daemon's file, not a system change).
std::optional<std::string> read_own_log(const fs::path& path) {
    // The log moves aside once past its size; past a few times that, it is
    // not the log this daemon writes.
    auto text = os::read_file(path, 4 * FileLog::kRotateAt);
    if (!text || !text::valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

std::optional<std::string> engine_log(const Sys& sys, const Layout& layout) {
    auto text = sys.read_string(layout.state_dir() / "engine.log");
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

Result<nlohmann::json, RpcError> Core::cmd_diag_export() {
    const std::int64_t t = now();
    const StatusReport report = status::report(sys, layout, true, static_cast<std::uint64_t>(t));

    auto exit_bytes = exit_record.to_bytes();
    if (!exit_bytes) return unexpected(RpcError{ErrorCode::NotImplemented, exit_bytes.error()});

    // nlohmann::json keeps members sorted, which is the document's order.
    nlohmann::json doc;
    doc["brenmoor_diag"] = 1;
    doc["daemon"] = {{"mode", sys.in_fixture() ? "fixture" : "real"},
                     {"pid", static_cast<std::int64_t>(::getpid())},
                     {"version", kDaemonVersion}};
    doc["engine_log_tail"] = tail(engine_log(sys, layout));
    doc["engine_status"] = engine_status_json();
    doc["exit"] = nlohmann::json::parse(*exit_bytes);
    doc["fence"] = fence.to_value();
    doc["generated_at"] = date::rfc3339_local(t);
    const auto pf_log = sys.pf_check_log();
    doc["pfctl_check_log"] = pf_log ? nlohmann::json(*pf_log) : nlohmann::json();
    doc["status"] = report.to_value();
    doc["vasteld_log_tail"] = tail(read_own_log(log_file->path()));
    const std::string bytes = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);

    const std::string path = std::string(daemon::kRunDir) + "/diag-" + layout.id() + "-" + std::to_string(t) + ".json";
    if (auto made = sys.ensure_shared_dir(daemon::kRunDir); !made) return unexpected(daemon::internal(made.error()));
    if (auto written = sys.write_atomic(path, bytes, 0600, Owner::user()); !written)
        return unexpected(daemon::internal(written.error()));
    log("diag.export: " + path);
    return nlohmann::json{{"path", path}};
}

}  // namespace vorlo
