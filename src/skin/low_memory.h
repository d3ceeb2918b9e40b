#pragma once
// Anonymous mappings that lie wholly below 4 GiB, where 32-bit image fields
// can address them. They are made readable and writable; Protect gives pages
// their final rights. Internal to the skin library.

#include <cstddef>
#include <cstdint>

namespace lumbrin::detail {

inline constexpr std::uint64_t kLowLimit = std::uint64_t{1} << 32;

// Maps `size` bytes (rounded up to pages) at exactly `preferred` when that is
// a free, page-aligned range below 4 GiB, else anywhere below 4 GiB. Never
// replaces an existing mapping. Returns 0 on failure.
[[nodiscard]] std::uintptr_t MapLow(std::size_t size, std::uintptr_t preferred) noexcept;

// Maps at exactly `address` or fails (0); never replaces an existing mapping.
[[nodiscard]] std::uintptr_t MapLowAt(std::size_t size, std::uintptr_t address) noexcept;

void UnmapLow(std::uintptr_t address, std::size_t size) noexcept;

// Sets the rights of the whole pages from `address` (page-aligned) for
// `size` bytes: PROT_READ with PROT_WRITE or PROT_EXEC, never both (false
// then, and nothing changed). False when the system refuses.
[[nodiscard]] bool Protect(std::uintptr_t address, std::size_t size, int prot) noexcept;

[[nodiscard]] std::size_t PageSize() noexcept;

}  // namespace lumbrin::detail
