#pragma once
// Waits out a service that stops answering at all. An attempt that gets no
// answer (refused, reset, name not found, time-out) while no other attempt
// of any job got one since it began makes the service count as down: every
// job holds back its next attempt, one of them probes the service after
// growing delays, and all go on where they were once it answers. Only when
// it has not answered for the limit does the watch give up.
//
// Thread contract: every member may be called from any thread at once. The
// hooks run on the calling thread: `probe` without the watch's lock (it may
// take long; it must honour the calling thread's cancel token), `changed`
// and `gaveUp` with it held (they must be quick and not call the watch).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/cancel.h"
#include "gallery/monotonic_clock.h"

namespace lumbrin::exporter {

struct OutagePolicy {
  // How long a service that does not answer is waited for.
  std::chrono::milliseconds limit = std::chrono::minutes(2);
  // Delay before the first probe; each next one waits twice as long, up to
  // maxProbeDelay, and the last one comes at the limit.
  std::chrono::milliseconds firstProbeDelay = std::chrono::seconds(1);
  std::chrono::milliseconds maxProbeDelay = std::chrono::seconds(16);
};

// Delay before probe number `probe` (0-based) of an outage.
[[nodiscard]] std::chrono::milliseconds ProbeDelay(const OutagePolicy& policy, int probe);

class OutageWatch {
public:
  struct Hooks {
    // One request to the service; true when it answered at all.
    std::function<bool()> probe;
    // The service went down (since: when) or answers again (nullopt-like:
    // down false). May be empty.
    std::function<void(bool down, MonotonicClock::time_point since)> changed;
    // The limit has passed without an answer; called once. May be empty.
    std::function<void()> gaveUp;
  };
  enum class Wait {
    Answering,  // the service was not down: nothing was waited for
    Resumed,    // it was down and answers again
    GaveUp,     // it did not answer within the limit
    Cancelled,  // the cancel token ended the wait
  };

  // `clock` outlives the watch.
  OutageWatch(OutagePolicy policy, const MonotonicClock& clock, Hooks hooks);

  // Counts the answers: read before an attempt, handed to unanswered().
  [[nodiscard]] std::uint64_t answers() const;
  // An attempt got an answer (of any verdict): the service is up.
  void answered();
  // An attempt that began when answers() was `answersBefore` got no answer;
  // the service is down unless another attempt got one meanwhile.
  void unanswered(std::uint64_t answersBefore);
  // After an attempt got no answer although another one did meanwhile (that
  // answer may have come just before the service went away): asks the
  // service once, or takes the answer of a probe another job is making.
  // True when the service is down (then waitOut() waits), false when it
  // answered: the attempt's trouble is its own.
  [[nodiscard]] bool confirmDown(CancelToken* cancel);
  // While the service is down, blocks until it answers again, the limit
  // passes or `cancel` (may be null) is cancelled; at once otherwise.
  [[nodiscard]] Wait waitOut(CancelToken* cancel);

  [[nodiscard]] bool down() const;
  [[nodiscard]] bool gaveUp() const;
  // Probes made so far, over every outage.
  [[nodiscard]] int probes() const;

private:
  void setDown(bool down);  // with mutex_ held
  // Asks the service once, the lock released meanwhile (`lock` holds
  // mutex_); others see probing_ and wait for its result.
  bool probeOnce(std::unique_lock<std::mutex>& lock);

  const OutagePolicy policy_;
  const MonotonicClock& clock_;
  const Hooks hooks_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t answers_ = 0;
  bool down_ = false;
  bool gaveUp_ = false;
  bool probing_ = false;
  int probes_ = 0;
  int outageProbes_ = 0;  // of the outage in progress
  MonotonicClock::time_point since_{};
  MonotonicClock::time_point nextProbe_{};
};

}  // namespace lumbrin::exporter
