#pragma once
// Loopback port tests of the supervisor: whether the engine's port opened,
// whether it is free again, whether a new engine could take it.
#include <cstdint>

#include "os/socket.hpp"

namespace vorlo::supervisor {

// A TCP connection to the address succeeds within 300 ms.
bool port_accepts(const os::SocketAddress& address);
// Neither 127.0.0.1 nor [::1] accepts at the port (500 ms each, IPv4 first).
bool port_refuses(std::uint16_t port);
// A listener can be bound on 127.0.0.1 and, meanwhile, on [::1] at the port.
// Address reuse is on, so connections of an earlier engine still closing do
// not make the port look busy.
bool port_bindable(std::uint16_t port);

}  // namespace vorlo::supervisor
