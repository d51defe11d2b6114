#pragma once
// What a daemon that ended without its shutdown (killed, or its machine lost
// power) can leave, put right at the next start before anything is served.
#include "daemon-macos/core/core.hpp"

namespace vorlo::daemon {

// Removes the temporaries of whole-file writes (os::temp_leaf's names, the
// daemon's own and those of os::write_file_atomic alike) that no living
// process is writing, in the daemon's own folders: the state
// folder with its secrets and updates, and the folders of the system files
// it writes. One of them can be a stale copy of a secret.
void sweep_own_temporaries(Core& core);

// Both secrets stored: a command storing one was killed before it removed
// the other. The key file wins when the exit is loaded, so the proxy secret
// is only a stale copy of a password; it is removed, and the exit is the one
// before the command or the one it stored, never a mix.
void remove_shadowed_secret(Core& core);

// An engine the earlier daemon's supervisor left running (that daemon was
// killed) keeps the engine port from the next bring-up: it is stopped, under
// the engine's own lock, before anything is brought up.
void stop_left_engine(Core& core);

// A command storing a new exit writes its secret, then the record: killed in
// between, the record names the earlier exit while the new one loads. The
// stored secret decides; the record is made anew from it.
void repair_exit_record(Core& core, const LoadedExit& loaded);

}  // namespace vorlo::daemon
