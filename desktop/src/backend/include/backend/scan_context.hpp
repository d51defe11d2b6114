#pragma once
// What one app-side check-up scan knows about where it looks: the home it
// scans, the process's search path and configuration folder, and whether the
// process runs as the owner of that home (only then are the user's own tools
// run). Built once per scan; tests build their own with fixture places.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlo::health_scan {

struct ScanContext {
    std::filesystem::path home;
    std::vector<std::filesystem::path> path_dirs;  // PATH in order
    std::filesystem::path hosts_file = "/etc/hosts";
    std::filesystem::path system_launch_agents = "/Library/LaunchAgents";
    std::filesystem::path managed_dir = "/Library/Application Support/ClaudeCode";
    std::optional<std::string> config_dir_env;  // CLAUDE_CONFIG_DIR of the process
    bool home_matches = false;
    bool full = false;
    // The platform programs run by the scan; tests point them at stand-ins.
    std::filesystem::path security = "/usr/bin/security";
    std::filesystem::path plutil = "/usr/bin/plutil";
};

// From the process environment. PATH entries that are not absolute (an empty
// entry means the current folder) are left out: the scan runs what it finds
// there. An empty CLAUDE_CONFIG_DIR counts as unset.
ScanContext scan_context(const std::filesystem::path& home, bool full);

// Whether the process's HOME names `home`: false without one; the canonical
// paths when both resolve, else the texts, else the paths compared by
// components.
bool home_matches(const std::optional<std::string>& env_home, const std::filesystem::path& home);

// The same path by components: repeated and trailing "/" and "." parts make
// no difference ("/a//b/" is "/a/b"); nothing is resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vorlo::health_scan
