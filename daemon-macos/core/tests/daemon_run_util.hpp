#pragma once
// What the daemon's run tests share beyond the runner (testing/daemon_run.hpp):
// log texts and the answers they expect.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon-macos/fence/fence.hpp"
#include "daemon-macos/receipt/receipt.hpp"
#include "ipc/frames.hpp"
#include "ipc/install_id.hpp"
#include "testing/children.hpp"
#include "testing/daemon_run.hpp"
#include "testing/files.hpp"
#include "testing/key_files.hpp"
#include "testing/ports.hpp"
#include "testing/ps_table.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_user.hpp"

namespace vorlo::testing {

using namespace std::chrono_literals;

// How often `line` occurs in `text`.
inline std::size_t count(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// Log lines without their time stamps.
inline std::vector<std::string> texts(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const auto blank = line.find(' ');
        out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return out;
}

inline std::string error_of(const Result<Response, std::string>& r) {
    if (!r) return r.error();
    if (r->ok || !r->error) return "ok";
    return std::string(to_string(r->error->code)) + " " + r->error->detail.value_or("");
}

inline const std::string kPass = R"({"id":"main","op":"run","restarting":false,"status":"PASS","uninstalled":false})";

}  // namespace vorlo::testing
