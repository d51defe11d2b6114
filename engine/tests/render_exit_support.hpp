#pragma once
// Shared by the exit renderer tests: fixture files and the stand-in engine's check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/peers.hpp"
#include "testing/files.hpp"

namespace vorlo::test {

// Compares a rendered configuration with its expected-output fixture. With
// VORLO_WRITE_FIXTURES=1 in the environment the file is (re)written instead.
inline void expect_fixture(const std::string& name, const std::string& json) {
    const std::string path = std::string(VORLO_TEST_DATA_DIR) + "/render/" + name;
    if (const char* w = std::getenv("VORLO_WRITE_FIXTURES"); w && std::string(w) == "1") {
        vorlo::testing::spit(path, json + "\n");
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    std::string want = vorlo::testing::slurp(path);
    if (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(json, want) << name;
}

// The engine program's own checker must accept the configuration.
inline void expect_engine_accepts(const std::string& json) {
    auto r = testing::run_program({VORLO_SING_BOX, "check", "-c", "stdin", "--disable-color"}, {"PATH=/usr/bin:/bin"},
                                  json);
    EXPECT_EQ(r.status, 0) << r.err << "\n" << json;
}

}  // namespace vorlo::test
