/*
 * Wires a socket server to shared test services and offers small helpers for framing text,
 * counting log lines and finding a thread by name. SetUp builds the services but starts no server,
 * so a test can change `handler`, `limits` or `app_exe` first; start() then puts them into the
 * ServerConfig. Test and server share the log, hub and policy through shared pointers, so a test
 * can flip `refuse` while the server runs. TearDown stops the server if one is held.
 */
#pragma once
// A socket server on a temporary path with test doubles for its services.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "daemon-macos/rpc/rpc_server.hpp"
#include "doubles.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo::test {

using namespace std::chrono_literals;

// Refuses while `refuse` is set, with a fixed text; counts the peers asked about.
class SwitchPolicy final : public PeerPolicy {
public:
    std::atomic<bool> refuse{false};
    mutable std::atomic<int> asked{0};
    Result<void> verify(const PeerInfo&) const override {
        // Counted before the switch is read, so refused peers are in the count too.
        ++asked;
        if (refuse) return err("TEST_REFUSED: switched off");
        return {};
    }
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tmp.str();
        path = dir + "/run/main.sock";
        log = std::make_shared<MemoryLog>();
        hub = std::make_shared<EventHub>(300ms);
        handler = echo_handler();
        policy = std::make_shared<SwitchPolicy>();
    }
    void TearDown() override {
        if (server) server->stop();
    }
    // A null `p` falls back to `policy`, so its switch has no effect when a test passes its own. A
    // failed ASSERT_TRUE leaves only this function: `server` stays as it was and the test body
    // goes on.
    void start(std::shared_ptr<const PeerPolicy> p = nullptr) {
        auto s = RpcServer::start(config(p ? p : policy));
        ASSERT_TRUE(s) << s.error();
        server = std::move(*s);
    }
    ServerConfig config(std::shared_ptr<const PeerPolicy> p) {
        return ServerConfig{.path = path,
                            .mode = 0666,
                            .handler = std::make_shared<LockedHandler>(handler),
                            .hub = hub,
                            .log = log,
                            .policy = std::move(p),
                            .limits = limits,
                            .app = app_exe};
    }
    std::string connected_line(int n) {
        return "rpc #" + std::to_string(n) + ": connected uid " + std::to_string(::geteuid()) + " pid " +
               std::to_string(::getpid()) + " exe " + std::filesystem::read_symlink("/proc/self/exe").string();
    }

    // Declared first and so destroyed last, after the server whose socket path lies in it.
    testing::TempDir tmp;
    std::string dir, path;
    std::shared_ptr<MemoryLog> log;
    std::shared_ptr<EventHub> hub;
    std::shared_ptr<FnHandler> handler;
    std::shared_ptr<SwitchPolicy> policy;
    ServerLimits limits;
    std::optional<std::filesystem::path> app_exe;  // none: no peer is the app
    std::unique_ptr<RpcServer> server;
};

// One frame holding `text`.
inline std::string body(const std::string& text) {
    // The length leads as four bytes, highest first: 258 bytes of text give 0, 0, 1, 2.
    auto n = static_cast<std::uint32_t>(text.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           text;
}

// How many of the lines hold `part`.
inline std::size_t lines_with(const std::vector<std::string>& lines, const std::string& part) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
}

// Linux keeps at most 15 bytes of a thread's name in `comm`, so a longer `name` is not found.
inline bool thread_named(const std::string& name) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name) return true;
    }
    return false;
}

}  // namespace vorlo::test
