#pragma once
// Waits for state a test can observe but is not told about (what a fake
// service has recorded, how far another thread has got): checks `done` every
// millisecond until it holds or `bound` has passed. The bound only ends a
// test that would otherwise hang; it never decides a timing, so keep it
// generous. Not for the GUI thread of a Qt test (it does not dispatch
// events): use QTest::qWaitFor there.

#include <chrono>
#include <thread>

namespace lumbrin::test {

template <class Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace lumbrin::test
