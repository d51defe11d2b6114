#pragma once
// What one privileged run of the daemon program needs. Only what starting
// the daemon as the app's child uses is here so far.
#include <filesystem>
#include <string>

namespace vorlo {

struct InstallPlan {
    std::filesystem::path program;  // `vasteld` in the payload folder
    std::string user;               // the protected user's name
    std::filesystem::path home;     // and home folder
};

}  // namespace vorlo
