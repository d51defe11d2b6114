// Serves the embedded web interface on 127.0.0.1 the way the shell serves it:
// each GET answered from the asset lookup, with the content security policy
// in a header and a fresh style nonce in the page. For the browser tests.
//
// vorlo_page_server [--tamper-script]
//   Prints the port on its first line of output and serves until its
//   standard input closes. --tamper-script changes one character of the
//   page's inline script without touching the policy, as a stale hash would.
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/assets.hpp"
#include "base/base64.hpp"
#include "testing/peers.hpp"
#include "testing/ports.hpp"

namespace {

using vorlo::app::AssetMap;

std::string fresh_nonce() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
    return vorlo::base64::encode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

// Turns the first line break inside the inline script into a blank: the
// script still does the same, but its hash no longer matches.
std::string tamper(std::string page) {
    auto script = page.find("<script>");
    if (script == std::string::npos) return page;
    auto newline = page.find('\n', script);
    if (newline != std::string::npos) page[newline] = ' ';
    return page;
}

std::string response(std::string_view status, std::string_view type, const std::string& body,
                     std::string_view policy) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: ";
    out += type;
    out += "\r\nContent-Length: " + std::to_string(body.size());
    if (!policy.empty()) {
        out += "\r\nContent-Security-Policy: ";
        out += policy;
    }
    out += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    return out + body;
}

std::string answer(const std::string& head, bool tamper_script) {
    const AssetMap assets;
    std::string line = head.substr(0, head.find("\r\n"));
    auto first = line.find(' ');
    auto second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return response("400 Bad Request", "text/plain", "bad request\n", "");
    std::string method = line.substr(0, first);
    std::string path = line.substr(first + 1, second - first - 1);
    path = path.substr(0, path.find_first_of("?#"));
    if (method != "GET") return response("405 Method Not Allowed", "text/plain", "GET only\n", "");
    if (path == "/") path = "/index.html";
    auto asset = assets.lookup(path);
    if (!asset) return response("404 Not Found", "text/plain", "not found\n", assets.policy());
    std::string body = std::move(asset->bytes);
    if (path == "/index.html") {
        if (tamper_script) body = tamper(std::move(body));
        body = vorlo::app::fill_style_nonce(body, fresh_nonce());
    }
    return response("200 OK", asset->content_type, body, assets.policy());
}

}  // namespace

int main(int argc, char** argv) {
    bool tamper_script = argc > 1 && std::string_view(argv[1]) == "--tamper-script";
    vorlo::testing::TcpServer server([tamper_script](int fd) {
        std::string head = vorlo::testing::recv_head(fd);
        if (!head.empty()) vorlo::testing::send_all(fd, answer(head, tamper_script));
        shutdown(fd, SHUT_WR);
        close(fd);
    });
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
