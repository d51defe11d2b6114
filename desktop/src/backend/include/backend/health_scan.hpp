#pragma once
// The app-side check-up scan: what only the user's account can see (files,
// environment, processes, the sign-in file, the public address seen through
// the local engine port), put into the rule library's HealthInput and
// evaluated by the same rules the daemon uses. Read-only; never fails.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/scan_context.hpp"
#include "core/health_report.hpp"

namespace vorlo::health_scan {

// The build's public-address echo service: an HTTPS address answering a GET
// with the caller's address as plain text.
std::string_view echo_service_url();

// What a check-up, a fix or the precheck hands to the scan.
struct ScanRequest {
    std::filesystem::path home;
    std::vector<std::uint16_t> allow_local_ports;
    std::optional<std::uint16_t> local_proxy_port;  // the engine's port, when known
    bool full = false;
    bool english = false;
    bool exit_configured = false;
    bool state_rules_flag = false;  // the cached daemon state's rules_present
    // Asked through the local port in a full scan; "http://" is taken only
    // for 127.0.0.1 and localhost, so tests give a loopback one.
    std::string echo_url = std::string(echo_service_url());
};

// scan over scan_context(request.home, request.full).
HealthOutcome run(const ScanRequest& request);

// Discovery, the request's facts, proxy ports, the configuration scan, the
// sign-in file, the public-address probe and the other network apps, then
// health::evaluate.
HealthOutcome scan(const ScanRequest& request, const ScanContext& ctx);

// ".credentials.json" in the configuration folder: its path and mode & 07777
// when it is a regular file (a symbolic link is not followed), else nothing.
std::optional<std::pair<std::string, std::uint32_t>> sign_in_file(const std::filesystem::path& config_dir);

// One GET of `echo_url` through the HTTP proxy on 127.0.0.1:`port`, within
// 6 s; the trimmed body when it is an IPv4 or IPv6 address. The status is not
// examined; every failure gives nothing.
std::optional<std::string> public_address(std::uint16_t port, const std::string& echo_url);

}  // namespace vorlo::health_scan
