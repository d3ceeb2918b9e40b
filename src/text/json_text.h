#pragma once
// JSON string literals of UTF-8 text, for the JSON this program writes
// itself (reports, the fake service's answers). Pure; any thread.

#include <string>
#include <string_view>

namespace lumbrin {

// The literal with its quotes: " and \ escaped, LF, CR and tab as \n \r \t,
// the other control bytes and DEL as \u00XX (upper-case hex). Every other
// byte, those of multi-byte characters too, stands for itself.
[[nodiscard]] std::string JsonString(std::string_view utf8);

}  // namespace lumbrin
