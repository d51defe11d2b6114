#pragma once
// A scripted daemon for the app's client tests: a Unix listener whose
// connections read request frames and answer each with the frames, pauses,
// raw bytes or close the script chooses.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/frames.hpp"
#include "os/fd.hpp"

namespace vorlo::testing {

struct FakeStep {
    enum class Kind { Bytes, Pause, Close };
    Kind kind = Kind::Bytes;
    std::string bytes;
    std::chrono::milliseconds pause{0};

    static FakeStep answer(const Response& r);  // one whole frame
    static FakeStep event(const EventFrame& e);
    // Any bytes: a bare length header, half a frame, a body of any size.
    static FakeStep raw(std::string bytes);
    static FakeStep wait(std::chrono::milliseconds d);
    static FakeStep close();
};

// The 4-byte big-endian length.
std::string frame_header(std::uint32_t length);

// The request as read and which connection (from 0) it came on. An empty
// list of steps answers nothing and reads on.
struct FakeRequest {
    Request request;
    std::string text;  // the body as it arrived
    int connection = 0;
};
using FakeScript = std::function<std::vector<FakeStep>(const FakeRequest&)>;

class FakeDaemon {
public:
    FakeDaemon(std::filesystem::path socket_path, FakeScript script);
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    const std::filesystem::path& socket_path() const { return path_; }
    std::vector<FakeRequest> requests();
    int connections() const { return connections_.load(); }

    // An answer to `req` with `result`.
    static FakeStep ok(const FakeRequest& req, nlohmann::json result);
    // A handler answering every request with its own arguments.
    static std::vector<FakeStep> echo(const FakeRequest& req);

private:
    void accept_loop();
    void serve(int fd, int index);

    std::filesystem::path path_;
    FakeScript script_;
    os::Fd listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<FakeRequest> requests_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace vorlo::testing
