#pragma once
// Header text (lines "Name: value" joined by CR LF) and cookie text (pairs
// joined by "; "), built on the local-text helpers (included, as every user
// of these needs them too). Every delimiter search matches exactly and never
// starts on the trail byte of a double-byte character (FindLocal).
// All routines are pure and callable from any thread.

#include <vector>

#include "base/text.h"
#include "text/local_text.h"

namespace lumbrin {

[[nodiscard]] LocalText HeaderNameOf(LocalView line);
[[nodiscard]] LocalText HeaderValueOf(LocalView line);
[[nodiscard]] LocalText CapitaliseFirst(LocalView text);
[[nodiscard]] LocalText NormaliseHeaderText(LocalView headerText);
[[nodiscard]] LocalText TextBefore(LocalView text, LocalView delimiter);
// "#引号" in either delimiter stands for a double quote.
[[nodiscard]] LocalText TextBetween(LocalView text, LocalView left, LocalView right);
[[nodiscard]] LocalText CollectSetCookies(LocalView responseHeaders);
[[nodiscard]] LocalText CookieNameOf(LocalView pair);
// Merges `newCookies` into `old` (new first, "=deleted" removed, duplicates
// dropped), stores the result into `old` and returns it.
LocalText MergeCookieText(LocalText& old, LocalView newCookies);
[[nodiscard]] LocalText RemoveDuplicatePieces(LocalView text, LocalView separator);

}  // namespace lumbrin
