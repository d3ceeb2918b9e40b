#pragma once
// A monotonic clock that moves only when the test says: waits on it return
// when advance() reaches their time (or when their condition variable is
// notified), so policies that wait are tested without sleeping.
//
// Thread contract: any thread may read, wait and advance at once.
// advance() must not be called while holding a mutex a waiter waits with.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "gallery/monotonic_clock.h"
#include "support/wait_until.h"

namespace lumbrin::test {

class ManualClock final : public MonotonicClock {
public:
  // Starts far from the epoch, so "never" (a zero time point) lies well behind.
  ManualClock() : now_(std::chrono::hours(24 * 365)) {}

  [[nodiscard]] time_point now() const override {
    std::lock_guard guard(mutex_);
    return now_;
  }

  void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                 time_point until) const override {
    Waiter self{&wake, lock.mutex(), until};
    {
      std::lock_guard guard(mutex_);
      if (now_ >= until) return;
      waiters_.push_back(&self);
    }
    // Registered with the waiter's mutex held: advance() takes that mutex
    // before notifying, so it cannot notify before the wait has begun.
    wake.wait(lock);
    // advance() may be notifying through `self` with our mutex: let it go
    // before `self` goes away.
    lock.unlock();
    {
      std::unique_lock guard(mutex_);
      notified_.wait(guard, [&self] { return !self.notifying; });
      std::erase(waiters_, &self);
    }
    lock.lock();
  }

  // Moves the clock on and wakes every wait whose time has come.
  void advance(duration by) {
    std::vector<Waiter*> due;
    {
      std::lock_guard guard(mutex_);
      now_ += by;
      for (Waiter* waiter : waiters_) {
        if (waiter->until <= now_ && !waiter->notifying) {
          waiter->notifying = true;
          due.push_back(waiter);
        }
      }
    }
    for (Waiter* waiter : due) {
      std::lock_guard guard(*waiter->mutex);
      waiter->wake->notify_all();
    }
    {
      std::lock_guard guard(mutex_);
      for (Waiter* waiter : due) waiter->notifying = false;
    }
    notified_.notify_all();
  }

  // Waits in progress on this clock.
  [[nodiscard]] std::size_t waiting() const {
    std::lock_guard guard(mutex_);
    return waiters_.size();
  }
  // Until a wait for exactly `until` is in progress (bounded as below).
  [[nodiscard]] bool awaitWaitFor(time_point until) const {
    return WaitUntil([&] {
      std::lock_guard guard(mutex_);
      return std::any_of(waiters_.begin(), waiters_.end(),
                         [&](const Waiter* w) { return w->until == until; });
    });
  }
  // Until at least `count` waits are in progress (bounded by real time, so
  // a fault fails the test rather than hanging it).
  [[nodiscard]] bool awaitWaiting(std::size_t count) const {
    return WaitUntil([&] { return waiting() >= count; });
  }

private:
  struct Waiter {
    std::condition_variable* wake;
    std::mutex* mutex;
    time_point until;
    bool notifying = false;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable notified_;
  time_point now_;
  mutable std::vector<Waiter*> waiters_;
};

}  // namespace lumbrin::test
