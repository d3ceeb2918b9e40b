/*
 * Maps anonymous read-write memory whose whole range lies below kLowLimit, trying the requested
 * address first, then the kernel's MAP_32BIT choice, then probes in 16 MiB steps. Sizes are
 * rounded up to whole pages throughout, so UnmapLow and Protect cover the same pages MapLow
 * mapped.
 */
#include "skin/low_memory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace lumbrin::detail {
namespace {

// Written first (headers, sections, relocations, thunks); executable only
// after Protect, never while writable.
constexpr int kProt = PROT_READ | PROT_WRITE;

std::size_t RoundToPages(std::size_t size) noexcept {
  const std::size_t page = PageSize();
  // With 4096-byte pages, 5000 rounds to 8192 and 4096 stays 4096.
  return (size + page - 1) / page * page;
}

bool FitsBelowLimit(std::uintptr_t address, std::size_t size) noexcept {
  // Size is checked first so the subtraction cannot wrap; 64 KiB at 0xFFFF0000 fits, one page
  // higher does not.
  return address != 0 && size <= kLowLimit && std::uint64_t{address} <= kLowLimit - size;
}

}  // namespace

std::size_t PageSize() noexcept {
  static const std::size_t page = [] {
    const long value = sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
  }();
  return page;
}

std::uintptr_t MapLowAt(std::size_t size, std::uintptr_t address) noexcept {
  if (size == 0) return 0;
  size = RoundToPages(size);
  if (address % PageSize() != 0 || !FitsBelowLimit(address, size)) return 0;
  void* p = mmap(reinterpret_cast<void*>(address), size, kProt,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return 0;
  // Kernels older than 4.17 read the flag as a mere hint.
  if (reinterpret_cast<std::uintptr_t>(p) != address) {
    // The kernel placed it elsewhere, so that mapping is dropped rather than returned.
    munmap(p, size);
    return 0;
  }
  return address;
}

std::uintptr_t MapLow(std::size_t size, std::uintptr_t preferred) noexcept {
  // Larger than 2 GiB is refused outright.
  if (size == 0 || size > kLowLimit / 2) return 0;
  size = RoundToPages(size);
  if (preferred != 0) {
    if (const std::uintptr_t at = MapLowAt(size, preferred)) return at;
  }
  // The kernel's own choice within the low 2 GiB.
  void* p = mmap(nullptr, size, kProt, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p != MAP_FAILED) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    // MAP_32BIT may place a mapping whose end passes the limit; that one is dropped.
    if (FitsBelowLimit(at, size)) return at;
    munmap(p, size);
  }
  // Low 2 GiB full (or the flag unsupported): probe the rest below 4 GiB.
  constexpr std::uintptr_t kStep = std::uintptr_t{16} << 20;
  // Hints run 16 MiB, 32 MiB and upward while the range still ends below 4 GiB: for 64 KiB that is
  // 255 tries.
  for (std::uintptr_t hint = kStep; FitsBelowLimit(hint, size); hint += kStep) {
    if (const std::uintptr_t at = MapLowAt(size, hint)) return at;
  }
  return 0;
}

bool Protect(std::uintptr_t address, std::size_t size, int prot) noexcept {
  // Write with execute is refused before anything changes.
  if ((prot & PROT_WRITE) != 0 && (prot & PROT_EXEC) != 0) return false;
  if (address % PageSize() != 0 || size == 0) return false;
  return mprotect(reinterpret_cast<void*>(address), RoundToPages(size), prot) == 0;
}

void UnmapLow(std::uintptr_t address, std::size_t size) noexcept {
  if (address != 0 && size != 0) munmap(reinterpret_cast<void*>(address), RoundToPages(size));
}

}  // namespace lumbrin::detail
