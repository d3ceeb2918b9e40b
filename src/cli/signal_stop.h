#pragma once
// Stopping the exporter from outside: SIGINT (Ctrl-C), SIGTERM, SIGQUIT
// (Ctrl-\) and SIGHUP (the terminal or ssh session went away) are blocked
// in every thread and taken by one watcher thread with sigwait, so no work
// runs in a signal handler. The first signal cancels the stop token: the
// run finishes or abandons what is in flight without partial files, writes
// the state and the failures file and prints its summary where it still
// can. A second one ends the process at once (the terminal's settings put
// back first).

#include "base/cancel.h"

namespace lumbrin::cli {

// Call once, before any other thread is started (threads inherit the
// blocked mask). The watcher thread and `stop` must live until exit.
void WatchStopSignals(CancelToken& stop);

// The exit code of a run that was stopped: 129 after SIGHUP, 131 after
// SIGQUIT, else 130 (Ctrl-C, SIGTERM, or none seen).
[[nodiscard]] int StoppedExitCode();

}  // namespace lumbrin::cli
