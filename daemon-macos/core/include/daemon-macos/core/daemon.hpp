#pragma once
// The daemon as a whole: brought up from what it finds on disk, serving the
// socket and ticking until a signal, an uninstall or a restart request, then
// taken down in order.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/fail.hpp"
#include "base/result.hpp"
#include "daemon-macos/core/core.hpp"
#include "daemon-macos/core/options.hpp"
#include "daemon-macos/rpc/rpc_server.hpp"

namespace vorlo {

struct DaemonHandle {
    std::filesystem::path socket_path;  // on disk
    std::unique_ptr<RpcServer> server;
    std::shared_ptr<Core> core;
    std::shared_ptr<LockedHandler> locked;  // the core behind its one lock
    std::shared_ptr<EventHub> hub;
    std::shared_ptr<FileLog> log;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> tick_done;
    std::thread tick_thread;

    // Stops the server and the tick, withdraws the engine port (the fence
    // stays in its deny stage), stops the engine and writes the last status.
    static void shutdown(DaemonHandle handle);
};

namespace daemon {

// Start-up: the fence back in its deny stage and the stored exit loaded
// before the socket takes any client.
Result<DaemonHandle, Fail> start(Sys sys, Layout layout, DaemonOptions options);

// Runs the daemon until it is told to stop; the exit code and the one JSON
// line the command line prints.
std::pair<int, std::string> run_forever(Sys sys, Layout layout, DaemonOptions options);

// SIGTERM, SIGINT and SIGQUIT: only notes the request.
void on_term(int signal_number);
// Whether a stop was asked for; cleared for a new run.
bool term_requested();
void clear_term_request();

}  // namespace daemon
}  // namespace vorlo
