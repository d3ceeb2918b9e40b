/*
 * Blocks the stop signals in the calling thread and starts a detached thread that sigwaits for
 * them. The first signal is recorded, noted on stderr unless it is SIGHUP, and cancels the token;
 * any later one restores the terminal and exits at once.
 */
#include "cli/signal_stop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "cli/prompt.h"

namespace lumbrin::cli {
namespace {

std::atomic<int> firstSignal{0};

int ExitCodeOf(int signal) {
  switch (signal) {
    case SIGHUP:
      return 128 + SIGHUP;
    case SIGQUIT:
      return 128 + SIGQUIT;
    default:
      return 130;
  }
}

}  // namespace

void WatchStopSignals(CancelToken& stop) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A closed stdout must end in a write error, not kill a run mid-file.
  ::signal(SIGPIPE, SIG_IGN);
  std::thread([set, &stop] {
    for (;;) {
      int received = 0;
      if (sigwait(&set, &received) != 0) continue;
      int expected = 0;
      // Succeeds only for the first signal, which StoppedExitCode then reports.
      if (!firstSignal.compare_exchange_strong(expected, received)) {
        RestoreTerminal();
        _exit(ExitCodeOf(received));
      }
      // After SIGHUP there is no terminal to tell.
      if (received != SIGHUP) {
        static constexpr char kNote[] = "\nlumbrin-export: stopping (press Ctrl-C again to quit at once)\n";
        (void)!::write(STDERR_FILENO, kNote, sizeof kNote - 1);
      }
      stop.cancel();
    }
  }).detach();
}

int StoppedExitCode() {
  return ExitCodeOf(firstSignal.load());
}

}  // namespace lumbrin::cli
