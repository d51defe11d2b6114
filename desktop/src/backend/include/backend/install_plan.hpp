#pragma once
// What one privileged run of the daemon program needs, in this order.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorlo {

struct InstallPlan {
    std::filesystem::path program;      // `vasteld` in the payload folder
    std::filesystem::path payload_dir;
    std::string id = "main";
    std::string user;                   // $USER
    std::filesystem::path home;         // $HOME
    std::optional<std::string> api_base;  // custom_api_base unless blank, untrimmed
    std::vector<std::uint16_t> allow_local_ports;  // the settings' list, given to every install
    std::uint32_t uid = 0;              // owner and group of $HOME
    std::uint32_t gid = 0;
    bool retire_v5 = false;
};

}  // namespace vorlo
