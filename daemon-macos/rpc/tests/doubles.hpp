#pragma once
// Test doubles of the daemon services the socket server takes, and a small
// client that speaks the wire format over a real Unix socket.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon-macos/rpc/services.hpp"
#include "ipc/frames.hpp"
#include "testing/eventually.hpp"

namespace vorlo::test {

// Keeps every line; waits let a test follow a connection thread.
class MemoryLog final : public Log {
public:
    void line(std::string_view text) override {
        std::lock_guard<std::mutex> g(m_);
        lines_.emplace_back(text);
        cv_.notify_all();
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    // Waits until a line equal to `text` is there.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = vorlo::testing::kEventually) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] {
            for (const auto& l : lines_) {
                if (l == text) return true;
            }
            return false;
        });
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// Runs a function per call and remembers what it was given.
class FnHandler final : public Handler {
public:
    using Fn = std::function<Result<nlohmann::json, RpcError>(const std::string&, const nlohmann::json&)>;
    explicit FnHandler(Fn fn) : fn_(std::move(fn)) {}

    Result<nlohmann::json, RpcError> handle(Command command, nlohmann::json args, const PeerInfo& peer) override {
        const std::string cmd(rpc::command_name(command));
        {
            std::lock_guard<std::mutex> g(m_);
            calls_.push_back({cmd, args, peer});
        }
        return fn_(cmd, args);
    }
    struct Call {
        std::string cmd;
        nlohmann::json args;
        PeerInfo peer;
    };
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> g(m_);
        return calls_;
    }

private:
    Fn fn_;
    mutable std::mutex m_;
    std::vector<Call> calls_;
};

// Echoes the command and its arguments.
inline std::shared_ptr<FnHandler> echo_handler() {
    return std::make_shared<FnHandler>([](const std::string& cmd, const nlohmann::json& args)
                                           -> Result<nlohmann::json, RpcError> {
        return nlohmann::json{{"cmd", cmd}, {"args", args}};
    });
}

// A client connection over a real Unix socket.
class Client {
public:
    explicit Client(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        limit_reads();
    }
    // Takes over a connection made elsewhere.
    explicit Client(int connected_fd) : fd_(connected_fd), connected_(connected_fd >= 0) { limit_reads(); }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    // A broken server must fail the test, not hang it; a slow one, loaded
    // and under the sanitizers, is waited for.
    void limit_reads() {
        timeval tv{std::chrono::duration_cast<std::chrono::seconds>(vorlo::testing::kEventually).count(), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void send_raw(const std::string& bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (w <= 0) return;
            off += static_cast<std::size_t>(w);
        }
    }
    void send_body(const std::string& body) {
        auto n = static_cast<std::uint32_t>(body.size());
        std::string h = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                         static_cast<char>(n)};
        send_raw(h + body);
    }
    // The next frame's body as text, or nothing when the stream ends.
    std::optional<std::string> read_body() {
        unsigned char h[4];
        if (!read_exact(h, 4)) return std::nullopt;
        std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
        std::string body(n, '\0');
        if (n && !read_exact(reinterpret_cast<unsigned char*>(body.data()), n)) return std::nullopt;
        return body;
    }
    // Sends one request body and returns the answer's body.
    std::optional<std::string> call(const std::string& body) {
        send_body(body);
        return read_body();
    }
    // Whether the server has closed the connection by now, without waiting.
    bool closed_now() const {
        char c;
        const ssize_t r = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    // Whether the server has read every byte sent so far, or closed the
    // connection (SIOCOUTQ: the bytes sent that the far end has not taken).
    bool all_taken() const {
        int queued = 0;
        return ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued == 0;
    }
    // Whether the server has closed the connection (no more bytes).
    bool at_end() {
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    bool read_exact(unsigned char* p, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd_, p + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace vorlo::test
