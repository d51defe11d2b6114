#pragma once
// The install tests' layouts; their payload folders are the shared ones.
#include <filesystem>
#include <map>
#include <string>

#include "base/sha256.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "sys_test_util.hpp"
#include "testing/payload.hpp"

namespace vorlo::testing {

inline Layout layout_of(const std::string& id = "main", const std::string& home = "/Users/alice") {
    auto l = Layout::create(id, home);
    EXPECT_TRUE(l.ok());
    return std::move(l).value();
}

}  // namespace vorlo::testing
