/*
 * Starts the engine program with a small, fixed environment and builds the redactor that the log
 * pump applies to the child's error output.
 */
#include "supervisor/child.hpp"

#include <algorithm>

namespace vorlo::supervisor {

namespace {

constexpr const char* kChildPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

}  // namespace

Result<os::Child, Fail> spawn_engine(const EngineSpec& spec, std::vector<std::string> args) {
    os::SpawnSpec child;
    child.program = spec.sing_box;
    child.args = std::move(args);
    child.env = {kChildPath};
    child.cwd = spec.state_dir;
    child.in = os::Stdio::pipe();
    child.out = os::Stdio::null();
    child.err = os::Stdio::pipe();
    return os::spawn(child);
}

Redactor engine_redactor(const std::vector<Secret>& secrets) {
    std::vector<Secret> values;
    for (const Secret& s : secrets)
        if (s.size() >= 4) values.push_back(s);
    // With "abcd" and "abcdef" both secret, the longer goes first; the other way round "ef" could
    // stay readable.
    std::stable_sort(values.begin(), values.end(),
                     [](const Secret& a, const Secret& b) { return a.size() > b.size(); });
    return Redactor(std::move(values));
}

}  // namespace vorlo::supervisor
