#pragma once
// How the fields of the service's day pages, storage answers and link
// answers are read. The script engine reads them as the window always has;
// the fast reader parses plain JSON natively (RapidJSON, numbers kept as
// their text) and hands the text of the same
// fields, and gives up (std::nullopt) on anything where the two could differ
// (not strict JSON, duplicate members, a field of another kind than asked,
// escapes the engine keeps stand-ins for, numbers it would print otherwise),
// so its caller then asks the engine: both readers always agree.
//
// Callable from any thread; nothing is shared.

#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

namespace lumbrin {

enum class AnswerReader {
  Script,  // the script engine, for every answer
  Fast,    // the native reader first, the engine where it gives up
};

struct ListedPicture;

// The pictures of a day page: true with them appended, false when the
// answer holds no picture list, nullopt when the engine must decide.
[[nodiscard]] std::optional<bool> FastReadDayPage(LocalView answer, const std::string& dayKey,
                                                  std::vector<ListedPicture>& pictures);

// The text of each member at the dotted `paths` ("data.url", "code") of a
// JSON answer, optionally in one pair of parentheses, as the engine's getText
// gives it ("" for a missing or null member); nullopt when the engine must
// decide.
[[nodiscard]] std::optional<std::vector<LocalText>> FastReadMembers(LocalView answer,
                                                                    const std::vector<std::string>& paths);

}  // namespace lumbrin
