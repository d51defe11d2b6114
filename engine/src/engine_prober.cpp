#include "engine/engine_prober.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "engine/probe.hpp"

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

bool write_whole(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

EngineProber::EngineProber(Engine& engine, const render::ModeRenderer& render, std::uint16_t local_port)
    : port(local_port),
      api_host(probe::claude_api_host()),
      ip_echo_url(VORLO_IP_ECHO_URL),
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
    std::vector<std::string> args = {curl.string(), "-q", "-s", "--noproxy", "", "--proxy",
                                     "http://127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path_env = "PATH=/usr/bin:/bin";
    char* envp[] = {path_env.data(), nullptr};

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    int in[2] = {-1, -1};
    if (upload && pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::nullopt;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (upload) {
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (upload) ::close(in[0]);
    if (rc != 0) {
        ::close(out[0]);
        if (upload) ::close(in[1]);
        return std::nullopt;
    }

    std::thread writer;
    if (upload) {
        int fd = in[1];
        writer = std::thread([fd, &upload] {
            // curl may exit before reading everything: keep the broken pipe's
            // signal to this thread, take it back, and ignore the failure.
            sigset_t pipe_sig;
            sigemptyset(&pipe_sig);
            sigaddset(&pipe_sig, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);
            if (!write_whole(fd, *upload)) {
                timespec zero{0, 0};
                sigtimedwait(&pipe_sig, nullptr, &zero);
            }
            ::close(fd);
        });
    }
    std::string output;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (writer.joinable()) writer.join();
    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w != pid) return std::nullopt;
    return std::string(text::trim_unicode(text::utf8_lossy(output)));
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
