#pragma once
// The exporter's threads: a bounded pool over an index range, and the
// committer that fsyncs and renames finished downloads off the workers.
//
// Thread contract: RunParallel and the Committer's owner are called from one
// thread; the work and the jobs run on the pool's threads.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/cancel.h"

namespace lumbrin::cli {

// Runs `work(i)` for i in [0, count) on up to `jobs` threads, each with the
// stop token as its current token (so requests in flight are aborted). Once
// `halt` is set no further item is taken; those in flight end normally.
template <class Work>
void RunParallel(std::size_t count, int jobs, CancelToken& stop, const std::atomic<bool>& halt, Work work) {
  std::atomic<std::size_t> next{0};
  const auto loop = [&] {
    ScopedCancelToken scoped(&stop);
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count || stop.cancelled() || halt.load()) return;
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

// Runs jobs on a few threads, in order of submission; submit() blocks while
// `capacity` jobs wait, so finished downloads cannot pile up open files.
// finish() runs what is queued and joins; jobs must not throw.
class Committer {
public:
  Committer(int threads, std::size_t capacity);
  ~Committer() { finish(); }
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  void submit(std::function<void()> job);
  void finish();

private:
  void run();

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable space_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace lumbrin::cli
