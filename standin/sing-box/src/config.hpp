#pragma once
// Reading and checking the engine configuration the daemon hands over.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace standin {

struct Listener {
    std::string tag;
    std::string address;  // "127.0.0.1", "::1", ...
    uint16_t port = 0;
};

// The outbound all traffic leaves through.
struct Upstream {
    std::string tag;
    std::string type;  // "socks", "http", or a protocol this engine cannot speak
    std::string server;
    uint16_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool detoured = false;  // reached through another outbound or endpoint
};

struct Config {
    std::vector<Listener> listeners;
    Upstream upstream;
    bool debug = false;
};

// Checks the document; on refusal returns false and sets reason.
bool check_config(const nlohmann::json& doc, std::string& reason);

// Checks and extracts what the run needs.
std::optional<Config> load_config(const std::string& text, std::string& reason);

}  // namespace standin
