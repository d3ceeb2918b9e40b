#pragma once
// Backoff between attempts of a transient failure, and the retry loop over
// the gallery core's judged outcomes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/cancel.h"
#include "base/random.h"
#include "export/outage_watch.h"
#include "export/throttle.h"
#include "gallery/monotonic_clock.h"
#include "gallery/service.h"
#include "gallery/session_watch.h"

namespace lumbrin::exporter {

struct RetryPolicy {
  int retries = 3;    // attempts after the first
  int baseMs = 500;   // delay before the first retry
  int capMs = 10000;  // no delay is longer
};

// Delay before retry number `retry` (1-based): base * 2^(retry-1), capped,
// then a random point of its upper half, so parallel workers that failed
// together do not come back together. `random` is any 64-bit draw.
[[nodiscard]] std::chrono::milliseconds BackoffDelay(const RetryPolicy& policy, int retry,
                                                     std::uint64_t random);

// Waits `delay` on `clock` or until `token` is cancelled; false when
// cancelled.
bool WaitOrCancel(std::chrono::milliseconds delay, CancelToken& token,
                  const MonotonicClock& clock = SteadyMonotonicClock());

// Throttled answers may be waited out this often per attempt before the
// picture fails; they do not use up the retries.
inline constexpr int kMaxThrottledRetries = 30;
// Outages may be waited out this often per attempt loop before unanswered
// attempts spend retries again: a request of one picture that never gets
// an answer while the service answers probes must still fail in the end.
inline constexpr int kMaxOutageWaits = 10;

// Told of the waits a retry loop decides on, for a log; from the retrying
// thread. `reason` comes from the gallery core (short, never the cookie,
// may quote the service): whoever shows it escapes it.
class RetryObserver {
public:
  virtual ~RetryObserver() = default;
  // The service asked to slow down: every job pauses for `pause`.
  virtual void throttleWait(std::chrono::milliseconds /*pause*/, const std::string& /*reason*/) {}
  // Retry number `retry` of `retries` follows after `delay`.
  virtual void retrying(int /*retry*/, int /*retries*/, std::chrono::milliseconds /*delay*/,
                        const std::string& /*reason*/) {}
};

// What else shapes a retry loop.
struct RetryStops {
  // Answers that may mean an expired session are checked against it; when
  // it has expired the outcome becomes SessionRejected "the session has
  // expired" and no retry follows. May be null.
  SessionWatch* session = nullptr;
  // Set when the run stops taking work (the session expired, the service
  // is unreachable): no further retry. May be null.
  const CancelToken* halt = nullptr;
  // Told of throttled answers (it pauses every job) and of answers. May be
  // null.
  Throttle* throttle = nullptr;
  // Told whether each attempt got an answer at all; holds every attempt
  // back while the whole service does not answer, and attempts that found
  // it down spend no retry. May be null.
  OutageWatch* outage = nullptr;
  // What the delays between retries are waited on; null: the steady clock.
  const MonotonicClock* clock = nullptr;
  // Told of each wait decided on. May be null.
  RetryObserver* observer = nullptr;
};

// Runs `attempt` until its outcome (anything with a `judged` member, default
// constructible) is not transient, retries are used up, `stops` end it, or
// the stop token ends the wait in between. An outage that is given up ends
// it as Cancelled: the work was not tried, it is left for a later run.
template <class Attempt>
auto WithRetries(const RetryPolicy& policy, CancelToken& stop, Attempt attempt,
                 const RetryStops& stops = {}) {
  int throttledRetries = 0;
  int outageWaits = 0;
  for (int retry = 0;;) {
    if (stops.outage != nullptr) {
      const OutageWatch::Wait wait = stops.outage->waitOut(&stop);
      if (wait == OutageWatch::Wait::GaveUp || wait == OutageWatch::Wait::Cancelled) {
        decltype(attempt()) none{};
        none.judged = {Verdict::Cancelled,
                       wait == OutageWatch::Wait::GaveUp ? "the service cannot be reached" : "cancelled"};
        return none;
      }
    }
    const std::uint64_t answersBefore = stops.outage != nullptr ? stops.outage->answers() : 0;
    auto result = attempt();
    if (stops.outage != nullptr) {
      if (result.judged.unanswered)
        stops.outage->unanswered(answersBefore);
      else if (result.judged.verdict != Verdict::Cancelled)
        stops.outage->answered();
    }
    if (!result.judged.ok() && stops.session != nullptr && stops.session->ended(result.judged)) {
      result.judged = {Verdict::SessionRejected, "the session has expired"};
      return result;
    }
    const Judged& judged = result.judged;
    if (stops.throttle != nullptr && !judged.throttled && !judged.unanswered &&
        judged.verdict != Verdict::Cancelled) {
      stops.throttle->answered();
    }
    if (judged.verdict != Verdict::Transient) return result;
    if (stops.halt != nullptr && stops.halt->cancelled()) return result;
    // The whole service is down: waited out before the next attempt. An
    // answer cut off may be the first sign of it.
    if ((judged.unanswered || judged.cutOff) && stops.outage != nullptr && outageWaits < kMaxOutageWaits &&
        (stops.outage->down() || stops.outage->confirmDown(&stop))) {
      ++outageWaits;
      continue;
    }
    if (judged.throttled && stops.throttle != nullptr && throttledRetries < kMaxThrottledRetries) {
      // The pause holds every job back; the next attempt waits for its end.
      ++throttledRetries;
      const auto pause = judged.retryAfterSeconds >= 0
                             ? std::chrono::milliseconds(std::chrono::seconds(judged.retryAfterSeconds))
                             // No Retry-After: a short pause, as the halved number of
                             // pictures in flight does the slowing down.
                             : BackoffDelay(policy, std::min(throttledRetries, 2), ThreadRandom());
      if (stops.throttle->throttled(pause) && stops.observer != nullptr) {
        stops.observer->throttleWait(pause, judged.reason);
      }
      if (stop.cancelled()) {
        result.judged = {Verdict::Cancelled, "cancelled"};
        return result;
      }
      continue;
    }
    if (retry >= policy.retries) return result;
    ++retry;
    const std::chrono::milliseconds delay = BackoffDelay(policy, retry, ThreadRandom());
    if (stops.observer != nullptr) stops.observer->retrying(retry, policy.retries, delay, judged.reason);
    if (!WaitOrCancel(delay, stop, stops.clock != nullptr ? *stops.clock : SteadyMonotonicClock())) {
      result.judged = {Verdict::Cancelled, "cancelled"};
      return result;
    }
  }
}

}  // namespace lumbrin::exporter
