#include "testing/ports.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "testing/files.hpp"
#include "os/io.hpp"

namespace vorlo::testing {

using namespace std::chrono_literals;
using detail::loopback;
using detail::set_timeout;

namespace {

bool bindable(uint16_t port, bool v6) { return os::listen_on(loopback(v6, port)).ok(); }

}  // namespace

uint16_t free_port() {
    for (int attempt = 0; attempt < 50; attempt++) {
        auto listener = os::listen_on(loopback(false, 0));
        if (!listener) continue;
        auto bound = os::local_address(listener->get());
        uint16_t port = bound ? bound->port() : 0;
        listener->reset();
        if (port >= 1024 && bindable(port, true) && bindable(port, false)) return port;
    }
    return 0;
}

uint16_t steer_install_port(const std::filesystem::path& store, uint16_t asked, int candidates) {
    std::vector<int> offsets(static_cast<std::size_t>(candidates));
    std::iota(offsets.begin(), offsets.end(), 0);
    std::shuffle(offsets.begin(), offsets.end(), std::mt19937(std::random_device{}()));
    for (int offset : offsets) {
        const int port = asked + offset;
        if (port > 65535 || !bindable(static_cast<uint16_t>(port), false) || !bindable(static_cast<uint16_t>(port), true))
            continue;
        for (int taken = asked; taken < port; ++taken) spit(store / ("port-taken-" + std::to_string(taken)), "");
        return static_cast<uint16_t>(port);
    }
    return 0;
}

int tcp_connect(uint16_t port, bool v6) {
    auto conn = os::connect_within(loopback(v6, port), os::Deadline::never());
    return conn ? conn->release() : -1;
}

bool port_accepts(uint16_t port, bool v6) { return os::connect_within(loopback(v6, port), os::Deadline::never()).ok(); }

bool wait_port(uint16_t port, bool v6, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (port_accepts(port, v6)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool send_all(int fd, const std::string& bytes) { return os::write_all(fd, bytes).ok(); }

std::string recv_all(int fd, std::chrono::milliseconds timeout) {
    set_timeout(fd, timeout);
    std::string out;
    (void)os::read_to_end(fd, out);  // what arrived before a failure stays
    return out;
}

std::string recv_head(int fd, std::chrono::milliseconds timeout) {
    set_timeout(fd, timeout);
    std::string out;
    char c;
    while (out.size() < 65536) {
        auto n = os::read_some(fd, &c, 1);
        if (!n || *n == 0) break;
        out.push_back(c);
        if (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    return out;
}

}  // namespace vorlo::testing
