#pragma once
// The engine program as a child of the supervisor, and the redactor that
// hides the configuration's secrets in whatever it writes.
#include <string>
#include <vector>

#include "base/result.hpp"
#include "engine/supervisor.hpp"
#include "exit/redact.hpp"
#include "exit/secret.hpp"
#include "os/error.hpp"
#include "os/spawn.hpp"

namespace vorlo::supervisor {

// Runs the engine program with only PATH in its environment, in the state
// folder, its input and error output on pipes and its output discarded.
Result<os::Child, Fail> spawn_engine(const EngineSpec& spec, std::vector<std::string> args);

// Values shorter than 4 bytes would mask ordinary text; the rest go longest
// first so a value that contains another is hidden whole.
Redactor engine_redactor(const std::vector<Secret>& secrets);

}  // namespace vorlo::supervisor
