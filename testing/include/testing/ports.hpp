#pragma once
// Free loopback ports and plain TCP connections to them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vorlo::testing {

// A port that was free on 127.0.0.1 and ::1 a moment ago.
uint16_t free_port();
// For an install on a fixture root, where the fixture store's
// "port-taken-{port}" answers, not the machine, say which engine port is
// free: picks at random one of the `candidates` ports from `asked` upwards
// that is free on this machine now and plants every port before it as
// taken, so an install asking for `asked` lands there and the engine it
// starts does not meet a listener of another program or another test run.
// `store` is the fixture store folder of the root; 0 when none is free.
uint16_t steer_install_port(const std::filesystem::path& store, uint16_t asked, int candidates = 60);
// Whether a TCP connection to 127.0.0.1 (or ::1) at port succeeds.
bool port_accepts(uint16_t port, bool v6 = false);
bool wait_port(uint16_t port, bool v6, std::chrono::milliseconds timeout);

// Connects to the loopback address; -1 on failure. The caller closes it.
int tcp_connect(uint16_t port, bool v6 = false);
bool send_all(int fd, const std::string& bytes);
// Reads until the peer closes (or the time-out passes).
std::string recv_all(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Reads one HTTP head (up to the blank line), byte by byte.
std::string recv_head(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace vorlo::testing
