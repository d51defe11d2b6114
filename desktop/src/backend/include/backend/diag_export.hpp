#pragma once
// The diagnostics file for support: what the app and the daemon know, in one
// JSON object on the user's Desktop, never with key material in it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/backend_config.hpp"

namespace vorlo {

// The backend's internal flags, read under its state lock.
struct DiagRuntime {
    bool daemon_up = false;
    std::optional<std::string> staged_exit;  // "key" or "proxy": only the kind, never the exit
    std::optional<std::uint16_t> install_port;
    bool legacy_confirmed = false;

    nlohmann::json to_json() const;
};

struct DiagBundle {
    std::string app_version;
    bool clean_interrupted = false;
    nlohmann::json daemon_diag;  // null when the daemon did not answer
    nlohmann::json entries = nlohmann::json::array();
    std::int64_t generated_at = 0;
    std::vector<std::uint16_t> local_proxy_ports;
    std::vector<std::string> network_software;
    std::string privilege_mode;
    DiagRuntime runtime;
    nlohmann::json settings = nlohmann::json::object();
    nlohmann::json state = nlohmann::json::object();

    // Every object's keys in bytewise order, at every level.
    nlohmann::json to_json() const;
    // Two-space indentation; invalid UTF-8 from files read is replaced.
    std::string text() const;
};

namespace diag {

// "Brenmoor-diagnostics-YYYY-MM-DD.json" with the local date of the time.
std::string file_name(std::int64_t unix_seconds);
// The Desktop under the home folder when it is a folder, else the data one.
std::filesystem::path folder(const std::filesystem::path& home, const std::filesystem::path& data_dir);
// Whether the text names a WireGuard private or pre-shared key (exact case).
bool would_leak(std::string_view text);

}  // namespace diag

}  // namespace vorlo
