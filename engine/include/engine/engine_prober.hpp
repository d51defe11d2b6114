#pragma once
// The daemon's PathProber: renders the exit for a mode, starts the engine in
// it, probes the Claude API host through the engine port, and measures
// reliability and upload speed by running curl through the engine.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/render.hpp"
#include "engine/select.hpp"
#include "engine/supervisor.hpp"

namespace vorlo {

namespace probe {
// The HTTPS address of the public IP-echo service (answers the caller's
// address as plain text); a build setting.
std::string_view ip_echo_url();
}  // namespace probe

class EngineProber : public PathProber {
public:
    // The engine and the render callback are borrowed for the selection.
    EngineProber(Engine& engine, const render::ModeRenderer& render, std::uint16_t port);

    bool try_mode(const Mode& mode, std::optional<std::uint32_t> hy2_rate_mbps) override;
    std::uint32_t reliability_successes() override;
    std::uint64_t measure_upload_bps() override;

    // Runs curl through the engine with the extra arguments; its standard
    // output, trimmed, or none when curl could not be run.
    std::optional<std::string> curl_output(const std::vector<std::string>& extra,
                                           const std::optional<std::string>& upload);

    std::filesystem::path curl = "/usr/bin/curl";
    std::chrono::milliseconds pause{3000};  // between probe attempts
    std::uint16_t port;
    // Settings: where the probes and measurements go (build settings by default).
    std::string api_host;
    std::uint16_t api_port = 443;
    std::chrono::milliseconds probe_timeout{12000};
    std::string ip_echo_url;      // an HTTPS address answering 200
    std::string speed_test_base;  // the upload goes to this plus "/__up"

private:
    Engine& engine_;
    const render::ModeRenderer& render_;
};

}  // namespace vorlo
