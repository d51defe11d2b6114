#include "engine/engine_prober.hpp"

#include <thread>

#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "engine/probe.hpp"
#include "os/spawn.hpp"

#ifndef VORLO_IP_ECHO_URL
#define VORLO_IP_ECHO_URL "https://api.ipify.org"
#endif
#ifndef VORLO_SPEED_TEST_BASE
#define VORLO_SPEED_TEST_BASE "https://speed.cloudflare.com"
#endif

namespace vorlo {

namespace {

constexpr int kProbeAttempts = 4;
constexpr int kReliabilityRequests = 6;
constexpr std::size_t kUploadBytes = 1 << 20;

// The part before the first "." as an unsigned 64-bit decimal ("+" allowed).
std::uint64_t parse_speed(const std::string& out) {
    std::string_view s(out);
    s = s.substr(0, s.find('.'));
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::string_view probe::ip_echo_url() { return VORLO_IP_ECHO_URL; }

EngineProber::EngineProber(Engine& engine, const render::ModeRenderer& render, std::uint16_t local_port)
    : port(local_port),
      api_host(probe::claude_api_host()),
      ip_echo_url(probe::ip_echo_url()),
      speed_test_base(VORLO_SPEED_TEST_BASE),
      engine_(engine),
      render_(render) {}

bool EngineProber::try_mode(const Mode& mode, std::optional<std::uint32_t> hy2_rate_mbps) {
    auto config = render_(mode, hy2_rate_mbps);
    if (!config.ok()) return false;
    if (!engine_.start(std::move(*config)).ok()) return false;
    for (int attempt = 0; attempt < kProbeAttempts; attempt++) {
        if (attempt > 0) std::this_thread::sleep_for(pause);
        if (probe::probe_through_local(port, false, api_host, api_port, probe_timeout)) return true;
    }
    return false;
}

std::optional<std::string> EngineProber::curl_output(const std::vector<std::string>& extra,
                                                     const std::optional<std::string>& upload) {
    os::SpawnSpec spec;
    spec.program = curl;
    spec.args = {"-q", "-s", "--noproxy", "", "--proxy", "http://127.0.0.1:" + std::to_string(port)};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.in = upload ? os::Stdio::pipe() : os::Stdio::null();
    spec.out = os::Stdio::pipe();
    auto child = os::spawn(spec);
    if (!child) return std::nullopt;
    // curl may exit before reading all of the upload: that only ends the
    // input. Its own --max-time bounds the run.
    os::ChildOutput got;
    (void)os::communicate(*child, upload ? std::string_view(*upload) : std::string_view(), got);
    if (!child->wait()) return std::nullopt;
    return std::string(text::trim_unicode(text::utf8_lossy(got.out)));
}

std::uint32_t EngineProber::reliability_successes() {
    std::uint32_t ok = 0;
    for (int i = 0; i < kReliabilityRequests; i++) {
        auto out = curl_output({"-o", "/dev/null", "-w", "%{http_code}", "--connect-timeout", "5", "--max-time", "5",
                                ip_echo_url},
                               std::nullopt);
        if (out && *out == "200") ok++;
    }
    return ok;
}

std::uint64_t EngineProber::measure_upload_bps() {
    auto out = curl_output({"-o", "/dev/null", "--connect-timeout", "5", "--max-time", "10", "--data-binary", "@-",
                            "-H", "Content-Type: application/octet-stream", "-w", "%{speed_upload}",
                            speed_test_base + "/__up"},
                           std::string(kUploadBytes, '\0'));
    return out ? parse_speed(*out) : 0;
}

}  // namespace vorlo
