#pragma once
// Small blocking-socket helpers for the relay.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace standin {

// Connects to host (address or name) at port, trying every resolved address.
int connect_to(const std::string& host, uint16_t port, std::chrono::milliseconds timeout, std::string& why);
int listen_on(const std::string& address, uint16_t port, std::string& why);

void set_io_timeout(int fd, std::chrono::milliseconds timeout);
bool write_all(int fd, const void* data, size_t n);
bool write_all(int fd, const std::string& s);
bool read_exact(int fd, void* data, size_t n);
// Reads up to and including the blank line ending an HTTP head.
std::optional<std::string> read_head(int fd, size_t limit);

// Copies bytes both ways until both directions have ended or one side fails.
void relay(int a, int b);

}  // namespace standin
