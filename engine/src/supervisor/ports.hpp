#pragma once
// Loopback port tests of the supervisor: whether the engine's port opened,
// whether it is free again, whether a new engine could take it.
#include <cstdint>

#include "engine/supervisor.hpp"
#include "os/socket.hpp"

namespace vorlo::supervisor {

// A TCP connection to the address succeeds within 300 ms.
bool port_accepts(const os::SocketAddress& address);
// Neither 127.0.0.1 nor [::1] accepts at the port (500 ms each, IPv4 first).
bool port_refuses(std::uint16_t port);
// port_bindable is in the public header: the installer uses it too.

}  // namespace vorlo::supervisor
