#include "gallery/name_fold.h"

#include <utf8proc.h>

#include <algorithm>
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

}  // namespace

std::string FoldedName(std::string_view utf8) {
  // ASCII is its own decomposition, and folds to lower case.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string folded(utf8);
    for (char& c : folded) c = AsciiLower(c);
    return folded;
  }
  constexpr int kNfd = UTF8PROC_STABLE | UTF8PROC_DECOMPOSE;
  bool ok = false;
  std::string decomposed = Mapped(utf8, kNfd, nullptr, ok);
  if (!ok) decomposed = Mapped(Utf16ToUtf8(Utf8ToUtf16(utf8)), kNfd, nullptr, ok);
  // Folded after decomposing, so that a letter's marks are kept apart from
  // it, and decomposed again, as a folded letter may compose.
  return Mapped(decomposed, kNfd, SimpleFold, ok);
}

}  // namespace lumbrin
