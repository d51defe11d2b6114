#pragma once
// Values and fixtures shared by the managed-settings tests.
#include <string>

#include "daemon-macos/claude/managed.hpp"
#include "sys_test_util.hpp"

namespace vorlo::testing {

// Install id "main" on its default port with the default API base.
inline ManagedValues main_values(std::uint16_t port = 47738) {
    return ManagedValues{"/usr/local/libexec/brenmoor/main", std::string(managed::kDefaultApiBase), port};
}

}  // namespace vorlo::testing
