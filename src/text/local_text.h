#pragma once
// Searching, splitting and trimming local text (GB18030) by whole characters.
//
// Every search matches exactly and never starts on the trail byte of a
// double-byte character, so no delimiter is found inside a character.
// Blanks are the space (0x20) and the full-width space (0xA1 0xA1).
// All routines are pure and callable from any thread at once.

#include <cstddef>
#include <vector>

#include "base/text.h"

namespace lumbrin {

// Length in bytes of the local character starting at `pos` (1, 2 or 4),
// never reaching past the end of `text`; 0 at or past the end.
[[nodiscard]] std::size_t LocalCharLength(LocalView text, std::size_t pos) noexcept;

// Finds `needle` in `text` at or after `from`, only at character starts.
// Returns npos when absent. An empty needle matches at `from` (if in range).
[[nodiscard]] std::size_t FindLocal(LocalView text, LocalView needle, std::size_t from = 0) noexcept;
// As FindLocal, but `from` must already be a character start: one pass from
// there, so that a loop of searches stays linear in the text's length.
[[nodiscard]] std::size_t FindFromCharStart(LocalView text, LocalView needle, std::size_t from) noexcept;

// `text` without blanks at either end (inner blanks stay).
[[nodiscard]] LocalText TrimBlanks(LocalView text);
// The pieces between separators: empty pieces before the first and between
// two adjacent separators are kept, none after a final one; "" gives none.
[[nodiscard]] std::vector<LocalText> SplitLocal(LocalView text, LocalView separator);

// Where `needle` (ASCII) first stands in `text` at or after `from`, ASCII
// letter case ignored, only at character starts; npos when nowhere. An empty
// needle is found at `from`.
[[nodiscard]] std::size_t FindIgnoringAsciiCase(LocalView text, LocalView needle, std::size_t from = 0);
// `text` without any occurrence of `needle` (as FindIgnoringAsciiCase finds
// them); an empty needle removes nothing.
[[nodiscard]] LocalText RemoveAllIgnoringAsciiCase(LocalView text, LocalView needle);

}  // namespace lumbrin
