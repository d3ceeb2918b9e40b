#pragma once
// Tells an expired session apart from a failing picture or day: when answers
// start failing in a way that may be the session, the timeline is asked
// again; a timeline without a day key means the session has expired.
//
// Thread contract: used by any number of threads at once. One check runs at
// a time, and at most one per interval whatever the number of threads;
// callers arriving during a check wait for its result.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "gallery/host.h"
#include "gallery/monotonic_clock.h"
#include "gallery/service.h"

namespace lumbrin {

class SessionWatch {
public:
  // `clock` (outlives the watch) times the interval between checks.
  explicit SessionWatch(RunContext& context, std::chrono::milliseconds interval = std::chrono::seconds(3),
                        const MonotonicClock& clock = SteadyMonotonicClock());

  // Whether the session has ended, given an answer judged `judged`: answers
  // that are SessionRejected or suspect make it check the session (unless
  // it checked within the interval); others only read what is known.
  [[nodiscard]] bool ended(const Judged& judged);
  [[nodiscard]] bool ended() const;
  // Timeline requests made so far.
  [[nodiscard]] int checks() const;

private:
  RunContext& context_;
  const std::chrono::milliseconds interval_;
  const MonotonicClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable checked_;
  bool checking_ = false;
  bool ended_ = false;
  int checks_ = 0;
  MonotonicClock::time_point lastCheck_{};
};

}  // namespace lumbrin
