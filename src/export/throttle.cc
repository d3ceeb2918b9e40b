#include "export/throttle.h"

#include <algorithm>

namespace lumbrin::exporter {
namespace {

std::chrono::nanoseconds Spacing(double maxRate) {
  if (maxRate <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / maxRate));
}

}  // namespace

Throttle::Throttle(int jobs, double maxRate, const MonotonicClock& clock)
    : clock_(clock), jobs_(std::max(1, jobs)), spacing_(Spacing(maxRate)), limit_(std::max(1, jobs)) {}

template <class Ready, class Take>
bool Throttle::waitFor(CancelToken* cancel, Ready ready, Take take) {
  // The waker is registered outside our lock: cancel() runs it under the
  // token's lock, and it takes ours.
  std::uint64_t waker = 0;
  if (cancel != nullptr) {
    waker = cancel->addWaker([this] {
      std::lock_guard guard(mutex_);
      wake_.notify_all();
    });
  }
  bool ok = true;
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (cancel != nullptr && cancel->cancelled()) {
        ok = false;
        break;
      }
      const auto until = ready();
      if (until <= clock_.now()) break;
      clock_.waitUntil(wake_, lock, until);
    }
    if (ok) take();
  }
  if (cancel != nullptr) cancel->removeWaker(waker);
  return ok;
}

bool Throttle::admitRequest(CancelToken* cancel) {
  return waitFor(
      cancel, [this] { return std::max(pausedUntil_, nextSlot_); },
      [this] {
        if (spacing_.count() > 0) nextSlot_ = std::max(nextSlot_, clock_.now()) + spacing_;
      });
}

bool Throttle::throttled(std::chrono::milliseconds pause) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  // Jobs throttled together ask for about the same pause: only a pause that
  // ends clearly later than the running one counts as new.
  const bool longer = now + pause > pausedUntil_ + std::chrono::milliseconds(100);
  pausedUntil_ = std::max(pausedUntil_, now + pause);
  successes_ = 0;
  if (now - lastHalving_ >= std::max<MonotonicClock::duration>(pause, std::chrono::seconds(1))) {
    limit_ = std::max(1, limit_ / 2);
    lastHalving_ = now;
  }
  wake_.notify_all();
  return longer;
}

void Throttle::answered() {
  std::lock_guard lock(mutex_);
  if (limit_ >= jobs_) return;
  if (++successes_ >= limit_) {
    successes_ = 0;
    ++limit_;
    wake_.notify_all();
  }
}

bool Throttle::acquireSlot(CancelToken* cancel) {
  return waitFor(
      cancel,
      [this] {
        // Ready now when a slot is free; otherwise until a release wakes us.
        return inFlight_ < limit_ ? MonotonicClock::time_point{} : clock_.now() + std::chrono::hours(1);
      },
      [this] { ++inFlight_; });
}

void Throttle::releaseSlot() {
  std::lock_guard lock(mutex_);
  --inFlight_;
  wake_.notify_all();
}

int Throttle::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

}  // namespace lumbrin::exporter
