/*
 * Reads one fixed-width date layout by checking every separator at its column, then parsing each
 * numeric field at its offset and letting std::chrono reject impossible dates.
 */
#include "http/http_date.h"

#include <array>
#include <charconv>

#include "base/ascii.h"

namespace lumbrin {
namespace {

// Exactly `width` decimal digits at text[at].
std::optional<int> Digits(std::string_view text, std::size_t at, std::size_t width) {
  int value = 0;
  const char* first = text.data() + at;
  const auto [end, error] = std::from_chars(first, first + width, value);
  // from_chars for int accepts a leading minus, so a sign is refused explicitly; `end` must reach
  // the full width, so "6x" fails.
  if (error != std::errc() || end != first + width || *first == '-' || *first == '+') return std::nullopt;
  return value;
}

// 1-based index of the three-letter name among `names`, 0 when none.
template <std::size_t N>
unsigned IndexOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    // The index is 1-based so that 0 can mean none and a month index feeds std::chrono::month
    // directly: "Nov" gives 11.
    if (EqualsIgnoringAsciiCase(names[i], name)) return static_cast<unsigned>(i + 1);
  }
  return 0;
}

}  // namespace

std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  //  0123456789012345678901234567890
  constexpr std::size_t kLength = 29;
  // The length check keeps every fixed offset used below in range.
  if (text.size() != kLength || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' ||
      !EqualsIgnoringAsciiCase(text.substr(25), " GMT") || IndexOf(kDays, text.substr(0, 3)) == 0) {
    return std::nullopt;
  }
  const unsigned month = IndexOf(kMonths, text.substr(8, 3));
  const auto day = Digits(text, 5, 2);
  const auto year = Digits(text, 12, 4);
  const auto hour = Digits(text, 17, 2);
  const auto minute = Digits(text, 20, 2);
  const auto second = Digits(text, 23, 2);
  if (month == 0 || !day || !year || !hour || !minute || !second || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{month},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // date.ok() refuses days past the month's end, such as 31 Feb, or 29 Feb of 1900.
  if (!date.ok()) return std::nullopt;
  // "Sun, 06 Nov 1994 08:49:37 GMT" reads day 06, month 11 and year 1994, then adds 8 h, 49 min
  // and 37 s to midnight of that day.
  return std::chrono::sys_days{date} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
         std::chrono::seconds{*second};
}

}  // namespace lumbrin
