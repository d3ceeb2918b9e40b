/*
 * Tracks whether a service answers at all and lets many jobs wait out an outage together, all
 * state under one mutex. Each attempt reads answers() first and reports back; a failure marks the
 * service down only if no answer came in between. While it is down, waitOut lets one caller at a
 * time probe with the lock released, marked by probing_, while the others sleep on wake_. Probes
 * are spaced by ProbeDelay and capped at since_ plus the limit; past it gaveUp_ is set and never
 * cleared. setDown alone changes down_, calls the changed hook and wakes waiters.
 */
#include "export/outage_watch.h"

#include <algorithm>
#include <utility>

namespace lumbrin::exporter {

std::chrono::milliseconds ProbeDelay(const OutagePolicy& policy, int probe) {
  const auto cap = std::max(policy.maxProbeDelay, std::chrono::milliseconds(0));
  auto delay = std::max(policy.firstProbeDelay, std::chrono::milliseconds(0));
  // With 1 s first and 16 s max: probe 0 waits 1 s, probe 2 waits 4 s, probe 4 and every later one
  // 16 s; the loop stops at the cap, so large counts cannot overflow.
  for (int i = 0; i < probe && delay < cap; ++i) delay *= 2;
  return std::min(delay, cap);
}

OutageWatch::OutageWatch(OutagePolicy policy, const MonotonicClock& clock, Hooks hooks)
    : policy_(policy), clock_(clock), hooks_(std::move(hooks)) {}

void OutageWatch::setDown(bool down) {
  if (down_ == down) return;
  down_ = down;
  if (down) {
    since_ = clock_.now();
    outageProbes_ = 0;
    // Starts a new outage: the first probe comes after the first delay, or at the limit should
    // that be sooner.
    nextProbe_ = std::min(since_ + ProbeDelay(policy_, 0), since_ + policy_.limit);
  }
  if (hooks_.changed) hooks_.changed(down, since_);
  wake_.notify_all();
}

std::uint64_t OutageWatch::answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

void OutageWatch::answered() {
  std::lock_guard lock(mutex_);
  ++answers_;
  // After the watch has given up, an answer is still counted but does not bring the service back
  // up.
  if (!gaveUp_) setDown(false);
}

void OutageWatch::unanswered(std::uint64_t answersBefore) {
  std::lock_guard lock(mutex_);
  if (answers_ == answersBefore) setDown(true);
}

bool OutageWatch::probeOnce(std::unique_lock<std::mutex>& lock) {
  probing_ = true;
  lock.unlock();
  const bool answered = hooks_.probe ? hooks_.probe() : false;
  lock.lock();
  probing_ = false;
  ++probes_;
  return answered;
}

bool OutageWatch::confirmDown(CancelToken* cancel) {
  std::unique_lock lock(mutex_);
  if (down_ || gaveUp_) return true;
  if (probing_) {
    // Another job asks right now: its answer counts for this attempt too.
    const int made = probes_;
    // Waits until the running probe ends; the one-second waits recheck the cancel token.
    while (probing_ && probes_ == made && !(cancel != nullptr && cancel->cancelled())) {
      clock_.waitUntil(wake_, lock, clock_.now() + std::chrono::seconds(1));
    }
    return down_;
  }
  const bool answered = probeOnce(lock);
  if (answered) {
    ++answers_;
  } else if (cancel == nullptr || !cancel->cancelled()) {
    setDown(true);
  }
  wake_.notify_all();
  return down_;
}

OutageWatch::Wait OutageWatch::waitOut(CancelToken* cancel) {
  {
    std::lock_guard lock(mutex_);
    if (!down_) return Wait::Answering;
  }
  // Added outside our lock: cancel() runs it under the token's lock.
  std::uint64_t waker = 0;
  if (cancel != nullptr) {
    waker = cancel->addWaker([this] {
      std::lock_guard guard(mutex_);
      wake_.notify_all();
    });
  }
  Wait result = Wait::Resumed;
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (cancel != nullptr && cancel->cancelled()) {
        result = Wait::Cancelled;
        break;
      }
      if (gaveUp_) {
        result = Wait::GaveUp;
        break;
      }
      if (!down_) break;
      if (probing_) {
        // Another job probes: its result wakes us.
        clock_.waitUntil(wake_, lock, clock_.now() + std::chrono::hours(1));
        continue;
      }
      if (clock_.now() < nextProbe_) {
        clock_.waitUntil(wake_, lock, nextProbe_);
        continue;
      }
      const bool answered = probeOnce(lock);
      ++outageProbes_;
      const auto now = clock_.now();
      // Another job's answered() may have set the service up while this probe ran.
      if (answered || !down_) {
        ++answers_;
        setDown(false);
      } else if (cancel != nullptr && cancel->cancelled()) {
        // The probe was aborted: it tells nothing; the next waiter probes.
      } else if (now - since_ >= policy_.limit) {
        gaveUp_ = true;
        if (hooks_.gaveUp) hooks_.gaveUp();
      } else {
        // Next probe after a doubled delay, never later than the limit, so the last probe falls
        // exactly at it.
        nextProbe_ = std::min(now + ProbeDelay(policy_, outageProbes_), since_ + policy_.limit);
      }
      wake_.notify_all();
    }
  }
  if (cancel != nullptr) cancel->removeWaker(waker);
  return result;
}

bool OutageWatch::down() const {
  std::lock_guard lock(mutex_);
  return down_;
}

bool OutageWatch::gaveUp() const {
  std::lock_guard lock(mutex_);
  return gaveUp_;
}

int OutageWatch::probes() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

}  // namespace lumbrin::exporter
