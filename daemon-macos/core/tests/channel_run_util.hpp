#pragma once
// A fixture daemon with a channel, as its callers see it: the user's proxy
// stored as the exit commands store it, the fence and engine status files
// read back, a request carried through the engine port, and a subscribed
// connection of the protected user reading the events the app would.
#include <unistd.h>

#include <optional>
#include <string>

#include "daemon-macos/exitrec/record.hpp"
#include "exit/channel.hpp"
#include "daemon-macos/exitrec/secrets.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "daemon_run_util.hpp"
#include "testing/peers.hpp"

namespace vorlo::testing {

inline constexpr const char* kUser = "vorlo";
inline constexpr const char* kPassword = "s3cret-Pw";

inline void store_proxy(DaemonRun& d, std::uint16_t proxy_port, const char* password = kPassword) {
    const auto u = test_user();
    auto sys = Sys::create(d.root(), false, SysUser{"alice", "/Users/alice", u.uid, u.gid});
    ASSERT_TRUE(sys.ok());
    auto layout = Layout::create("main", "/Users/alice");
    ASSERT_TRUE(layout.ok());
    const std::string url = "socks5://127.0.0.1:" + std::to_string(proxy_port);
    auto channel = channel::parse(url, kUser, password, d.port());
    ASSERT_TRUE(channel.ok()) << channel.error();
    ASSERT_TRUE(exit::write_proxy_secret(*sys, *layout, url, kUser, password).ok());
    const LoadedExit loaded = std::get<UserProxy>(*channel);
    ASSERT_TRUE(exit::write_record(*sys, *layout, exit::record_for(loaded)).ok());
}

inline nlohmann::json read_json(const std::filesystem::path& path) {
    return nlohmann::json::parse(slurp(path), nullptr, false);
}

inline bool engine_pass(const DaemonRun& d) {
    auto fence = read_json(d.state("fence.json"));
    return fence.is_object() && fence["engine_pass"] == true;
}

inline std::uint32_t engine_pid(const DaemonRun& d) {
    const auto status = read_json(d.state("engine-status.json"));
    return status.is_object() && status["engine"].is_object() ? status["engine"].value("pid", 0u) : 0u;
}

// What Claude Code's managed settings send it to, as Claude Code reads its
// fragment: the proxy variables of its `env` (each absent one as "").
struct ClaudeProxy {
    std::string https, http, lower_https, lower_http;
    bool operator==(const ClaudeProxy&) const = default;
};
inline ClaudeProxy claude_proxy(const DaemonRun& d) {
    const auto doc = read_json(d.root() / "Library/Application Support/ClaudeCode/managed-settings.d/zz-brenmoor.json");
    auto text = [&](const char* key) {
        if (!doc.is_object() || !doc.contains("env") || !doc["env"].is_object()) return std::string();
        const auto& env = doc["env"];
        return env.contains(key) && env[key].is_string() ? env[key].get<std::string>() : std::string();
    };
    return {text("HTTPS_PROXY"), text("HTTP_PROXY"), text("https_proxy"), text("http_proxy")};
}

// An HTTP GET through a CONNECT tunnel opened on the engine port.
inline std::string fetch_through(std::uint16_t engine_port, std::uint16_t web_port) {
    const int fd = tcp_connect(engine_port);
    if (fd < 0) return "no connection";
    const std::string target = "127.0.0.1:" + std::to_string(web_port);
    std::string got;
    if (send_all(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")) {
        got = recv_head(fd);
        if (got.find(" 200") != std::string::npos &&
            send_all(fd, "GET / HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n")) {
            got = recv_all(fd);
        }
    }
    ::close(fd);
    return got;
}

// A subscribed connection of the protected user.
class Subscriber {
public:
    explicit Subscriber(DaemonRun& d) : client_(d.socket().string(), test_user().uid, test_user().gid) {
        using namespace std::chrono_literals;
        ok_ = client_.fd() >= 0 &&
              rpc::write_frame(client_.fd(), Request{1, "subscribe", nlohmann::json::object()},
                               os::Deadline::after(10s)) &&
              [&] {
                  auto f = rpc::read_frame(client_.fd(), os::Deadline::after(10s));
                  return f && f->response() && f->response()->ok;
              }();
    }
    bool ok() const { return ok_; }
    // The next event, or none within the wait.
    std::optional<EventFrame> next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        auto f = rpc::read_frame(client_.fd(), os::Deadline::after(wait));
        if (!f || !f->event()) return std::nullopt;
        return *f->event();
    }
    // Events until one that `pred` accepts (returned), or none within the wait.
    template <class Pred>
    std::optional<EventFrame> until(Pred pred, std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
            auto e = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
            if (!e) return std::nullopt;
            seen_.push_back(*e);
            if (pred(*e)) return e;
        }
        return std::nullopt;
    }
    // Every event `until` read.
    const std::vector<EventFrame>& seen() const { return seen_; }

private:
    PeerClient client_;
    bool ok_ = false;
    std::vector<EventFrame> seen_;
};

}  // namespace vorlo::testing
