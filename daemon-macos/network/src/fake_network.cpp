#include "daemon-macos/network/network.hpp"
#include "base/fail.hpp"
#include "engine/probe.hpp"
#include "local_probe.hpp"

namespace vorlo {

namespace {

constexpr std::uint32_t kFakeHy2Mbps = 10;
constexpr auto kInternetTimeout = std::chrono::seconds(8);

std::string joined(const std::vector<std::string>& notes) {
    std::string out;
    for (const auto& note : notes) {
        if (!out.empty()) out += ',';
        out += note;
    }
    return out;
}

}  // namespace

ProbeOutcome FakeNetwork::SharedOutcome::get() const {
    std::lock_guard lock(mutex_);
    return value_;
}

void FakeNetwork::SharedOutcome::set(ProbeOutcome outcome) {
    std::lock_guard lock(mutex_);
    value_ = outcome;
}

FakeNetwork::FakeNetwork()
    : local_ok(std::make_shared<std::atomic<bool>>(true)),
      proxy_outcome(std::make_shared<SharedOutcome>()),
      probe_calls(std::make_shared<std::atomic<std::uint64_t>>(0)),
      select_calls(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

std::optional<std::string> FakeNetwork::physical_interface(const Sys&) { return nic; }

bool FakeNetwork::ipv6_enabled(const Sys&) { return ipv6; }

Result<Selection> FakeNetwork::select(Engine& engine, const render::ModeRenderer& render, std::uint16_t,
                                      const std::optional<std::string>&, bool, bool) {
    ++*select_calls;
    Selection selection;
    selection.speeds = speeds;
    if (!forced_mode) {
        if (!notes.empty()) return err(joined(notes));
        return selection;
    }
    const Mode& mode = *forced_mode;
    if (start_engine) {
        auto rate = mode::is_hy2(mode) ? std::optional<std::uint32_t>(kFakeHy2Mbps) : std::nullopt;
        selection.tried.push_back({mode, rate});
        // The renderer takes no hysteria2 flag of its own: a rate is given
        // exactly for the hysteria2 modes.
        auto config = VORLO_TRY(render(mode, rate));
        auto started = engine.start(std::move(config));
        if (!started.ok()) return err(started.error().code);
    }
    selection.detail = joined(notes);
    selection.unreliable = notes;
    selection.mode = mode;
    selection.upload_bps = speeds.of(mode);
    return selection;
}

LocalProbe FakeNetwork::probe_local(std::uint16_t port, bool over_ipv6) {
    ++*probe_calls;
    if (internet) return network::timed_connect(port, over_ipv6, internet->host, internet->port, kInternetTimeout);
    if (live_local)
        return network::timed_connect(port, over_ipv6, "127.0.0.1", live_target_port, std::chrono::seconds(3));
    if (!local_ok->load()) return {};
    return {local_ms, true};
}

ProbeOutcome FakeNetwork::probe_proxy(const UserProxy& proxy) {
    ++*probe_calls;
    if (internet) return probe::probe_proxy_direct(proxy, internet->host, internet->port, kInternetTimeout);
    return proxy_outcome->get();
}

std::optional<std::string> FakeNetwork::exit_address(std::uint16_t port) {
    ++*probe_calls;
    if (internet) {
        const bool v6 = internet->host.find(':') != std::string::npos;
        const std::string host = v6 ? "[" + internet->host + "]" : internet->host;
        return network::fetch_exit_address(curl, port, "http://" + host + ":" + std::to_string(internet->port) + "/");
    }
    return exit_address_answer;
}

namespace network {

std::optional<StandInInternet> parse_internet(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return StandInInternet{std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace network

}  // namespace vorlo
