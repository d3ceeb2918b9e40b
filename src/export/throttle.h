#pragma once
// How fast the exporter may talk to the service: a pause for every job when
// the service asks to slow down, a number of pictures in flight that halves
// on such an answer and grows back slowly on success, and an optional cap on
// requests per second.
//
// Thread contract: every member may be called from any thread at once.
// Waits end early when the caller's cancel token is cancelled.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/cancel.h"
#include "gallery/monotonic_clock.h"

namespace lumbrin::exporter {

class Throttle {
public:
  // `jobs`: pictures in flight at most; `maxRate`: requests per second, 0
  // for no cap. `clock` outlives the throttle.
  Throttle(int jobs, double maxRate, const MonotonicClock& clock = SteadyMonotonicClock());

  // Waits until a request may go out: past any pause, within the rate cap.
  // False when `cancel` (may be null) was cancelled meanwhile.
  [[nodiscard]] bool admitRequest(CancelToken* cancel);
  // The service throttled: no job sends anything for `pause`, and fewer
  // pictures go in flight (halved, at most once per pause). True when this
  // began a pause or made the running one longer (worth a log line).
  bool throttled(std::chrono::milliseconds pause);
  // An answer that was not throttled: the number in flight grows back by one
  // after as many successes as it allows.
  void answered();

  // A slot for one picture in flight; false when `cancel` ended the wait.
  [[nodiscard]] bool acquireSlot(CancelToken* cancel);
  void releaseSlot();
  [[nodiscard]] int limit() const;

private:
  // Waits until the moment `ready` names has come (re-asked on every wake),
  // then runs `take` under the lock; false when `cancel` ended the wait.
  template <class Ready, class Take>
  bool waitFor(CancelToken* cancel, Ready ready, Take take);

  const MonotonicClock& clock_;
  const int jobs_;
  const std::chrono::nanoseconds spacing_;  // between two requests under the cap; 0: none
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  MonotonicClock::time_point pausedUntil_{};
  MonotonicClock::time_point nextSlot_{};  // the rate cap's next free moment
  MonotonicClock::time_point lastHalving_{};
  int limit_;
  int inFlight_ = 0;
  int successes_ = 0;
};

}  // namespace lumbrin::exporter
