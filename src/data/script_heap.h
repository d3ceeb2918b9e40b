#pragma once
// The script engine's heap record and its allocator, shared by the engine,
// the allocator (script_heap.cc) and the hooks the patched Duktape calls
// (script_hooks.cc). Internal to lumbrin_data.
//
// Thread contract: a heap belongs to one engine and is used by the thread
// running that engine; only the stock of spare chunks is process-wide (and
// locked).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/script_engine.h"
#include "duktape.h"

namespace lumbrin {

// Small blocks come from free lists of the heap's own, one per size class,
// carved from chunks that go back to the system only with the heap. Duktape
// makes and drops tens of thousands of small blocks for one answer, mostly
// all at once (a parse, a heap taken down), which is where malloc is slow.
struct BlockPool {
  static constexpr std::size_t kGrain = 16;
  static constexpr std::size_t kLargest = 512;  // largest pooled request
  static constexpr std::size_t kClasses = kLargest / kGrain;
  static constexpr std::size_t kChunkBytes = std::size_t{64} << 10;

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();

  // A chunk from the process-wide stock of chunks that heaps taken down have
  // left, or a new one; null when none can be had.
  static void* TakeChunk();

  void* free[kClasses] = {};  // each free block holds the next one's address
  std::vector<void*> chunks;
  unsigned char* rest = nullptr;  // the unused end of the newest chunk
  std::size_t restBytes = 0;
};

struct ScriptEngine::Heap {
  // Destroyed by ~ScriptEngine (it needs the rest of this record alive),
  // before the pool the heap's blocks live in.
  duk_context* ctx = nullptr;
  std::chrono::steady_clock::time_point deadline{};
  bool timedOut = false;           // the time-out hook fired since the last start
  bool allocationRefused = false;  // the allocator refused since the last start
  // Set by either: the evaluation is being ended. The allocator then grants a
  // small reserve beyond the cap, so that unwinding (error objects) does not
  // fail allocation after allocation, each with its emergency collections.
  bool aborting = false;
  // Set while the evaluation itself runs, not while its error is described
  // or the heap is taken down: only then may a native step end it.
  bool evaluating = false;
  std::uint32_t nativeSteps = 0;
  // Bytes held from the system: large blocks as requested, and the pool's
  // chunks whole (a pooled block freed stays counted, as it stays held).
  std::size_t used = 0;
  std::size_t cap = 0;
  BlockPool pool;
};

// The allocation functions handed to duk_create_heap; `udata` is the
// ScriptEngine::Heap. Allocations beyond the heap's cap are refused, which
// also ends the running evaluation at its next instruction.
void* HeapAlloc(void* udata, duk_size_t size);
void* HeapRealloc(void* udata, void* ptr, duk_size_t size);
void HeapFree(void* udata, void* ptr);
// Reached only when the engine is called outside a protected call, which
// the engine never does; Duktape requires that the handler does not return.
[[noreturn]] void HeapFatal(void* udata, const char* message);

}  // namespace lumbrin
