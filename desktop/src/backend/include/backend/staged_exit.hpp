#pragma once
// An exit the user gave while no daemon was installed, held until the
// install hands it over.
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "ipc/commands.hpp"
#include "ipc/state.hpp"

namespace vorlo {

struct StagedKeyExit {
    std::optional<std::string> expires;  // as the key file writes it
    std::string path;                    // as the user gave it
    std::string content;                 // the whole key file
    std::string name;

    bool operator==(const StagedKeyExit&) const = default;
};

struct StagedProxyExit {
    std::optional<std::string> user;
    std::optional<std::string> pass;
    std::string url;  // as the user typed it
    std::string name;

    bool operator==(const StagedProxyExit&) const = default;
};

// One of the two variants; std::get_if and std::visit work on it as on the
// variant itself.
struct StagedExit : std::variant<StagedKeyExit, StagedProxyExit> {
    using variant::variant;

    // The exit the interface shows for it: no latency and no route yet.
    Exit to_exit() const;

    // The daemon command that hands it over and its arguments:
    // "exit.set_proxy" {url, user, pass} (null when absent) or
    // "exit.import_key" {path, content}, texts with invalid bytes replaced.
    struct Delivery {
        Command cmd;
        nlohmann::json args;
    };
    Delivery delivery() const;
};

}  // namespace vorlo
