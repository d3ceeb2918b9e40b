/*
 * Percent-encodes bytes in one of three modes by looking each byte up in a 256-entry action table
 * built at compile time for that mode. PercentEncode picks the table, sizes its output for the
 * worst case of three characters per byte, writes in place and then trims to what was written.
 */
#include "text/percent_encoding.h"

#include <array>

namespace lumbrin {
namespace {

enum Action : unsigned char { kEncode, kKeep, kPlus, kDrop };

constexpr bool IsAlnum(unsigned c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// What each byte becomes, per mode: one table look-up a byte on the hot path.
constexpr std::array<Action, 256> TableFor(PercentMode mode) {
  std::array<Action, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    Action action = kEncode;
    switch (mode) {
      case PercentMode::kFormAll:
        if (c == ' ') action = kPlus;
        break;
      case PercentMode::kFormKeepMarks:
        if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '\'' || c == '(' || c == ')' || c == '*') {
          action = kKeep;
        } else if (c == ' ') {
          action = kPlus;
        }
        break;
      case PercentMode::kQueryComponent:
        if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') action = kKeep;
        break;
    }
    // Zero bytes are dropped in both form modes, but for query components they stay kEncode and
    // come out as %00.
    if (c == 0 && mode != PercentMode::kQueryComponent) action = kDrop;
    table[c] = action;
  }
  return table;
}

constexpr std::array<Action, 256> kFormAll = TableFor(PercentMode::kFormAll);
constexpr std::array<Action, 256> kFormKeepMarks = TableFor(PercentMode::kFormKeepMarks);
constexpr std::array<Action, 256> kQueryComponent = TableFor(PercentMode::kQueryComponent);

}  // namespace

std::string PercentEncode(std::string_view bytes, PercentMode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::array<Action, 256>& table = mode == PercentMode::kFormAll         ? kFormAll
                                         : mode == PercentMode::kFormKeepMarks ? kFormKeepMarks
                                                                               : kQueryComponent;
  if (bytes.empty()) return {};
  // One allocation of the largest possible size, written in place.
  std::string out(bytes.size() * 3, '\0');
  // n counts the characters written; it never passes size*3, since each input byte adds at most
  // three.
  std::size_t n = 0;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (table[c]) {
      case kKeep:
        out[n++] = ch;
        break;
      case kPlus:
        out[n++] = '+';
        break;
      case kDrop:
        break;
      // For example 0xE4 gives %E4: the high nibble picks the first hex digit and the low nibble
      // the second.
      case kEncode:
        out[n++] = '%';
        out[n++] = kHex[c >> 4];
        out[n++] = kHex[c & 0x0F];
        break;
    }
  }
  // Trims to the written length; for "a b" in kQueryComponent that is 5 of the 9 reserved
  // characters ("a%20b").
  out.resize(n);
  return out;
}

}  // namespace lumbrin
