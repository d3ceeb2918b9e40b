/*
 * Gives the real steady clock, one static instance for the whole process, and a cancellable wait
 * on any clock. SleepUntil registers a waker on the token, then waits in a loop. It re-checks both
 * the cancellation and the deadline after each wake, because waitUntil may return early.
 */
#include "gallery/monotonic_clock.h"

#include <memory>

namespace lumbrin {
namespace {

class SteadyClock final : public MonotonicClock {
public:
  [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }
  void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                 time_point until) const override {
    wake.wait_until(lock, until);
  }
};

}  // namespace

const MonotonicClock& SteadyMonotonicClock() {
  static const SteadyClock clock;
  return clock;
}

bool SleepUntil(const MonotonicClock& clock, MonotonicClock::time_point until, CancelToken* cancel) {
  // Shared with the waker: cancel() may run it while this call returns.
  struct Wait {
    std::mutex mutex;
    std::condition_variable wake;
  };
  // Shared with the waker lambda, so the mutex and condition variable outlive this call if
  // cancel() runs the waker late.
  auto wait = std::make_shared<Wait>();
  std::uint64_t waker = 0;
  if (cancel != nullptr) {
    waker = cancel->addWaker([wait] {
      // The lock makes the notify wait until the sleeper is inside wait_until, so a cancel cannot
      // fall between its check and its wait.
      std::lock_guard lock(wait->mutex);
      wait->wake.notify_all();
    });
  }
  {
    std::unique_lock lock(wait->mutex);
    while (!(cancel != nullptr && cancel->cancelled()) && clock.now() < until) {
      clock.waitUntil(wait->wake, lock, until);
    }
  }
  if (cancel != nullptr) cancel->removeWaker(waker);
  // Read again here, so a cancel that comes just as the deadline passes still gives false.
  return !(cancel != nullptr && cancel->cancelled());
}

}  // namespace lumbrin
