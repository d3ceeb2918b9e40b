#pragma once
// The engines JsonObject works in. Internal to lumbrin_data.

#include <memory>

#include "base/text.h"
#include "data/script_engine.h"

namespace lumbrin {

// A fresh engine with the support script run and `rootName` set to {}, made
// with the current default limits; null when none could be made.
//
// Making one costs about a third of a millisecond, which every parse of a
// service answer used to spend on its request's thread between one answer
// and the next request. A helper thread (started on first use, never ended)
// keeps a few made ahead for the root name "da"; each is handed out once,
// before anything else has run in it, so every parse still starts in an
// engine nothing has touched. Taking a handed-out engine down is left to the
// same thread when its last owner lets go. Any thread.
[[nodiscard]] std::shared_ptr<ScriptEngine> NewJsonEngine(const LocalText& rootName);

// How many engines are made ahead and waiting (at most kJsonEnginesAhead).
inline constexpr std::size_t kJsonEnginesAhead = 4;
[[nodiscard]] std::size_t JsonEnginesReady();

}  // namespace lumbrin
