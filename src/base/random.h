#pragma once
// A 64-bit draw from a generator of the calling thread, for spreading things
// apart (retry delays, temporary names); not for secrets.

#include <chrono>
#include <cstdint>
#include <random>

namespace lumbrin {

inline std::uint64_t ThreadRandom() {
  // Seeded once per thread, from the clock and, where there is one, the
  // system's entropy source (random_device may throw where there is none).
  thread_local std::mt19937_64 engine([] {
    std::uint64_t seed =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
      std::random_device device;
      seed ^= (std::uint64_t{device()} << 32) ^ device();
    } catch (...) {
    }
    return seed;
  }());
  return engine();
}

}  // namespace lumbrin
