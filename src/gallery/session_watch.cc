/*
 * Asks the timeline at most once per interval and one thread at a time: the first caller sets
 * checking_, drops the lock for AskTimeline, then records the result and wakes the waiters on
 * checked_. Once set, ended_ is never cleared.
 */
#include "gallery/session_watch.h"

namespace lumbrin {

SessionWatch::SessionWatch(RunContext& context, std::chrono::milliseconds interval,
                           const MonotonicClock& clock)
    : context_(context), interval_(interval), clock_(clock) {}

bool SessionWatch::ended(const Judged& judged) {
  if (judged.verdict != Verdict::SessionRejected && !judged.suspect) return ended();
  std::unique_lock lock(mutex_);
  if (checking_) {
    checked_.wait(lock, [this] { return !checking_; });
    return ended_;
  }
  const auto now = clock_.now();
  // After the end, or within interval_ of the last check, no request is made; checks_ > 0 lets the
  // first check through.
  if (ended_ || (checks_ > 0 && now - lastCheck_ < interval_)) return ended_;
  checking_ = true;
  lock.unlock();
  // The request runs without the lock; a cancelled check tells nothing.
  const TimelineOutcome timeline = AskTimeline(context_);
  lock.lock();
  checking_ = false;
  ++checks_;
  lastCheck_ = clock_.now();
  if (timeline.judged.verdict == Verdict::SessionRejected) ended_ = true;
  checked_.notify_all();
  return ended_;
}

bool SessionWatch::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

int SessionWatch::checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

}  // namespace lumbrin
