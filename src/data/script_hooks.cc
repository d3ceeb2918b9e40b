// The hooks the patched Duktape calls while it runs (see duktape.patch):
// the interrupt's time-out check and the step check of its native loops.
#include "base/cancel.h"
#include "data/script_heap.h"

// Called by the interpreter every few thousand instructions with the heap's
// udata. Once it has said yes it keeps saying yes until the next evaluation
// starts, so a script that catches the time-out error is stopped again at its
// next instruction. Also ends the evaluation when the worker running it has
// been told to end.
extern "C" duk_bool_t lumbrin_duk_exec_timeout(void* udata) {
  auto* heap = static_cast<lumbrin::ScriptEngine::Heap*>(udata);
  if (heap == nullptr) return 0;
  if (heap->aborting) return 1;
  const lumbrin::CancelToken* token = lumbrin::CurrentCancelToken();
  if (std::chrono::steady_clock::now() >= heap->deadline || (token != nullptr && token->cancelled())) {
    heap->timedOut = true;
    heap->aborting = true;
    return 1;
  }
  return 0;
}

// Called by the engine inside its loops that run no bytecode (property
// reads, string search candidates, regular-expression steps); yes makes it
// throw the time-out error there. It says yes once, when it finds the
// deadline passed: from then on the interrupt above ends the evaluation at
// its next instruction, and saying yes again inside the unwinding would only
// turn the time-out error into a different one. The clock is read every 1 Ki
// steps, which costs next to nothing and still ends a step-heavy loop within
// microseconds of its deadline.
extern "C" duk_bool_t lumbrin_duk_native_step(void* udata) {
  auto* heap = static_cast<lumbrin::ScriptEngine::Heap*>(udata);
  if (heap == nullptr || !heap->evaluating || heap->aborting) return 0;
  if ((++heap->nativeSteps & 0x3FFu) != 0) return 0;
  const lumbrin::CancelToken* token = lumbrin::CurrentCancelToken();
  if (std::chrono::steady_clock::now() < heap->deadline && (token == nullptr || !token->cancelled()))
    return 0;
  heap->timedOut = true;
  heap->aborting = true;
  lumbrin_duk_interrupt_now(heap->ctx);
  return 1;
}
