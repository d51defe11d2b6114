#pragma once
// The signals the running daemon takes. None of them may end it by its
// default action: its engine would live on without it, holding the engine
// port, and the fence would keep the engine's pass.
namespace vorlo::daemon {

// SIGTERM, SIGINT and SIGQUIT run `on_stop` (an orderly shutdown); every
// other signal whose default action ends the process and that stands for no
// fault of the process itself (SIGHUP, SIGUSR1, SIGALRM, ...) is caught and
// does nothing. Caught rather than ignored, so the engine and the other
// children start with the default actions again.
void catch_signals(void (*on_stop)(int));

}  // namespace vorlo::daemon
