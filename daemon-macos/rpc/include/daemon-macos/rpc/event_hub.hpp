#pragma once
// Pushes events to every subscribed connection.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlo {

// A connection's write half; whoever writes a frame to it holds `lock` for
// the whole frame, so replies and events never interleave.
struct ConnWriter {
    explicit ConnWriter(int fd_) : fd(fd_) {}
    ~ConnWriter();
    ConnWriter(const ConnWriter&) = delete;
    ConnWriter& operator=(const ConnWriter&) = delete;

    std::mutex lock;
    int fd;
};

struct Subscriber {
    std::shared_ptr<ConnWriter> writer;
    std::uint64_t conn;
};

class EventHub {
public:
    static constexpr std::chrono::milliseconds kDefaultWriteTimeout{5000};

    // An event write that makes no progress for `write_timeout` fails, and
    // its subscriber is dropped: a client that stops reading must not hold
    // the emitter (and the core lock it holds) for ever.
    explicit EventHub(std::chrono::milliseconds write_timeout = kDefaultWriteTimeout);

    // Sends one event frame to every subscriber, in subscription order.
    void emit(const std::string& event, const nlohmann::json& payload);

    void add(std::shared_ptr<ConnWriter> writer, std::uint64_t conn);
    void remove(std::uint64_t conn);
    std::size_t size() const;

private:
    std::chrono::milliseconds write_timeout_;
    mutable std::mutex lock_;
    std::vector<Subscriber> subscribers_;
};

}  // namespace vorlo
