#include "gallery/name_fold.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/ascii.h"
#include "text/charset.h"

namespace lumbrin {
namespace {

struct MallocDeleter {
  void operator()(utf8proc_uint8_t* p) const noexcept { std::free(p); }
};

// Simple case folding of one code point. utf8proc folds fully; where the
// full folding is more than one code point (ß to "ss") the simple folding
// is the lower case (ẞ to ß), as in Unicode's CaseFolding table. Turkish
// İ, whose simple lower case would drop its dot, never gets here: it is
// decomposed before folding.
utf8proc_int32_t SimpleFold(utf8proc_int32_t c, void* /*unused*/) {
  utf8proc_int32_t folded[4];
  int boundclass = 0;
  if (utf8proc_decompose_char(c, folded, 4, UTF8PROC_CASEFOLD, &boundclass) == 1) return folded[0];
  return utf8proc_tolower(c);
}

// `utf8` mapped by utf8proc with `options` (and `fold` on every code point
// first); empty with ok false when utf8proc refuses it (bytes that are not
// UTF-8).
std::string Mapped(std::string_view utf8, int options, utf8proc_custom_func fold, bool& ok) {
  utf8proc_uint8_t* raw = nullptr;
  const utf8proc_ssize_t n = utf8proc_map_custom(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()),
                                                 static_cast<utf8proc_ssize_t>(utf8.size()), &raw,
                                                 static_cast<utf8proc_option_t>(options), fold, nullptr);
  const std::unique_ptr<utf8proc_uint8_t, MallocDeleter> owned(raw);
  ok = n >= 0;
  return ok ? std::string(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(n)) : std::string();
}

// True, with `folded` the key, when `utf8` is UTF-8 whose every character
// is its own key but ASCII letters (which fold to lower case): no
// decomposition, no folding, no combining class that could reorder it.
// Most names are so (ASCII, Chinese, Japanese kana without marks, emoji),
// and utf8proc's whole mapping of each costs thousands of instructions.
bool FoldsCharByChar(std::string_view utf8, std::string& folded) {
  constexpr utf8proc_int32_t kHangulFirst = 0xAC00;  // decomposed by rule, not by table
  constexpr utf8proc_int32_t kHangulLast = 0xD7A3;
  folded.clear();
  folded.reserve(utf8.size());
  const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  auto left = static_cast<utf8proc_ssize_t>(utf8.size());
  while (left > 0) {
    if (*at < 0x80) {
      folded.push_back(AsciiLower(static_cast<char>(*at)));
      ++at;
      --left;
      continue;
    }
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(at, left, &c);
    if (n <= 0) return false;
    const utf8proc_property_t* property = utf8proc_get_property(c);
    if (property->combining_class != 0 || property->decomp_seqindex != UINT16_MAX ||
        property->casefold_seqindex != UINT16_MAX || (c >= kHangulFirst && c <= kHangulLast))
      return false;
    folded.append(reinterpret_cast<const char*>(at), static_cast<std::size_t>(n));
    at += n;
    left -= n;
  }
  return true;
}

}  // namespace

std::string FoldedName(std::string_view utf8) {
  std::string folded;
  return FoldsCharByChar(utf8, folded) ? folded : FoldedNameByMapping(utf8);
}

std::string FoldedNameByMapping(std::string_view utf8) {
  constexpr int kNfd = UTF8PROC_STABLE | UTF8PROC_DECOMPOSE;
  bool ok = false;
  std::string decomposed = Mapped(utf8, kNfd, nullptr, ok);
  if (!ok) decomposed = Mapped(Utf16ToUtf8(Utf8ToUtf16(utf8)), kNfd, nullptr, ok);
  // Folded after decomposing, so that a letter's marks are kept apart from
  // it, and decomposed again, as a folded letter may compose.
  return Mapped(decomposed, kNfd, SimpleFold, ok);
}

}  // namespace lumbrin
