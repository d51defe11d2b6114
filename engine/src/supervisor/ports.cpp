/*
 * Tests a loopback port from both sides: by connecting to it and by listening on it for a moment.
 */
#include "supervisor/ports.hpp"

#include <chrono>

namespace vorlo::supervisor {

namespace {

using namespace std::chrono_literals;

bool connects_within(const os::SocketAddress& address, std::chrono::milliseconds timeout) {
    return os::connect_within(address, os::Deadline::after(timeout)).ok();
}

bool listens(const os::SocketAddress& address, os::Fd& out) {
    auto listener = os::listen_on(address, os::ListenOptions{.backlog = 128, .reuse_address = true, .v6_only = true});
    if (!listener) return false;
    out = std::move(*listener);
    return true;
}

}  // namespace

bool port_accepts(const os::SocketAddress& address) { return connects_within(address, 300ms); }

bool port_refuses(std::uint16_t port) {
    return !connects_within(os::SocketAddress::loopback_v4(port), 500ms) &&
           !connects_within(os::SocketAddress::loopback_v6(port), 500ms);
}

bool port_bindable(std::uint16_t port) {
    // Both listeners stay open until the return, so the port has to be free on both addresses at
    // once; v6_only keeps the second from clashing with the first.
    os::Fd v4, v6;
    return listens(os::SocketAddress::loopback_v4(port), v4) && listens(os::SocketAddress::loopback_v6(port), v6);
}

}  // namespace vorlo::supervisor
