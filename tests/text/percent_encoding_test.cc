#include "text/percent_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace lumbrin {
namespace {

// One row per input, one column per mode: where the two conventions part is
// the point of keeping both.
TEST(PercentEncode, EveryModeOnTheBytesWhereTheyDiffer) {
  struct Case {
    std::string in;
    std::string formAll, formKeepMarks, queryComponent;
  } cases[] = {
      {"", "", "", ""},
      {"az09", "%61%7A%30%39", "az09", "az09"},
      {"a b", "%61+%62", "a+b", "a%20b"},
      {"-._", "%2D%2E%5F", "-._", "-._"},
      {"~", "%7E", "%7E", "~"},
      {"'()*", "%27%28%29%2A", "'()*", "%27%28%29%2A"},
      {"&=?#%+/", "%26%3D%3F%23%25%2B%2F", "%26%3D%3F%23%25%2B%2F", "%26%3D%3F%23%25%2B%2F"},
      {std::string("a\0b", 3), "%61%62", "ab", "a%00b"},
      {"\xE4\xB8\xAD\xFF", "%E4%B8%AD%FF", "%E4%B8%AD%FF", "%E4%B8%AD%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentEncode(c.in, PercentMode::kFormAll), c.formAll) << c.in;
    EXPECT_EQ(PercentEncode(c.in, PercentMode::kFormKeepMarks), c.formKeepMarks) << c.in;
    EXPECT_EQ(PercentEncode(c.in, PercentMode::kQueryComponent), c.queryComponent) << c.in;
  }
}

// Every byte value once: the worst-case size and no byte lost or kept where
// it must not be.
TEST(PercentEncode, AllBytesInQueryMode) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string out = PercentEncode(all, PercentMode::kQueryComponent);
  EXPECT_EQ(out.size(), 66u + (256u - 66u) * 3u);  // 62 alphanumerics and - . _ ~
  EXPECT_EQ(out.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-._~%"),
            std::string::npos);
}

}  // namespace
}  // namespace lumbrin
