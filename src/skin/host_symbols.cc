/*
 * Keeps a registry of host routines by module name, matched regardless of ASCII case, and by
 * symbol name or ordinal; each is handed out as the address of a fixed trampoline in low memory,
 * never the routine itself. add and addOrdinal take the mutex, find or create the module and
 * entry, and bind either takes a fresh trampoline or retargets the one the entry already has. An
 * address given out earlier therefore stays valid and jumps to the newest routine. loadModule
 * returns a 1-based module index that findSymbol and findOrdinal take as their handle, with 0
 * meaning unknown.
 */
#include "skin/host_symbols.h"

#include <sys/mman.h>

#include <cstring>

#include "base/ascii.h"
#include "skin/low_memory.h"

namespace lumbrin {
namespace {

// A chunk is two halves of kChunkSize: trampolines of 8 bytes in the first,
// read-execute once written, and their 8-byte targets at the same offset in
// the second, read-write, so a target is retargeted with one atomic store
// and no page is writable and executable. Every trampoline is the same
// "jmp qword ptr [rip + kChunkSize - 6]; int3; int3".
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::size_t kTrampolineSize = 8;
// The rip-relative displacement counts from the end of the six-byte jump, so it lands exactly
// kChunkSize past the trampoline's start, where its target lies.
constexpr std::uint32_t kTargetDistance = kChunkSize - 6;
constexpr std::uint8_t kTrampolineCode[kTrampolineSize] = {0xFF,
                                                           0x25,
                                                           kTargetDistance & 0xFF,
                                                           (kTargetDistance >> 8) & 0xFF,
                                                           (kTargetDistance >> 16) & 0xFF,
                                                           (kTargetDistance >> 24) & 0xFF,
                                                           0xCC,
                                                           0xCC};
// 65536 / 8 = 8192 trampolines per chunk; with 16 chunks at most 131072 routines can be bound.
constexpr std::size_t kPerChunk = kChunkSize / kTrampolineSize;
constexpr std::size_t kMaxChunks = 16;

}  // namespace

HostSymbolTable::HostSymbolTable() = default;

HostSymbolTable::~HostSymbolTable() {
  // Each chunk is unmapped with both halves, code and targets.
  for (std::uint8_t* page : pages_) detail::UnmapLow(reinterpret_cast<std::uintptr_t>(page), 2 * kChunkSize);
}

HostSymbolTable& HostSymbolTable::process() {
  // Never destroyed: images bound to it may run until the very end.
  static auto* table = new HostSymbolTable;
  return *table;
}

// Caller holds mutex_. Modules are only ever appended, so a module's position, and with it the
// handle loadModule returns, never changes.
HostSymbolTable::Module& HostSymbolTable::moduleNamed(std::string_view name) {
  for (Module& m : modules_) {
    if (EqualsIgnoringAsciiCase(m.name, name)) return m;
  }
  modules_.push_back(Module{std::string(name), {}, {}});
  return modules_.back();
}

// Caller holds mutex_. A zero slot gets the next free trampoline; a set slot keeps its trampoline
// and only its target changes. Returns 0, leaving the slot 0, when all 16 chunks are used or a new
// chunk cannot be mapped or protected.
std::uintptr_t HostSymbolTable::bind(std::uintptr_t& slot, std::uintptr_t routine) {
  if (slot == 0) {
    if (pages_.empty() || used_ == kPerChunk) {
      if (pages_.size() == kMaxChunks) return 0;
      const std::uintptr_t chunk = detail::MapLow(2 * kChunkSize, 0);
      if (chunk == 0) return 0;
      // Every trampoline is written before the code half turns read-execute, since it can no
      // longer be written after; the target half stays read-write as mapped.
      for (std::size_t i = 0; i < kPerChunk; ++i) {
        std::memcpy(reinterpret_cast<void*>(chunk + i * kTrampolineSize), kTrampolineCode, kTrampolineSize);
      }
      if (!detail::Protect(chunk, kChunkSize, PROT_READ | PROT_EXEC)) {
        detail::UnmapLow(chunk, 2 * kChunkSize);
        return 0;
      }
      pages_.push_back(reinterpret_cast<std::uint8_t*>(chunk));
      used_ = 0;
    }
    std::uint8_t* code = pages_.back() + used_ * kTrampolineSize;
    // An aligned atomic store, so a thread jumping through the trampoline reads the whole new
    // target, never a torn one.
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(code + kChunkSize), std::uint64_t{routine},
                     __ATOMIC_RELEASE);
    ++used_;
    slot = reinterpret_cast<std::uintptr_t>(code);
    return slot;
  }
  __atomic_store_n(reinterpret_cast<std::uint64_t*>(slot + kChunkSize), std::uint64_t{routine},
                   __ATOMIC_RELEASE);
  return slot;
}

std::uintptr_t HostSymbolTable::add(std::string_view module, std::string_view symbol,
                                    std::uintptr_t routine) {
  // A zero routine is refused so that 0 keeps meaning failure to callers.
  if (routine == 0) return 0;
  std::lock_guard lock(mutex_);
  Module& m = moduleNamed(module);
  auto it = m.symbols.find(symbol);
  if (it == m.symbols.end()) it = m.symbols.emplace(std::string(symbol), 0).first;
  const std::uintptr_t at = bind(it->second, routine);
  // Only a freshly created entry can fail here, as bind never fails on a set slot; erasing it
  // keeps every entry holding a live trampoline.
  if (at == 0) m.symbols.erase(it);
  return at;
}

std::uintptr_t HostSymbolTable::addOrdinal(std::string_view module, std::uint16_t ordinal,
                                           std::uintptr_t routine) {
  if (routine == 0) return 0;
  std::lock_guard lock(mutex_);
  Module& m = moduleNamed(module);
  // try_emplace keeps an existing slot, so rebinding an ordinal reuses its trampoline.
  auto it = m.ordinals.try_emplace(ordinal, 0).first;
  const std::uintptr_t at = bind(it->second, routine);
  if (at == 0) m.ordinals.erase(it);
  return at;
}

std::uintptr_t HostSymbolTable::loadModule(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < modules_.size(); ++i) {
    // Index plus one, so that 0 is free to mean not found.
    if (EqualsIgnoringAsciiCase(modules_[i].name, name)) return i + 1;
  }
  return 0;
}

std::uintptr_t HostSymbolTable::findSymbol(std::uintptr_t module, std::string_view symbol) const {
  std::lock_guard lock(mutex_);
  if (module == 0 || module > modules_.size()) return 0;
  const auto& symbols = modules_[module - 1].symbols;
  const auto it = symbols.find(symbol);
  return it == symbols.end() ? 0 : it->second;
}

std::uintptr_t HostSymbolTable::findOrdinal(std::uintptr_t module, std::uint16_t ordinal) const {
  std::lock_guard lock(mutex_);
  if (module == 0 || module > modules_.size()) return 0;
  const auto& ordinals = modules_[module - 1].ordinals;
  const auto it = ordinals.find(ordinal);
  return it == ordinals.end() ? 0 : it->second;
}

}  // namespace lumbrin
