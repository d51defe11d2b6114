#pragma once
// Child processes for tests: one kept running, or one run to its end.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "os/spawn.hpp"

namespace vorlo::testing {

class Child {
public:
    // env entries are "NAME=value"; stdin_text is written and closed when set.
    // The child's standard error (and output) go to log_path when given.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          std::optional<std::string> stdin_text = std::nullopt, const std::string& log_path = "");
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const;
    bool running();
    void signal(int sig);
    // Waits for the end; the raw wait status, or none on time-out.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    void stop();  // SIGTERM, then SIGKILL after a second

private:
    os::Child child_;
};

// What one run of a program gave.
struct RunResult {
    int status = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
};
// stdout_path: when set, standard output goes to that file (opened for
// writing, not created) instead of being collected.
RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& stdin_text, const std::string& stdout_path = "");

}  // namespace vorlo::testing
