/*
 * Checks in one table that JsonString quotes its input and escapes the quote, the backslash, the
 * control bytes and 0x7F, while the solidus and high bytes stay as they are.
 */
#include "text/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace lumbrin {
namespace {

TEST(JsonString, EscapesWhatWouldEndOrBreakTheLiteral) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x1F\x7F", 4), R"("\u0000\u0001\u001F\u007F")"},
      {"/ \xE4\xB8\xAD", "\"/ \xE4\xB8\xAD\""},  // solidus and UTF-8 stay
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lumbrin
