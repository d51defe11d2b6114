#pragma once
// One accepted connection's requests, served on the thread that accepted it.
#include <cstdint>
#include <memory>
#include <string>

#include "conn_table.hpp"
#include "daemon-macos/rpc/peer.hpp"
#include "daemon-macos/rpc/rpc_server.hpp"
#include "os/fd.hpp"

namespace vorlo::rpc {

// One accepted connection whose peer passed the policy.
struct Connection {
    std::uint64_t n = 0;  // connection number, in accept order from 1
    PeerInfo peer;
    Place place;  // its descriptor, closed before the place is given back
};

// Serves requests until the client closes, a frame fails or is not whole
// within the frame deadline of its first byte, the connection waits past
// the idle limit or loses its place; then closes it.
void serve_connection(Connection conn, std::shared_ptr<const ServerConfig> config);

// "rpc #<n>: ".
std::string tag_of(std::uint64_t n);
// "uid <uid> pid <pid> exe <exe or ?>".
std::string who(const PeerInfo& peer);
// One log line; control bytes in it (a peer's executable path is the
// peer's text) are written as \xNN.
void say(const ServerConfig& config, const std::string& text);

}  // namespace vorlo::rpc
