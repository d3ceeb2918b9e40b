/*
 * Provides the fake's stateless helpers: a 64-bit mixer and a seeded text hash built on it, hex
 * encoding in both directions, splitting of Cookie headers, parsing of range-clamped numbers, day
 * keys and zlib encoding of bodies. The picture bytes, ids and thumbnail colours come from these
 * hashes, so the same seed always gives the same sample data. No helper keeps state between calls.
 */
#include "fake_text.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

namespace lumbrin::fake {

std::uint64_t SplitMix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t HashText(std::uint64_t seed, std::string_view text) {
  // The seed is mixed before the first byte, and each byte is then folded into the running value,
  // so the same seed and text always give the same result.
  std::uint64_t h = SplitMix(seed ^ 0x5151ull);
  for (unsigned char c : text) h = SplitMix(h ^ c);
  return h;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<std::string> Unhex(std::string_view hex) {
  // Odd length, or a pair that is not two hex digits, gives nullopt: for "4g", from_chars stops
  // after the 4, so p falls short.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (ec != std::errc() || p != hex.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(value));
  }
  return out;
}

std::vector<std::string> CookiePairs(std::string_view text) {
  std::vector<std::string> pairs;
  std::size_t start = 0;
  // Using <= lets the piece after the last ';' be read: "a=1; b=2;" yields a=1 and b=2, and empty
  // text yields nothing.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (!piece.empty()) pairs.emplace_back(piece);
    start = end + 1;
  }
  return pairs;
}

long ParseLong(const std::string& text, long fallback, long lo, long hi) {
  long value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters and numbers out of range give fallback: "12x" gives fallback, and "-5"
  // with lo 0 gives 0.
  if (ec != std::errc() || p != text.data() + text.size()) return fallback;
  return std::clamp(value, lo, hi);
}

std::string DayKey(int offset) {
  using namespace std::chrono;
  // sys_days arithmetic carries over month and year ends, and the zero-padded year, month and day
  // make the keys sort as the days do.
  const year_month_day day{sys_days{year{2021} / March / 1} + days{offset}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return buf;
}

std::string EncodeBody(std::string body, const std::string& encoding) {
  int windowBits = 0;
  if (encoding == "gzip")
    windowBits = 16 + MAX_WBITS;
  else if (encoding == "deflate")
    windowBits = MAX_WBITS;
  else if (encoding == "raw-deflate")
    windowBits = -MAX_WBITS;
  else
    return body;
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return body;
  // deflateBound bounds the whole output, so one Z_FINISH call is meant to finish; if it does not,
  // the unencoded body is returned.
  std::string out(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(body.data());
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return result == Z_STREAM_END ? out : body;
}

}  // namespace lumbrin::fake
