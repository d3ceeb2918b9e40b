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
// before anything else has run in it, so no parse sees what another left.
// When its last owner lets go, the same thread takes it down, or, when it
// was only ever given JSON texts, empties its root and stocks it again (see
// EngineStock in the source). Any thread.
[[nodiscard]] std::shared_ptr<ScriptEngine> NewJsonEngine(const LocalText& rootName);

// The character that stands for a backslash inside the engine (the globals
// str_Code, and str_reg matching it): texts set in plain mode carry it
// instead, and texts read out get their backslashes back.
inline constexpr char16_t kBackslashStandIn = 0x2400;

// How many engines are made ahead and waiting (at most kJsonEnginesAhead;
// the helper refills once half of them are taken).
inline constexpr std::size_t kJsonEnginesAhead = 4;
[[nodiscard]] std::size_t JsonEnginesReady();
// How many engines have been made so far, ahead or on demand.
[[nodiscard]] std::size_t JsonEnginesMade();

}  // namespace lumbrin
