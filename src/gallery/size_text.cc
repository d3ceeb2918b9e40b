#include "gallery/size_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace lumbrin {
namespace {

// Two decimals, halves away from zero, then the shortest of up to 13
// significant digits. to_chars, unlike printf, ignores the C locale a GUI
// toolkit may have set, so the point is always ".".
LocalText Rounded(double quotient, LocalView unit) {
  const double scaled = quotient * 100 + 1e-12;
  double whole = std::trunc(scaled);
  if (scaled - whole >= 0.5) whole += 1;
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, whole / 100, std::chars_format::general, 13).ptr;
  return LocalText(text, end) + LocalText(unit);
}

double ParseDouble(const std::string& text) {
  double value = 0;
  (void)std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

LocalText FormatSize(LocalView count) {
  const std::string text(count);
  constexpr double kExa = 1152921504606846976.0;  // 2^60
  if (text.size() > 19 || (text.size() == 19 && text > "9223372036854775807")) {
    // Too big for 64 bits: scale down by powers of ten first, then back up.
    const std::size_t kept = text.size() == 19 ? 18 : 19;
    double value = ParseDouble(text.substr(0, kept) + "." + text.substr(kept)) / kExa;
    for (std::size_t i = kept; i < text.size(); ++i) value *= 10;
    return Rounded(value, "eb");
  }

  std::int64_t n = 0;
  (void)std::from_chars(text.data(), text.data() + text.size(), n);
  if (n < 1024) return text + "b";
  if (n < 1048576) return Rounded(static_cast<double>(n) / 1024.0, "kb");
  if (n < 1073741824) return Rounded(static_cast<double>(n) / 1048576.0, "mb");
  const double d = static_cast<double>(n);
  // The upper thresholds are decimal values, the divisors powers of two.
  if (d - 1099511627776.0 < -1e-7) return Rounded(d / 1073741824.0, "gb");
  if (d - 1125900000000000.0 < -1e-7) return Rounded(d / 1099511627776.0, "tb");
  if (d - 1152900000000000000.0 < -1e-7) return Rounded(d / 1125899906842624.0, "pb");
  return Rounded(d / kExa, "eb");
}

std::string FormatBytes(double bytes) {
  static constexpr std::array<std::string_view, 7> kUnits = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  double value = std::isfinite(bytes) && bytes > 0 ? bytes : 0;
  std::size_t unit = 0;
  // From 1023.5 on the text would read "1024": that is the next unit's 1.0.
  while (value >= 1023.5 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  const int decimals = unit == 0 || value >= 99.95 ? 0 : 1;
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals).ptr;
  std::string out(text, end);
  out += ' ';
  out += kUnits[unit];
  return out;
}

}  // namespace lumbrin
