#pragma once
// What the socket server's benchmarks share: the clients, a bare framed
// server answering fixed JSON, and a whole fixture daemon.
//
// The bare server speaks the same framing with the same code: it reads each
// request with rpc::read_frame and writes its reply with rpc::write_frame.
// What it leaves out is the daemon server's own path: the peer check, the
// whitelist, the core lock, the handler call and the connection's writer.
// The clients are the same for both and read replies as raw frames, so the
// figures differ only by the server.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon-macos/core/daemon.hpp"
#include "ipc/frames.hpp"
#include "os/deadline.hpp"
#include "os/fd.hpp"
#include "os/io.hpp"
#include "os/socket.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo::bench {

using namespace std::chrono_literals;

inline os::Deadline soon() { return os::Deadline::after(10s); }

// A full state snapshot, the size of a real "state.get" answer.
inline const nlohmann::json& sample_state() {
    static const nlohmann::json state = [] {
        std::ifstream in(VORLO_STATE_SAMPLE);
        std::stringstream text;
        text << in.rdbuf();
        return nlohmann::json::parse(text.str());
    }();
    return state;
}

inline const Request& state_request() {
    static const Request req{1, "state.get", {{"lang", "en"}}};
    return req;
}

// The bytes of one whole frame, header included; false when the stream ended
// or failed first.
inline bool read_raw_frame(int fd, std::string& out, os::Deadline deadline = os::Deadline::never()) {
    unsigned char h[4];
    auto got = os::read_exact(fd, h, sizeof h, deadline);
    if (!got || *got != sizeof h) return false;
    std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
    out.assign(reinterpret_cast<const char*>(h), sizeof h);
    out.resize(sizeof h + n);
    got = os::read_exact(fd, out.data() + sizeof h, n, deadline);
    return got && *got == n;
}

// One request out, one whole reply back.
inline bool round_trip(int fd, std::string& reply) {
    return rpc::write_frame(fd, state_request(), soon()) && read_raw_frame(fd, reply, soon());
}

// Round trips on one open connection, as many as the benchmark runs.
inline void open_round_trips(benchmark::State& state, const os::SocketAddress& address) {
    auto conn = os::connect_within(address, soon());
    if (!conn) return state.SkipWithError("connect failed");
    std::string reply;
    for (auto _ : state) {
        if (!round_trip(conn->get(), reply)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}

// Answers every request with `reply`: one connection at a time on the
// accepting thread, or each connection on a thread of its own.
class BareServer {
public:
    enum class Threads { Accepting, PerConnection };

    explicit BareServer(nlohmann::json reply = sample_state(), Threads threads = Threads::Accepting)
        : reply_(std::move(reply)), threads_(threads), path_(dir_.str() + "/bare.sock") {
        auto listener = os::listen_on(address(), os::ListenOptions{.backlog = 128});
        if (!listener) return;
        listener_ = std::move(*listener);
        thread_ = std::thread([this] { run(); });
    }
    ~BareServer() {
        stop_ = true;
        // Wakes the blocking accept.
        (void)os::connect_within(address(), soon());
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> g(lock_);
        for (auto& t : served_) t.join();
    }
    bool ok() const { return listener_.valid(); }
    os::SocketAddress address() const { return *os::SocketAddress::unix_path(path_); }

private:
    void serve(os::Fd conn) {
        for (;;) {
            auto frame = rpc::read_frame(conn.get());
            if (!frame || !frame->request()) break;
            if (!rpc::write_frame(conn.get(), Response::success(frame->request()->id, reply_))) break;
        }
    }
    void run() {
        while (!stop_) {
            auto conn = os::accept_connection(listener_.get());
            if (!conn) continue;
            if (threads_ == Threads::Accepting) {
                serve(std::move(*conn));
                continue;
            }
            std::lock_guard<std::mutex> g(lock_);
            served_.emplace_back([this, c = std::make_shared<os::Fd>(std::move(*conn))]() mutable {
                serve(std::move(*c));
            });
        }
    }

    nlohmann::json reply_;
    Threads threads_;
    testing::TempDir dir_;
    std::string path_;
    os::Fd listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::thread> served_;
};

// A whole fixture daemon, started as `run` starts it: the core builds its
// answers from its fixture root (process table, Claude entries, surfaces).
class FixtureDaemon {
public:
    FixtureDaemon() {
        auto sys = Sys::create(root_.path(), false, SysUser{"alice", "/Users/alice", ::geteuid(), ::getegid()});
        auto lay = Layout::create("main", "/Users/alice");
        if (!sys || !lay) return;
        DaemonOptions options = DaemonOptions::production(true);
        options.sing_box = VORLO_SING_BOX;
        auto h = daemon::start(std::move(*sys), std::move(*lay), std::move(options));
        if (h) handle_.emplace(std::move(*h));
    }
    ~FixtureDaemon() {
        if (handle_) DaemonHandle::shutdown(std::move(*handle_));
    }
    bool ok() const { return handle_.has_value(); }
    os::SocketAddress address() const { return *os::SocketAddress::unix_path(handle_->socket_path.string()); }
    EventHub& hub() { return *handle_->hub; }

    // What it answers to state_request(), for a bare server to answer alike.
    std::optional<nlohmann::json> state() const {
        auto conn = os::connect_within(address(), soon());
        if (!conn || !rpc::write_frame(conn->get(), state_request(), soon())) return std::nullopt;
        auto frame = rpc::read_frame(conn->get(), soon());
        if (!frame || !frame->response() || !frame->response()->result) return std::nullopt;
        return *frame->response()->result;
    }

private:
    testing::TempDir root_;
    std::optional<DaemonHandle> handle_;
};

}  // namespace vorlo::bench
