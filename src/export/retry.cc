/*
 * Waits between retries: the delay doubles from the base up to the cap, then lands at a random
 * point of its upper half.
 */
#include "export/retry.h"

#include <algorithm>

namespace lumbrin::exporter {

std::chrono::milliseconds BackoffDelay(const RetryPolicy& policy, int retry, std::uint64_t random) {
  const std::int64_t cap = std::max(0, policy.capMs);
  std::int64_t delay = std::max(0, policy.baseMs);
  for (int i = 1; i < retry && delay < cap; ++i) delay *= 2;
  delay = std::min(delay, cap);
  // With base 500 and retry 3 the loop gives 2000; half is 1000 and spread 1000, so the delay
  // falls in 1000..2000 ms.
  const std::int64_t half = delay / 2;
  const std::int64_t spread = delay - half;
  return std::chrono::milliseconds(
      half + (spread > 0 ? static_cast<std::int64_t>(random % static_cast<std::uint64_t>(spread + 1)) : 0));
}

bool WaitOrCancel(std::chrono::milliseconds delay, CancelToken& token, const MonotonicClock& clock) {
  return SleepUntil(clock, clock.now() + delay, &token);
}

}  // namespace lumbrin::exporter
