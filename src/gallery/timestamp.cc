#include "gallery/timestamp.h"

#include <time.h>

#include <chrono>
#include <cmath>
#include <string>

namespace lumbrin {
namespace {

constexpr std::int64_t kMillisPerDay = 86'400'000;

// The OLE origin, 1899-12-30, as days since 1970-01-01.
constexpr std::chrono::sys_days kOleOrigin{std::chrono::year{1899} / 12 / 30};

// Before the origin the fraction counts forward from the (negative) day, so
// the last date of the first day lies just above kMinOleDate - 1.
bool HasOleDate(double date) noexcept {
  return date > kMinOleDate - 1.0 && date < kMaxOleDate;
}

LocalText TwoDigits(int value) {
  LocalText text = std::to_string(value);
  if (text.size() == 1) text.insert(0, 1, '0');
  return text;
}

class SystemLocalClock final : public Clock {
public:
  LocalClockReading now() const override {
    const auto now = std::chrono::system_clock::now();
    const auto sinceEpoch = now.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const time_t t = static_cast<time_t>(seconds.count());
    struct tm local {};
    LocalClockReading r;
    if (localtime_r(&t, &local) == nullptr) return r;
    r.year = local.tm_year + 1900;
    r.month = local.tm_mon + 1;
    r.dayOfWeek = local.tm_wday;
    r.day = local.tm_mday;
    r.hour = local.tm_hour;
    r.minute = local.tm_min;
    // A leap second reads as the last second of its minute.
    r.second = local.tm_sec > 59 ? 59 : local.tm_sec;
    r.milliseconds =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count());
    return r;
  }
};

}  // namespace

const Clock& SystemClock() {
  static const SystemLocalClock clock;
  return clock;
}

std::optional<double> OleDateFromReading(const LocalClockReading& r) {
  // Month and day are checked in range before they become unsigned.
  if (r.year < 100 || r.year > 9999 || r.month < 1 || r.month > 12 || r.day < 1 || r.day > 31 || r.hour < 0 ||
      r.hour > 23 || r.minute < 0 || r.minute > 59 || r.second < 0 || r.second > 59 || r.milliseconds < 0 ||
      r.milliseconds > 999) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{r.year},
                                         std::chrono::month{static_cast<unsigned>(r.month)},
                                         std::chrono::day{static_cast<unsigned>(r.day)}};
  if (!date.ok()) return std::nullopt;  // 31 April, 29 February of a common year
  const auto days = static_cast<double>((std::chrono::sys_days{date} - kOleOrigin).count());
  const double fraction =
      static_cast<double>(((r.hour * 60 + r.minute) * 60 + r.second) * 1000 + r.milliseconds) / kMillisPerDay;
  return days >= 0 ? days + fraction : days - fraction;
}

std::optional<LocalClockReading> ReadingFromOleDate(double date) {
  if (!HasOleDate(date)) return std::nullopt;  // NaN fails too
  const double whole = std::trunc(date);
  auto days = static_cast<std::int64_t>(whole);
  auto millis = static_cast<std::int64_t>(std::llround(std::fabs(date - whole) * kMillisPerDay));
  if (millis >= kMillisPerDay) {
    millis -= kMillisPerDay;
    ++days;
  }
  const std::chrono::sys_days day = kOleOrigin + std::chrono::days{days};
  const std::chrono::year_month_day civil{day};
  if (static_cast<int>(civil.year()) > 9999) return std::nullopt;
  LocalClockReading r;
  r.year = static_cast<int>(civil.year());
  r.month = static_cast<int>(static_cast<unsigned>(civil.month()));
  r.day = static_cast<int>(static_cast<unsigned>(civil.day()));
  r.dayOfWeek = static_cast<int>(std::chrono::weekday{day}.c_encoding());  // 0: Sunday
  r.hour = static_cast<int>(millis / 3'600'000);
  r.minute = static_cast<int>(millis / 60'000 % 60);
  r.second = static_cast<int>(millis / 1000 % 60);
  r.milliseconds = static_cast<int>(millis % 1000);
  return r;
}

double NowOleDate(const Clock& clock) {
  LocalClockReading reading = clock.now();
  reading.milliseconds = 0;
  return OleDateFromReading(reading).value_or(0.0);
}

LocalText MakeTimestamp(const Clock& clock, std::optional<double> time, bool tenDigits, bool padTen) {
  // The clock is read whether or not a time is given: its milliseconds are
  // always the stamp's last three digits.
  const LocalClockReading reading = clock.now();
  const std::optional<double> moment = time ? time : OleDateFromReading(reading);
  if (!moment || !HasOleDate(*moment)) return {};

  static const double base = *OleDateFromReading({.year = 1970, .month = 1, .day = 1, .hour = 8});
  // The tiny addend keeps a whole second that the double holds as x.99999...
  // from dropping to the second before. Rounding down rather than toward
  // zero keeps moments before the base right too (one second before it is
  // -1, not 0); from the base on both are the same.
  const auto seconds =
      static_cast<std::int64_t>(std::floor((*moment - base) * 86400.0 + 5.787037037037037e-6));

  LocalText text = std::to_string(seconds);
  if (padTen) text = PadLeftZeros(text, 10);
  if (tenDigits) return text.substr(0, 10);
  const int millis = reading.milliseconds < 0 || reading.milliseconds > 999 ? 0 : reading.milliseconds;
  text += PadLeftZeros(std::to_string(millis), 3);
  return text;
}

LocalText FormatDateTime(double time, LocalView dateSeparator, LocalView timeSeparator, int layout) {
  if (layout < 1 || layout > 4) return {};
  const auto reading = ReadingFromOleDate(time);
  if (!reading) return {};
  LocalText date = std::to_string(reading->year);
  date.append(dateSeparator)
      .append(TwoDigits(reading->month))
      .append(dateSeparator)
      .append(TwoDigits(reading->day));
  LocalText clock = TwoDigits(reading->hour);
  clock.append(timeSeparator)
      .append(TwoDigits(reading->minute))
      .append(timeSeparator)
      .append(TwoDigits(reading->second));
  switch (layout) {
    case 1:
      return clock;
    case 2:
      return date;
    case 3:
      return date + " " + clock;
    default:
      return date + clock;
  }
}

LocalText PadLeftZeros(LocalView text, int width) {
  LocalText out;
  if (width > 0 && text.size() < static_cast<std::size_t>(width)) {
    out.assign(static_cast<std::size_t>(width) - text.size(), '0');
  }
  out.append(text);
  return out;
}

}  // namespace lumbrin
