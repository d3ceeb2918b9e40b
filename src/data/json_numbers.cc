#include "data/json_numbers.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "base/random.h"
#include "text/local_text.h"

namespace lumbrin {
namespace {

// A number's decimal value in one form: sign, digits without leading or
// trailing zeros, and the power of ten of the last digit. Zero has no digits
// and no sign (-0 and 0 read alike as text).
struct Decimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
  bool operator==(const Decimal&) const = default;
};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads a JSON number (or to_chars' form of a double); false for anything else.
bool ReadDecimal(std::string_view text, Decimal& out) {
  std::size_t i = 0;
  out = Decimal{};
  if (i < text.size() && text[i] == '-') {
    out.negative = true;
    ++i;
  }
  const std::size_t intStart = i;
  while (i < text.size() && IsDigit(text[i])) out.digits.push_back(text[i++]);
  if (i == intStart) return false;
  std::int64_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t fracStart = i;
    while (i < text.size() && IsDigit(text[i])) {
      out.digits.push_back(text[i++]);
      ++fraction;
    }
    if (i == fracStart) return false;
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
    const std::size_t expStart = i;
    while (i < text.size() && IsDigit(text[i])) {
      // Far beyond any double either way: the value is lossy whatever it is.
      if (exponent < 1000000000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (i == expStart) return false;
    if (negativeExponent) exponent = -exponent;
  }
  if (i != text.size()) return false;
  out.exponent = exponent - fraction;
  const std::size_t first = out.digits.find_first_not_of('0');
  if (first == std::string::npos) {
    out = Decimal{};
    return true;
  }
  out.digits.erase(0, first);
  while (out.digits.back() == '0') {
    out.digits.pop_back();
    ++out.exponent;
  }
  return true;
}

// Whether the double nearest to the number's text has another decimal value
// in its shortest form (more digits than a double keeps, or out of range).
bool IsLossy(std::string_view token) {
  Decimal written;
  if (!ReadDecimal(token, written)) return false;  // not a JSON number: left to the reader
  double value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc() || end != token.data() + token.size()) return true;
  char buffer[64];
  const auto shortest = std::to_chars(buffer, buffer + sizeof buffer, value);
  Decimal held;
  return !ReadDecimal(std::string_view(buffer, static_cast<std::size_t>(shortest.ptr - buffer)), held) ||
         !(held == written);
}

bool IsNumberChar(char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

std::string MakeMark() {
  char nonce[17];
  std::snprintf(nonce, sizeof nonce, "%016llx", static_cast<unsigned long long>(ThreadRandom()));
  return std::string("\\u0001") + nonce + ":";
}

}  // namespace

std::string_view KeptNumberMark() {
  // Never destroyed: the engines' helper thread makes engines with it until
  // the process has gone.
  static const std::string* const mark = new std::string(MakeMark());
  return *mark;
}

bool KeepLossyNumbers(LocalView json, LocalText& out) {
  LocalText result;
  bool kept = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (c == '"') {
      // Step over the string by whole characters: a GB18030 trail byte may be
      // a backslash or a quote.
      for (++i; i < json.size() && json[i] != '"';) {
        if (json[i] == '\\') {
          i += 2;
        } else {
          i += std::max<std::size_t>(1, LocalCharLength(json, i));
        }
      }
      ++i;
      continue;
    }
    if (!(IsDigit(c) || c == '-')) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < json.size() && IsNumberChar(json[end])) ++end;
    const LocalView token = json.substr(i, end - i);
    if (IsLossy(token)) {
      if (!kept) result.reserve(json.size() + 64);
      kept = true;
      result.append(json.substr(copied, i - copied));
      result.push_back('"');
      result.append(KeptNumberMark());
      result.append(token);
      result.push_back('"');
      copied = end;
    }
    i = end;
  }
  if (!kept) return false;
  result.append(json.substr(copied));
  out = std::move(result);
  return true;
}

bool HasKeptNumbers(std::string_view text) {
  return text.find(KeptNumberMark()) != std::string_view::npos;
}

LocalText UnquoteKeptNumbers(LocalText json) {
  const std::string_view mark = KeptNumberMark();
  std::size_t at = json.find(mark);
  if (at == LocalText::npos) return json;
  LocalText out;
  out.reserve(json.size());
  std::size_t copied = 0;
  while (at != LocalText::npos) {
    std::size_t end = at + mark.size();
    while (end < json.size() && IsNumberChar(json[end])) ++end;
    // Only a whole stand-in: the quote before it and the one right after.
    if (at > 0 && json[at - 1] == '"' && end < json.size() && json[end] == '"' && at > copied) {
      out.append(json, copied, at - 1 - copied);
      out.append(json, at + mark.size(), end - at - mark.size());
      copied = end + 1;
    }
    at = json.find(mark, end);
  }
  out.append(json, copied, LocalText::npos);
  return out;
}

}  // namespace lumbrin
