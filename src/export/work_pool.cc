/*
 * A small pool that runs submitted jobs from one shared deque. submit waits while the deque holds
 * capacity jobs; submitFirst jumps the queue without waiting for space. finish closes the pool,
 * lets the workers drain what is queued, then joins them. When no thread could be started, jobs
 * run at once on the caller's thread.
 */
#include "export/work_pool.h"

namespace lumbrin::exporter {

Committer::Committer(int threads, std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {
  for (int i = 0; i < threads; ++i) {
    try {
      // A failed thread start stops creating more; whatever threads already started carry the
      // work.
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

void Committer::submit(std::function<void()> job) {
  if (threads_.empty()) {
    job();
    return;
  }
  std::unique_lock lock(mutex_);
  space_.wait(lock, [this] { return jobs_.size() < capacity_; });
  jobs_.push_back(std::move(job));
  work_.notify_one();
}

void Committer::submitFirst(std::function<void()> job) {
  if (threads_.empty()) {
    job();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Space is not waited for here, so the queue can grow past capacity.
    jobs_.push_front(std::move(job));
  }
  work_.notify_one();
}

void Committer::finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void Committer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
    // This returns only once closing_ is set and the queue is empty, so jobs queued before finish
    // still run.
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    space_.notify_one();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace lumbrin::exporter
