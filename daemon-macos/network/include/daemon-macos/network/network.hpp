#pragma once
// Network facts the daemon core asks for (default-route interface, IPv6, the
// probes through the engine port and of the user's own proxy, the public exit
// address) and path selection at set-up. RealNetwork asks macOS, curl and the
// engine; FakeNetwork answers from its fields and is what fixture mode runs
// on. No operation fails with a Fail: problems read as absent, false, `ok`
// false, Unreachable or a failed selection text.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/probe.hpp"
#include "engine/render.hpp"
#include "engine/select.hpp"
#include "engine/supervisor.hpp"
#include "exit/mode.hpp"
#include "exit/proxy.hpp"

namespace vorlo {

class Sys;

// One probe through the engine's local port. `ok` exactly when a latency is
// present: milliseconds from the start of the connection attempt until the
// socket was closed again, saturated at the 32-bit maximum.
struct LocalProbe {
    std::optional<std::uint32_t> latency_ms;
    bool ok = false;
    bool operator==(const LocalProbe&) const = default;
};

// A stand-in for the internet on loopback (tests and `make run` serve one):
// the far end that probes tunnel to and that answers the address request
// with the address it was reached from. Port 0 reaches nothing.
struct StandInInternet {
    std::string host;
    std::uint16_t port = 0;
};

class Network {
public:
    virtual ~Network() = default;
    // The interface of the IPv4 default route.
    virtual std::optional<std::string> physical_interface(const Sys& sys) = 0;
    // Whether an IPv6 default route with an interface exists.
    virtual bool ipv6_enabled(const Sys& sys) = 0;
    // Path selection at set-up; the engine is lent so candidate modes can be
    // started, and is left running in the chosen one.
    virtual Result<Selection> select(Engine& engine, const render::ModeRenderer& render, std::uint16_t port,
                                     const std::optional<std::string>& nic, bool hy2_carrier, bool tcp_carrier) = 0;
    // A CONNECT to the Claude API host through the engine on 127.0.0.1 (::1).
    virtual LocalProbe probe_local(std::uint16_t port, bool ipv6) = 0;
    virtual ProbeOutcome probe_proxy(const UserProxy& proxy) = 0;
    // The public address seen through the engine's local port.
    virtual std::optional<std::string> exit_address(std::uint16_t port) = 0;
};

namespace network {

// The interface named on the first trimmed line starting "interface:" of
// `route -n get default` output, when it is a physical one; absent otherwise
// (later lines are not looked at).
std::optional<std::string> parse_route_interface(std::string_view text);

// The interface column of the first `netstat -rn -f inet` line reading
// "default <IPv4 gateway> <flags> <physical interface> …".
std::optional<std::string> parse_gateway_interface(std::string_view text);

// Whole milliseconds of an elapsed time, saturated to 0 … UINT32_MAX.
std::uint32_t latency_ms(std::chrono::nanoseconds elapsed);

// "host:port" or "[v6]:port" with a port 1 … 65535; absent otherwise.
std::optional<StandInInternet> parse_internet(std::string_view text);

// The public address curl fetches from `url` through the engine's local
// port; absent unless its output is one IP address.
std::optional<std::string> fetch_exit_address(const std::filesystem::path& curl, std::uint16_t port,
                                              const std::string& url);

}  // namespace network

class RealNetwork : public Network {
public:
    std::optional<std::string> physical_interface(const Sys& sys) override;
    bool ipv6_enabled(const Sys& sys) override;
    Result<Selection> select(Engine& engine, const render::ModeRenderer& render, std::uint16_t port,
                             const std::optional<std::string>& nic, bool hy2_carrier, bool tcp_carrier) override;
    LocalProbe probe_local(std::uint16_t port, bool ipv6) override;
    ProbeOutcome probe_proxy(const UserProxy& proxy) override;
    // curl run directly (not through Sys) with a cleared environment; its
    // exit status is not consulted, only whether its output is an address.
    std::optional<std::string> exit_address(std::uint16_t port) override;

    std::filesystem::path curl = "/usr/bin/curl";
    // Asked through Sys for the default route: route first, netstat's
    // routing table when route names no physical interface.
    std::filesystem::path route = "/sbin/route";
    std::filesystem::path netstat = "/usr/sbin/netstat";
    std::chrono::milliseconds timeout{8000};  // connect and probe time-out
    // Settings (build settings by default): the host both probes ask for on
    // port 443, and the IP-echo address exit_address fetches; path selection
    // probes with both.
    std::string api_host{probe::claude_api_host()};
    std::string ip_echo_url;  // empty: the build setting
};

// Answers set by whoever builds it. The shared fields are handles: a holder
// of a copy may change the answer or read the counter while the daemon runs.
class FakeNetwork : public Network {
public:
    FakeNetwork();

    std::optional<std::string> physical_interface(const Sys& sys) override;
    bool ipv6_enabled(const Sys& sys) override;
    // Without a forced mode: fails with the notes joined by ",", else succeeds
    // with no mode. With one: optionally renders and starts it in the engine,
    // then succeeds with it and its `speeds` entry.
    Result<Selection> select(Engine& engine, const render::ModeRenderer& render, std::uint16_t port,
                             const std::optional<std::string>& nic, bool hy2_carrier, bool tcp_carrier) override;
    LocalProbe probe_local(std::uint16_t port, bool ipv6) override;
    ProbeOutcome probe_proxy(const UserProxy& proxy) override;
    std::optional<std::string> exit_address(std::uint16_t port) override;

    // The proxy outcome, read and replaced under its lock.
    class SharedOutcome {
    public:
        ProbeOutcome get() const;
        void set(ProbeOutcome outcome);

    private:
        mutable std::mutex mutex_;
        ProbeOutcome value_ = ProbeOutcome::Reachable;
    };

    std::vector<std::string> notes;
    std::optional<std::string> nic;
    std::optional<std::string> exit_address_answer{"203.0.113.10"};
    std::optional<Mode> forced_mode;
    std::shared_ptr<std::atomic<bool>> local_ok;
    std::shared_ptr<SharedOutcome> proxy_outcome;
    std::shared_ptr<std::atomic<std::uint64_t>> probe_calls;
    std::shared_ptr<std::atomic<std::uint64_t>> select_calls;
    Speeds speeds{0, 500000, 0, 0, 0, 0};
    bool live_local = false;  // probe a real CONNECT server instead
    std::uint16_t live_target_port = 0;
    // When set, the probe through the engine, the probe of the user's proxy
    // and the address request all go there for real (through the engine or
    // the proxy), so a wrong password, a dead proxy or a dead engine show as
    // on a Mac.
    std::optional<StandInInternet> internet;
    std::filesystem::path curl = "/usr/bin/curl";
    std::uint32_t local_ms = 38;
    bool ipv6 = false;
    bool start_engine = false;
};

}  // namespace vorlo
