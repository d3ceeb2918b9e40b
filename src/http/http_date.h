#pragma once
// The one reader of HTTP dates (Retry-After, a cookie's expiry as browsers
// show it). Pure; callable from any thread.

#include <chrono>
#include <optional>
#include <string_view>

namespace lumbrin {

// An IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT", the form every HTTP/1.1
// sender uses, as a moment in UTC. Names of days and months are taken in
// any letter case and the day's name is not checked against the date; a
// second of 60 (a leap second) reads as the next minute's first. Empty for
// anything else: other layouts, an impossible date, extra text.
[[nodiscard]] std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text);

}  // namespace lumbrin
