#pragma once
// An exit the user gave while no daemon was installed, held until the
// install hands it over.
#include <optional>
#include <string>
#include <variant>

namespace vorlo {

struct StagedKeyExit {
    std::optional<std::string> expires;  // as the key file writes it
    std::string path;                    // as the user gave it
    std::string content;                 // the whole key file
    std::string name;
};

struct StagedProxyExit {
    std::optional<std::string> user;
    std::optional<std::string> pass;
    std::string url;  // as the user typed it
    std::string name;
};

using StagedExit = std::variant<StagedKeyExit, StagedProxyExit>;

}  // namespace vorlo
