#pragma once
// Backoff between attempts of a transient failure, and the retry loop over
// the gallery core's judged outcomes.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/cancel.h"
#include "gallery/service.h"
#include "gallery/session_watch.h"

namespace lumbrin::cli {

struct RetryPolicy {
  int retries = 3;       // attempts after the first
  int baseMs = 500;      // delay before the first retry
  int capMs = 10000;     // no delay is longer
};

// Delay before retry number `retry` (1-based): base * 2^(retry-1), capped,
// then a random point of its upper half, so parallel workers that failed
// together do not come back together. `random` is any 64-bit draw.
[[nodiscard]] std::chrono::milliseconds BackoffDelay(const RetryPolicy& policy, int retry, std::uint64_t random);

// Waits `delay` or until `token` is cancelled; false when cancelled.
bool WaitOrCancel(std::chrono::milliseconds delay, CancelToken& token);

// A 64-bit draw from a per-thread generator, for BackoffDelay.
[[nodiscard]] std::uint64_t RandomDraw();

// What else ends a retry loop early.
struct RetryStops {
  // Answers that may mean an expired session are checked against it; when
  // it has expired the outcome becomes SessionRejected "the session has
  // expired" and no retry follows. May be null.
  SessionWatch* session = nullptr;
  // Set when the run stops taking work (the session expired, the service
  // is unreachable): no further retry. May be null.
  const std::atomic<bool>* halt = nullptr;
};

// Runs `attempt` until its outcome (anything with a `judged` member) is not
// transient, retries are used up, `stops` end it, or the stop token ends
// the wait in between.
template <class Attempt>
auto WithRetries(const RetryPolicy& policy, CancelToken& stop, Attempt attempt, const RetryStops& stops = {}) {
  for (int retry = 0;; ++retry) {
    auto result = attempt();
    if (stops.session != nullptr && stops.session->ended(result.judged)) {
      result.judged = {Verdict::SessionRejected, "the session has expired"};
      return result;
    }
    if (result.judged.verdict != Verdict::Transient || retry >= policy.retries) return result;
    if (stops.halt != nullptr && stops.halt->load()) return result;
    if (!WaitOrCancel(BackoffDelay(policy, retry + 1, RandomDraw()), stop)) {
      result.judged = {Verdict::Cancelled, "cancelled"};
      return result;
    }
  }
}

}  // namespace lumbrin::cli
