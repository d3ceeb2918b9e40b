#pragma once
// Backoff between attempts of a transient failure, and the retry loop over
// the gallery core's judged outcomes.

#include <chrono>
#include <cstdint>

#include "base/cancel.h"
#include "gallery/service.h"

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

// Runs `attempt` until its outcome (anything with a `judged` member) is not
// transient, retries are used up or the stop token ends the wait in between.
template <class Attempt>
auto WithRetries(const RetryPolicy& policy, CancelToken& stop, Attempt attempt) {
  for (int retry = 0;; ++retry) {
    auto result = attempt();
    if (result.judged.verdict != Verdict::Transient || retry >= policy.retries) return result;
    if (!WaitOrCancel(BackoffDelay(policy, retry + 1, RandomDraw()), stop)) {
      result.judged = {Verdict::Cancelled, "cancelled"};
      return result;
    }
  }
}

}  // namespace lumbrin::cli
