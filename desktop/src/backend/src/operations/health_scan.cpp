// The app-side scan's driver: the observations only the user's account makes,
// gathered into one HealthInput and evaluated by the shared rules.
#include "backend/health_scan.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "backend/claude_installs.hpp"
#include "backend/config_scan.hpp"
#include "backend/http_get.hpp"
#include "backend/proxy_facts.hpp"
#include "base/fail.hpp"
#include "base/ip.hpp"
#include "base/text.hpp"
#include "core/health_evaluate.hpp"
#include "core/health_input.hpp"

#ifndef VORLO_IP_ECHO_URL
#define VORLO_IP_ECHO_URL "https://api.ipify.org"
#endif

namespace vorlo::health_scan {

namespace fs = std::filesystem;

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(6);
constexpr std::string_view kProbeAgent = "Brenmoor/check-up";

bool is_address(std::string_view text) { return ip::parse_ipv4(text) || ip::parse_ipv6(text); }

}  // namespace

std::string_view echo_service_url() { return VORLO_IP_ECHO_URL; }

std::optional<std::pair<std::string, std::uint32_t>> sign_in_file(const fs::path& config_dir) {
    const fs::path file = config_dir / ".credentials.json";
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::pair{path_text(file), static_cast<std::uint32_t>(st.st_mode & 07777)};
}

std::optional<std::string> public_address(std::uint16_t port, const std::string& echo_url) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
    auto body = http::http_get(echo_url, http::HttpOptions{.user_agent = std::string(kProbeAgent),
                                                           .total_timeout = kProbeTimeout,
                                                           .proxy = proxy,
                                                           .any_status = true});
    if (!body) return std::nullopt;
    const std::string_view trimmed = text::trim_unicode(*body);
    if (!is_address(trimmed)) return std::nullopt;
    return std::string(trimmed);
}

HealthOutcome scan(const ScanRequest& request, const ScanContext& ctx) {
    // The two system tools (the proxy settings and the process listing, which
    // walks every process) take as long as all the file reads of a home:
    // they run beside them, and beside each other, the longer one started
    // first.
    std::vector<std::uint16_t> proxy_ports;
    std::vector<std::string> apps;
    std::thread listing([&apps] { apps = health::proxy_apps_running(); });
    std::thread settings([&proxy_ports] { proxy_ports = health::proxy_settings(); });

    HealthInput in = HealthInput::make(request.full, request.english ? Language::En : Language::ZhCn);

    in.entries = to_observations(health::discover_claude_installs(request.home, request.full));

    // The daemon watches the fence itself; the app knows only what the
    // settings allow and whether the last daemon state had its rules on.
    in.fence.allow_local_ports = request.allow_local_ports;
    in.fence.protected_ = request.state_rules_flag;
    if (request.local_proxy_port) in.engine_ports = {*request.local_proxy_port};
    in.exit_dns.exit_configured = request.exit_configured;

    ConfigFindings found = scan_configs(ctx);
    in.residue = std::move(found.residue);
    in.network_settings = std::move(found.network_settings);
    in.hosts = std::move(found.hosts_entries);
    in.path_claudes = std::move(found.path_claudes);
    in.launch_items = std::move(found.launch_items);
    in.settings_layers = std::move(found.settings_layers);
    in.credentials = std::move(found.credential_extras);
    in.not_observable = std::move(found.not_observable);

    in.credentials_file = sign_in_file(found.config_dir);

    // One request at most, and only where the engine's own port carries it:
    // anything else would show the user's direct address, not the channel's.
    if (request.full && request.local_proxy_port) {
        in.exit_dns.exit_address = public_address(*request.local_proxy_port, request.echo_url);
        if (in.exit_dns.exit_address) in.exit_dns.exit_reachable = true;
    }

    listing.join();
    settings.join();
    in.exit_dns.blocked_ports = std::move(proxy_ports);
    in.coexistence.other_apps = std::move(apps);
    in.home = path_text(request.home);

    return health::evaluate(in);
}

HealthOutcome run(const ScanRequest& request) {
    const ScanContext ctx = scan_context(request.home, request.full);
    return scan(request, ctx);
}

}  // namespace vorlo::health_scan
