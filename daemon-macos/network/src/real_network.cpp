#include "base/ip.hpp"
#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "daemon-macos/network/network.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "engine/engine_prober.hpp"
#include "local_probe.hpp"
#include "os/spawn.hpp"

namespace vorlo {

namespace {

constexpr std::uint16_t kApiPort = 443;
// Longest text form of an IPv6 address (with an embedded IPv4 tail).
constexpr std::size_t kMaxAddressLen = 45;

}  // namespace

std::optional<std::string> RealNetwork::physical_interface(const Sys& sys) {
    auto answer = sys.query({route.string(), "-n", "get", "default"});
    if (!answer) return std::nullopt;
    if (auto nic = network::parse_route_interface(*answer)) return nic;
    auto table = sys.query({netstat.string(), "-rn", "-f", "inet"});
    if (!table) return std::nullopt;
    return network::parse_gateway_interface(*table);
}

bool RealNetwork::ipv6_enabled(const Sys& sys) {
    auto answer = sys.query({route.string(), "-n", "get", "-inet6", "default"});
    return answer && answer->find("interface:") != std::string::npos;
}

Result<Selection> RealNetwork::select(Engine& engine, const render::ModeRenderer& render, std::uint16_t port,
                                      const std::optional<std::string>& nic, bool hy2_carrier, bool tcp_carrier) {
    EngineProber prober(engine, render, port);
    prober.curl = curl;
    prober.pause = std::chrono::seconds(3);
    prober.api_host = api_host;
    if (!ip_echo_url.empty()) prober.ip_echo_url = ip_echo_url;
    return select::select_at_setup(prober, nic, hy2_carrier, tcp_carrier);
}

LocalProbe RealNetwork::probe_local(std::uint16_t port, bool ipv6) {
    return network::timed_connect(port, ipv6, api_host, kApiPort, timeout);
}

ProbeOutcome RealNetwork::probe_proxy(const UserProxy& proxy) {
    return probe::probe_proxy_direct(proxy, api_host, kApiPort, timeout);
}

std::optional<std::string> RealNetwork::exit_address(std::uint16_t port) {
    return network::fetch_exit_address(curl, port, ip_echo_url.empty() ? std::string(probe::ip_echo_url()) : ip_echo_url);
}

std::optional<std::string> network::fetch_exit_address(const std::filesystem::path& curl, std::uint16_t port,
                                                       const std::string& url) {
    os::SpawnSpec spec;
    spec.program = curl;
    spec.args = {"-q", "-s", "--noproxy", "", "--max-time", "10", "--proxy", "http://127.0.0.1:" + std::to_string(port),
                 url};
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.out = os::Stdio::pipe();
    spec.err = os::Stdio::pipe();
    auto child = os::spawn(spec);
    if (!child) return std::nullopt;
    // curl's own --max-time bounds the run; the deadline only guards a curl
    // that ignores it. An address is small: more output is no address.
    os::ChildOutput got;
    (void)os::communicate(*child, {}, got, os::Deadline::after(std::chrono::seconds(30)), {4096, 4096});
    (void)child->wait(os::Deadline::after(std::chrono::seconds(5)));
    if (got.out_cut) return std::nullopt;
    auto answer = std::string(text::trim_unicode(text::utf8_lossy(got.out)));
    if (answer.size() > kMaxAddressLen) return std::nullopt;
    if (!ip::parse_ipv4(answer) && !ip::parse_ipv6(answer)) return std::nullopt;
    return answer;
}

}  // namespace vorlo
