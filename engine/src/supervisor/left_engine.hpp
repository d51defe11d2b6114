#pragma once
// The record of the running child, "engine.pid" in the state folder, and the
// stop of a child an earlier supervisor left running when it was killed: the
// lock is free then, but the child still holds the engine port.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/supervisor.hpp"

namespace vorlo::supervisor {

// The arguments every run child gets, after the program.
std::vector<std::string> run_args(const EngineSpec& spec);

// Records the child's pid (0600); a failure only costs the stop below.
void note_child(const EngineSpec& spec, pid_t pid);
// Removes the record once the child is gone.
void forget_child(const EngineSpec& spec);

// With the folder's lock just taken: the recorded process, when it still runs
// as a run child of this folder (the program and run_args exactly; a process
// that took its id since has another command line), gets SIGTERM, and SIGKILL
// once the grace has passed. The record is removed. The pid stopped, if any.
std::optional<pid_t> stop_left_engine(const EngineSpec& spec);

}  // namespace vorlo::supervisor
