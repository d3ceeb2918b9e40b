#pragma once
// The hidden prompt of lumbrin-export: one line typed or pasted at the
// terminal on standard input, with the echo off. The terminal is put back
// as it was however the prompt ends.

#include <ostream>

#include "base/cancel.h"
#include "cookies/cookie_input.h"

namespace lumbrin::cli {

// Asks on `err`; ends as interrupted when `stop` (may be null) is cancelled.
[[nodiscard]] cookies::PromptRead ReadHiddenLine(std::ostream& err, const CancelToken* stop);

// Puts the terminal's settings back as they were before a prompt that is
// still open turned the echo off; nothing otherwise. For a process about to
// end at once (a second Ctrl-C); callable from any thread.
void RestoreTerminal();

}  // namespace lumbrin::cli
