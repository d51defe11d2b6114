// vasteld: the installer and the daemon. Every run prints exactly one line of
// JSON on standard output (a help request: the usage text); standard error
// gets only the note that `run` waits for its install receipt.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "daemon-macos/cli/cli.hpp"

int main(int argc, char** argv) {
    // A client that goes away mid-write must not end the daemon.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::pair<int, std::string> out{1, R"({"detail":"internal fault","error_code":"INTERNAL_ERROR","status":"FAIL"})"};
    try {
        out = vorlo::cli::run_cli(args);
    } catch (...) {
        // The caller reads one JSON line whatever happens.
    }
    out.second += '\n';
    std::fwrite(out.second.data(), 1, out.second.size(), stdout);
    std::fflush(stdout);
    return out.first;
}
