#include "text/local_text.h"

#include <gtest/gtest.h>

namespace lumbrin {
namespace {

// A double-byte character whose trail byte is "S" (0x53): "Set" must not be
// found starting on it.
constexpr std::string_view kTrailS = "\x81\x53";

TEST(IgnoringAsciiCase, FindsAtCharacterStartsAndRemovesEveryHit) {
  EXPECT_EQ(FindIgnoringAsciiCase("a SET-cookie: x", "set-Cookie:"), 2u);
  EXPECT_EQ(FindIgnoringAsciiCase(std::string(kTrailS) + "et", "set"), LocalView::npos);
  EXPECT_EQ(FindIgnoringAsciiCase("abc", "", 1), 1u);
  EXPECT_EQ(RemoveAllIgnoringAsciiCase("xAbyaBz", "ab"), "xyz");
  EXPECT_EQ(RemoveAllIgnoringAsciiCase(std::string(kTrailS) + "et", "set"), std::string(kTrailS) + "et");
  // An empty needle is found everywhere; it must remove nothing (and end).
  EXPECT_EQ(RemoveAllIgnoringAsciiCase("abc", ""), "abc");
}

}  // namespace
}  // namespace lumbrin
