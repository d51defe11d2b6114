#include "daemon-macos/core/engine_program.hpp"

#include <cstdlib>

#include "base/lossy_utf8.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "os/spawn.hpp"

namespace vorlo::daemon {

namespace fs = std::filesystem;

namespace {

// The program answers at once; a hung one must not hold up start-up.
constexpr auto kVersionWait = std::chrono::seconds(10);
constexpr std::size_t kVersionCap = 64 * 1024;

}  // namespace

fs::path resolve_sing_box(const Sys& sys) {
    std::vector<fs::path> stand_ins;
    if (const char* env = std::getenv(kSingBoxEnv)) stand_ins.emplace_back(env);
    stand_ins.emplace_back(kHomebrewSingBox);
    return sys.program(Layout::sing_box_bin(), stand_ins);
}

SingBoxVersion sing_box_version(const Sys& sys, const fs::path& program) {
    if (!sys.program_trusted(program)) return SingBoxVersion::assumed();
    os::SpawnSpec spec;
    spec.program = program;
    spec.args = {"version"};
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.out = os::Stdio::pipe();
    auto child = os::spawn(spec);
    if (!child) return SingBoxVersion::assumed();
    os::ChildOutput got;
    const auto deadline = os::Deadline::after(kVersionWait);
    const bool done = static_cast<bool>(os::communicate(*child, {}, got, deadline, {kVersionCap, 0}));
    if (!done || !child->wait(deadline)) child->kill_and_wait();
    if (!done) return SingBoxVersion::assumed();
    return SingBoxVersion::parse(text::utf8_lossy(got.out)).value_or(SingBoxVersion::assumed());
}

}  // namespace vorlo::daemon
