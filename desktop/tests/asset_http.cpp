// Answers a browser's GET from the embedded asset map the way the shell
// serves the page: the content security policy in a header and a fresh
// style nonce in the page.
#include "asset_http.hpp"

#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "app/assets.hpp"
#include "base/base64.hpp"
#include "testing/peers.hpp"
#include "testing/ports.hpp"

namespace vorlo::testing {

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

}  // namespace

std::string asset_response(const std::string& head, bool tamper_script) {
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

void serve_asset_connection(int fd, bool tamper_script) {
    std::string head = recv_head(fd);
    if (!head.empty()) send_all(fd, asset_response(head, tamper_script));
    shutdown(fd, SHUT_WR);
    close(fd);
}

}  // namespace vorlo::testing
