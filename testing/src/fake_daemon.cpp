#include "testing/fake_daemon.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "ipc/strict_json.hpp"
#include "os/io.hpp"
#include "os/socket.hpp"

namespace vorlo::testing {

FakeStep FakeStep::answer(const Response& r) { return raw(frame_header(r.to_text().size()) + r.to_text()); }
FakeStep FakeStep::event(const EventFrame& e) { return raw(frame_header(e.to_text().size()) + e.to_text()); }
FakeStep FakeStep::raw(std::string bytes) { return FakeStep{Kind::Bytes, std::move(bytes), {}}; }
FakeStep FakeStep::wait(std::chrono::milliseconds d) { return FakeStep{Kind::Pause, {}, d}; }
FakeStep FakeStep::close() { return FakeStep{Kind::Close, {}, {}}; }

std::string frame_header(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::vector<FakeStep> FakeDaemon::echo(const FakeRequest& req) { return {ok(req, req.request.args)}; }

FakeStep FakeDaemon::ok(const FakeRequest& req, nlohmann::json result) {
    return FakeStep::answer(Response::success(req.request.id, std::move(result)));
}

FakeDaemon::FakeDaemon(std::filesystem::path socket_path, FakeScript script)
    : path_(std::move(socket_path)), script_(std::move(script)) {
    auto address = os::SocketAddress::unix_path(path_.native());
    auto listener = address ? os::listen_on(*address) : Result<os::Fd, Fail>(unexpected(address.error()));
    if (!listener) {
        std::fprintf(stderr, "fake daemon: %s\n", listener.error().display().c_str());
        std::abort();
    }
    listener_ = std::move(*listener);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeDaemon::~FakeDaemon() {
    stopping_ = true;
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
}

std::vector<FakeRequest> FakeDaemon::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeDaemon::accept_loop() {
    while (!stopping_) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        auto fd = os::accept_connection(listener_.get());
        if (!fd) continue;
        const int index = connections_.fetch_add(1);
        std::lock_guard lock(mutex_);
        open_.push_back(fd->get());
        workers_.emplace_back([this, raw = fd->release(), index] { serve(raw, index); });
    }
}

void FakeDaemon::serve(int fd, int index) {
    os::Fd conn(fd);
    for (;;) {
        unsigned char header[4];
        auto got = os::read_exact(fd, header, 4);
        if (!got || *got < 4) break;
        const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
        if (n > kMaxFrameBytes) break;
        std::string body(n, '\0');
        got = os::read_exact(fd, body.data(), n);
        if (!got || *got < n) break;
        FakeRequest req;
        req.text = body;
        req.connection = index;
        if (auto v = strict_json::parse(body)) {
            if (auto f = Frame::from_value(*v); f && f->request()) req.request = *f->request();
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
        }
        bool closed = false;
        for (const auto& step : script_(req)) {
            if (step.kind == FakeStep::Kind::Pause) {
                std::this_thread::sleep_for(step.pause);
            } else if (step.kind == FakeStep::Kind::Close) {
                closed = true;
                break;
            } else if (!os::write_all(fd, step.bytes)) {
                break;
            }
        }
        if (closed) break;
    }
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
}

}  // namespace vorlo::testing
