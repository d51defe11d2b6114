// Serves the embedded web interface on 127.0.0.1 the way the shell serves it:
// each GET answered from the asset lookup, with the content security policy
// in a header and a fresh style nonce in the page. For the browser tests.
//
// vorlo_page_server [--tamper-script]
//   Prints the port on its first line of output and serves until its
//   standard input closes. --tamper-script changes one character of the
//   page's inline script without touching the policy, as a stale hash would.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "asset_http.hpp"
#include "testing/peers.hpp"
#include "testing/ports.hpp"

int main(int argc, char** argv) {
    bool tamper_script = argc > 1 && std::string_view(argv[1]) == "--tamper-script";
    vorlo::testing::TcpServer server([tamper_script](int fd) { vorlo::testing::serve_asset_connection(fd, tamper_script); });
    if (server.port() == 0) {
        std::fprintf(stderr, "page server: cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    char buf[256];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    server.stop();
    return 0;
}
