#include "text/local_text.h"

#include "base/ascii.h"

namespace lumbrin {
namespace {

constexpr LocalView kFullWidthSpace = "\xA1\xA1";

}  // namespace

std::size_t LocalCharLength(LocalView text, std::size_t pos) noexcept {
  if (pos >= text.size()) return 0;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x81 || b0 == 0xFF) return 1;
  if (pos + 1 >= text.size()) return 1;
  const auto b1 = static_cast<unsigned char>(text[pos + 1]);
  if (b1 >= 0x30 && b1 <= 0x39) {
    // Four-byte GB18030 sequence: lead, digit, lead, digit.
    if (pos + 3 < text.size()) {
      const auto b2 = static_cast<unsigned char>(text[pos + 2]);
      const auto b3 = static_cast<unsigned char>(text[pos + 3]);
      if (b2 >= 0x81 && b2 <= 0xFE && b3 >= 0x30 && b3 <= 0x39) return 4;
    }
    return 1;
  }
  if (b1 >= 0x40 && b1 <= 0xFE && b1 != 0x7F) return 2;
  return 1;
}

std::size_t FindLocal(LocalView text, LocalView needle, std::size_t from) noexcept {
  if (from > text.size()) return LocalView::npos;
  // Walk character starts from the beginning: a search starting inside a
  // double-byte character must not treat its trail byte as a start.
  std::size_t pos = 0;
  while (pos < from) {
    const std::size_t len = LocalCharLength(text, pos);
    if (len == 0) break;
    pos += len;
  }
  return FindFromCharStart(text, needle, pos);
}

std::size_t FindFromCharStart(LocalView text, LocalView needle, std::size_t from) noexcept {
  if (from > text.size()) return LocalView::npos;
  if (needle.empty()) return from;
  // The bytes are searched at memchr's speed, and only the stretch up to a
  // match is walked to see whether it starts a character.
  std::size_t pos = from;  // always a character start
  for (;;) {
    const std::size_t hit = text.find(needle, pos);
    if (hit == LocalView::npos) return hit;
    while (pos < hit) pos += LocalCharLength(text, pos);
    if (pos == hit) return hit;
    // The match began on a trail byte; look again from the next start.
  }
}

LocalText TrimBlanks(LocalView text) {
  // Walk whole characters, so that a full-width space is only recognised as
  // such and never as the trail byte of one character plus the next byte.
  std::size_t first = LocalView::npos;
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t len = LocalCharLength(text, pos);
    const LocalView ch = text.substr(pos, len);
    if (ch != " " && ch != kFullWidthSpace) {
      if (first == LocalView::npos) first = pos;
      end = pos + len;
    }
    pos += len;
  }
  if (first == LocalView::npos) return {};
  return LocalText(text.substr(first, end - first));
}

std::vector<LocalText> SplitLocal(LocalView text, LocalView separator) {
  std::vector<LocalText> pieces;
  if (text.empty()) return pieces;
  if (separator.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t hit = FindFromCharStart(text, separator, pos);
    if (hit == LocalView::npos) {
      pieces.emplace_back(text.substr(pos));
      break;
    }
    pieces.emplace_back(text.substr(pos, hit - pos));
    pos = hit + separator.size();
  }
  return pieces;
}

std::size_t FindIgnoringAsciiCase(LocalView text, LocalView needle, std::size_t from) {
  for (std::size_t pos = from; pos + needle.size() <= text.size(); pos += LocalCharLength(text, pos)) {
    if (EqualsIgnoringAsciiCase(text.substr(pos, needle.size()), needle)) return pos;
  }
  return LocalView::npos;
}

LocalText RemoveAllIgnoringAsciiCase(LocalView text, LocalView needle) {
  // An empty needle is found everywhere and removes nothing.
  if (needle.empty()) return LocalText(text);
  LocalText out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = FindIgnoringAsciiCase(text, needle, pos);
    if (hit == LocalView::npos) break;
    out.append(text.substr(pos, hit - pos));
    pos = hit + needle.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace lumbrin
