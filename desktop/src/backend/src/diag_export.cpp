#include "backend/diag_export.hpp"

#include <fcntl.h>

#include <ctime>
#include <system_error>
#include <variant>

#include "backend/claude_installs.hpp"
#include "backend/proxy_facts.hpp"
#include "backend/real_backend.hpp"
#include "core/clean_journal.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"
#include "os/io.hpp"

namespace vorlo {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kDiagExportTimeout = 300s;

// nlohmann's json keeps object keys in a std::map, so a value rebuilt as
// json has them sorted at every level whatever type it came in as.
template <typename Value>
json sorted(const Value& v) {
    return json::parse(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

json optional_value(const auto& o) { return o ? json(*o) : json(nullptr); }

}  // namespace

json DiagRuntime::to_json() const {
    return json{{"daemon_up", daemon_up},
                {"staged_exit", optional_value(staged_exit)},
                {"install_port", optional_value(install_port)},
                {"legacy_confirmed", legacy_confirmed}};
}

json DiagBundle::to_json() const {
    return json{{"app_version", app_version},
                {"clean_interrupted", clean_interrupted},
                {"daemon_diag", daemon_diag},
                {"entries", entries},
                {"generated_at", generated_at},
                {"local_proxy_ports", local_proxy_ports},
                {"network_software", network_software},
                {"platform", "macos"},
                {"privilege_mode", privilege_mode},
                {"runtime", runtime.to_json()},
                {"settings", settings},
                {"state", state}};
}

std::string DiagBundle::text() const { return to_json().dump(2, ' ', false, json::error_handler_t::replace); }

namespace diag {

std::string file_name(std::int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    return std::string("Brenmoor-diagnostics-") + date + ".json";
}

fs::path folder(const fs::path& home, const fs::path& data_dir) {
    std::error_code ec;
    if (fs::is_directory(home / "Desktop", ec)) return home / "Desktop";
    return data_dir;
}

bool would_leak(std::string_view text) {
    return text.find("PrivateKey") != std::string_view::npos || text.find("PresharedKey") != std::string_view::npos;
}

}  // namespace diag

CallResult RealBackend::cmd_diag_export() {
    DiagBundle bundle;
    bundle.generated_at = now();

    if (auto d = daemon_call(Command::DiagExport, json::object(), kDiagExportTimeout)) bundle.daemon_diag = sorted(*d);
    bundle.state = sorted(state_snapshot());
    {
        auto st = lock_state();
        bundle.runtime.daemon_up = st->daemon_up;
        if (st->staged_exit) {
            bundle.runtime.staged_exit = std::holds_alternative<StagedKeyExit>(*st->staged_exit) ? "key" : "proxy";
        }
        bundle.runtime.install_port = st->local_port;
        bundle.runtime.legacy_confirmed = st->retire_legacy;
    }
    bundle.settings = sorted(settings_.to_json());
    for (const auto& install : health::discover_claude_installs(config_.home, false)) {
        bundle.entries.push_back(install.to_value());
    }
    bundle.local_proxy_ports = health::proxy_settings();
    bundle.network_software = health::proxy_apps_running();
    bundle.clean_interrupted = clean::journal_pending(config_.data_dir / "clean");
    bundle.app_version = config_.app_version;
    bundle.privilege_mode = mode_.text();

    const fs::path path = diag::folder(config_.home, config_.data_dir) / diag::file_name(bundle.generated_at);
    const std::string text = bundle.text();
    // The last line of defence: refuse the whole file rather than redact.
    if (diag::would_leak(text)) return unexpected(backend::err_with_detail("NOT_IMPLEMENTED", "DIAG_WOULD_LEAK"));

    auto io_error = [](int err) {
        return backend::err_with_owned_detail("NOT_IMPLEMENTED", "IO:" + std::string(os::error_kind_text(err)));
    };
    auto fd = os::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) return unexpected(io_error(fd.error().err));
    if (auto w = os::write_all(fd->get(), text); !w) return unexpected(io_error(w.error().err));
    return json{{"path", path.string()}};
}

}  // namespace vorlo
