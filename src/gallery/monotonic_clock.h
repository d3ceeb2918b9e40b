#pragma once
// Monotonic time and waiting on it, injectable so that the policies that
// decide by time (throttle, retries, session checks, outages, progress) are
// tested by moving a manual clock rather than by sleeping.
//
// Thread contract: every member may be called from any thread at once.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/cancel.h"

namespace lumbrin {

class MonotonicClock {
public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~MonotonicClock() = default;
  [[nodiscard]] virtual time_point now() const = 0;
  // Blocks on `wake` (its mutex held through `lock`, as
  // condition_variable::wait_until) until it is notified or this clock
  // reaches `until`. May return early: the caller re-checks its condition.
  virtual void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                         time_point until) const = 0;
};

// std::chrono::steady_clock, waits on the real condition variable.
[[nodiscard]] const MonotonicClock& SteadyMonotonicClock();

// Waits until `clock` reaches `until` or `cancel` (may be null) is
// cancelled; false when cancelled.
bool SleepUntil(const MonotonicClock& clock, MonotonicClock::time_point until, CancelToken* cancel);

}  // namespace lumbrin
