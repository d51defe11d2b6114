#pragma once
// Starting system tools: cleared environment with a fixed PATH, every other
// descriptor closed in the child, output read while the child runs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlo::sys_detail {

inline constexpr const char* kToolPath = "/usr/bin:/bin:/usr/sbin:/sbin";

struct SpawnResult {
    bool started = false;
    int start_error = 0;  // errno when not started
    bool exited_zero = false;
    std::string out;  // raw bytes
    std::string err;  // raw bytes, only when asked for
};

// input: fed to standard input when present (else the null device);
// capture_err: standard error captured instead of sent to the null device.
SpawnResult spawn_tool(const std::vector<std::string>& argv, const std::optional<std::string_view>& input,
                       bool capture_err);

}  // namespace vorlo::sys_detail
