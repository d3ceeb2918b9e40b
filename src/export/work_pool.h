#pragma once
// The exporter's threads: a bounded pool over an index range, and one that
// downloads while it lists.
//
// Thread contract: RunParallel and ListingPool::run are called from one
// thread; the work runs on the pool's threads.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/cancel.h"

namespace lumbrin::exporter {

// Runs `work(i)` for i in [0, count) on up to `jobs` threads, each with the
// stop token as its current token (so requests in flight are aborted). Once
// `halt` is cancelled no further item is taken; those in flight end
// normally (halt is not their token).
template <class Work>
void RunParallel(std::size_t count, int jobs, CancelToken& stop, const CancelToken& halt, Work work) {
  std::atomic<std::size_t> next{0};
  const auto loop = [&] {
    ScopedCancelToken scoped(&stop);
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count || stop.cancelled() || halt.cancelled()) return;
      work(i);
    }
  };
  const std::size_t threads = std::min<std::size_t>(count, static_cast<std::size_t>(jobs < 1 ? 1 : jobs));
  std::vector<std::thread> pool;
  pool.reserve(threads);
  try {
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(loop);
  } catch (const std::system_error&) {
    // Fewer threads than asked for still get through the list.
  }
  if (pool.empty()) loop();
  for (std::thread& thread : pool) thread.join();
}

// Runs the listing of `listings` items and the work they release on up to
// `jobs` threads, from one pool so neither waits for the other. A listing is
// taken first while fewer than `listingCap` run and fewer than `maxQueued`
// items wait, so the total is known early without holding back the first
// downloads, and a large account is never held in memory whole; an idle
// thread lists regardless.
// The pool ends when every listing has ended and the released work is done,
// or at stop or halt (as RunParallel: nothing further is taken).
//
// Thread contract: run() from one thread; release() from the listing work
// (any pool thread); `list` and `fetch` must not throw.
template <class Item>
class ListingPool {
public:
  ListingPool(std::size_t listings, int jobs, int listingCap, std::size_t maxQueued)
      : listings_(listings),
        jobs_(jobs < 1 ? 1 : jobs),
        cap_(listingCap < 1 ? 1 : listingCap),
        maxQueued_(maxQueued) {}

  // Queues `item` for `fetch`; called by `list` before it returns, so the
  // pool never sees every listing ended with its work still to come.
  void release(Item item) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(item));
    }
    wake_.notify_one();
  }

  template <class List, class Fetch>
  void run(CancelToken& stop, CancelToken& halt, List list, Fetch fetch) {
    // Idle threads wait for work without a time-out: stop and halt wake
    // them. The wakers take our lock, so they are added outside it.
    const auto wakeAll = [this] {
      std::lock_guard lock(mutex_);
      wake_.notify_all();
    };
    const std::uint64_t stopWaker = stop.addWaker(wakeAll);
    const std::uint64_t haltWaker = halt.addWaker(wakeAll);
    const auto loop = [&] {
      ScopedCancelToken scoped(&stop);
      for (;;) {
        std::size_t listing = 0;
        Item item{};
        const Taken taken = take(stop, halt, listing, item);
        if (taken == Taken::None) return;
        if (taken == Taken::Listing) {
          list(listing);
          {
            std::lock_guard lock(mutex_);
            --listingsRunning_;
          }
          wake_.notify_all();  // the last listing's end may end the pool
        } else {
          fetch(item);
        }
      }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(jobs_));
    try {
      for (int t = 0; t < jobs_; ++t) pool.emplace_back(loop);
    } catch (const std::system_error&) {
      // Fewer threads than asked for still get through the work.
    }
    if (pool.empty()) loop();
    for (std::thread& thread : pool) thread.join();
    stop.removeWaker(stopWaker);
    halt.removeWaker(haltWaker);
  }

private:
  enum class Taken { None, Listing, Work };

  Taken take(const CancelToken& stop, const CancelToken& halt, std::size_t& listing, Item& item) {
    std::unique_lock lock(mutex_);
    for (;;) {
      // A token cancelled after this look runs its waker, which waits for
      // our lock: the wait below has begun by then and is woken.
      if (stop.cancelled() || halt.cancelled()) return Taken::None;
      const bool listingsLeft = nextListing_ < listings_;
      if (listingsLeft && (queue_.empty() || (listingsRunning_ < cap_ && queue_.size() < maxQueued_))) {
        ++listingsRunning_;
        listing = nextListing_++;
        return Taken::Listing;
      }
      if (!queue_.empty()) {
        item = std::move(queue_.front());
        queue_.pop_front();
        return Taken::Work;
      }
      if (!listingsLeft && listingsRunning_ == 0) return Taken::None;
      wake_.wait(lock);
    }
  }

  const std::size_t listings_;
  const int jobs_;
  const int cap_;
  const std::size_t maxQueued_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t nextListing_ = 0;
  int listingsRunning_ = 0;
  std::deque<Item> queue_;
};

}  // namespace lumbrin::exporter
