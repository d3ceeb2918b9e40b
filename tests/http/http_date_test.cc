// HTTP dates as Retry-After and browsers' cookie tables write them.

#include "http/http_date.h"

#include <gtest/gtest.h>

#include <string>

namespace lumbrin {
namespace {

TEST(HttpDate, ImfFixdateOnly) {
  struct Case {
    std::string text;
    long long unix;  // -1: refused
  };
  // Only the fixed-length form passes: a two-digit day, weekday and month names of any letter
  // case, and a literal GMT with nothing after it. A known but wrong weekday is accepted, second
  // 60 maps to the next second, and impossible dates such as 29 Feb 1900 are refused.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"sun, 06 NOV 1994 08:49:37 gmt", 784111777},
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},  // the day's name is not checked
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
      {"Fri, 01 Jan 2100 00:00:00 GMT", 4102444800},
      {"Wed, 31 Dec 1969 23:59:60 GMT", 0},   // a leap second
      {"Wed, 29 Feb 1900 00:00:00 GMT", -1},  // no leap year
      {"Wed, 31 Apr 2020 00:00:00 GMT", -1},
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"Sun, 06 Nov 1994 08:60:00 GMT", -1},
      {"Sun, 6 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", -1},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nox 1994 08:49:37 GMT", -1},
      {"Sun, +6 Nov 1994 08:49:37 GMT", -1},
      {"Sunday, 06-Nov-94 08:49:37 GMT", -1},
      {"Sun Nov  6 08:49:37 1994", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    const auto when = ParseHttpDate(c.text);
    // An empty result is mapped to -1, so accepted and refused texts share one expected column.
    EXPECT_EQ(when ? static_cast<long long>(when->time_since_epoch().count()) : -1, c.unix) << c.text;
  }
}

}  // namespace
}  // namespace lumbrin
