/*
 * Splits, reshapes and searches header text and cookie text. Header routines take single lines
 * apart at the first colon or rewrite a whole block line by line. Cookie routines pull name=value
 * pairs out of Set-Cookie lines, merge them into an existing cookie, and drop deleted and repeated
 * pairs. Nothing is shared between calls except the converted quote marker, which is built on
 * first use.
 */
#include "http/header_text.h"

#include <string>
#include <unordered_set>

#include "base/ascii.h"
#include "text/charset.h"
#include "text/local_text.h"

namespace lumbrin {
namespace {

constexpr LocalView kCrLf = "\r\n";
constexpr LocalView kPairSeparator = "; ";

LocalText Join(const std::vector<LocalText>& pieces, LocalView separator) {
  LocalText out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(pieces[i]);
  }
  return out;
}

// Every occurrence of `from` (at character starts) replaced by `to`.
LocalText ReplaceAll(LocalView text, LocalView from, LocalView to) {
  // An empty `from` would match at `pos` forever without advancing, so the text comes back
  // unchanged.
  if (from.empty()) return LocalText(text);
  LocalText out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = FindFromCharStart(text, from, pos);
    if (hit == LocalView::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The quote marker is written in UTF-8 here and converted once.
const LocalText& QuoteMarker() {
  static const LocalText marker = Utf8ToLocal("#引号");
  return marker;
}

}  // namespace

LocalText HeaderNameOf(LocalView line) {
  const std::size_t colon = FindLocal(line, ":");
  if (colon == LocalView::npos) return {};
  return TrimBlanks(line.substr(0, colon));
}

LocalText HeaderValueOf(LocalView line) {
  const std::size_t colon = FindLocal(line, ":");
  if (colon == LocalView::npos) return {};
  return TrimBlanks(line.substr(colon + 1));
}

LocalText CapitaliseFirst(LocalView text) {
  LocalText out(text);
  if (!out.empty()) out[0] = AsciiUpper(out[0]);
  return out;
}

LocalText NormaliseHeaderText(LocalView headerText) {
  std::vector<LocalText> kept;
  for (LocalText& line : SplitLocal(headerText, kCrLf)) {
    const std::size_t colon = FindLocal(line, ":");
    if (colon == LocalView::npos) continue;
    // Upper-case the first character of the name and the one after each "-".
    // Done in place rather than by splitting at "-", so that a name ending in
    // "-" keeps it.
    bool atPartStart = true;
    for (std::size_t pos = 0; pos < colon;) {
      // Lengths come from LocalCharLength, so the walk steps over double-byte characters whole and
      // only a one-byte '-' starts a new part; "content-type: x" becomes "Content-Type: x", and
      // lines without a colon are dropped.
      const std::size_t len = LocalCharLength(line, pos);
      if (atPartStart) line[pos] = AsciiUpper(line[pos]);
      atPartStart = (len == 1 && line[pos] == '-');
      pos += len;
    }
    kept.push_back(std::move(line));
  }
  return Join(kept, kCrLf);
}

LocalText TextBefore(LocalView text, LocalView delimiter) {
  const std::size_t hit = FindLocal(text, delimiter);
  if (hit == LocalView::npos) return {};
  return LocalText(text.substr(0, hit));
}

LocalText TextBetween(LocalView text, LocalView left, LocalView right) {
  const LocalText leftDelimiter = ReplaceAll(left, QuoteMarker(), "\"");
  const LocalText rightDelimiter = ReplaceAll(right, QuoteMarker(), "\"");
  const std::size_t leftAt = FindLocal(text, leftDelimiter);
  if (leftAt == LocalView::npos) return {};
  const std::size_t start = leftAt + leftDelimiter.size();
  const std::size_t rightAt = FindLocal(text, rightDelimiter, start);
  // Empty when either delimiter is missing; the right one is searched only after the left, so
  // ("k=[v]", "[", "]") gives "v".
  if (rightAt == LocalView::npos || rightAt < start) return {};
  return LocalText(text.substr(start, rightAt - start));
}

LocalText CollectSetCookies(LocalView responseHeaders) {
  static constexpr LocalView kName = "Set-Cookie";
  static constexpr LocalView kPrefix = "Set-Cookie:";
  LocalText result;
  for (const LocalText& line : SplitLocal(responseHeaders, kCrLf)) {
    if (TextBefore(line, ": ") != kName) continue;
    LocalText pair;
    // With attributes only the first pair is kept, so "Set-Cookie: a=1; Path=/" gives "a=1";
    // without a semicolon the whole value is kept, so "Set-Cookie: b=2" gives "b=2", and the two
    // lines together give "a=1; b=2".
    if (FindLocal(line, ";") != LocalView::npos) {
      pair = TrimBlanks(TextBetween(line, kPrefix, ";"));
    } else {
      pair = TrimBlanks(RemoveAllIgnoringAsciiCase(line, kPrefix));
    }
    result.append(pair);
    result.append(kPairSeparator);
  }
  if (result.ends_with(kPairSeparator)) result.resize(result.size() - kPairSeparator.size());
  return result;
}

LocalText CookieNameOf(LocalView pair) {
  const std::size_t eq = FindLocal(pair, "=");
  if (eq == LocalView::npos) return TrimBlanks(pair);
  return TrimBlanks(pair.substr(0, eq));
}

LocalText MergeCookieText(LocalText& old, LocalView newCookies) {
  auto prepare = [](LocalView text) {
    LocalText trimmed = TrimBlanks(text);
    // A trailing ';' gets a space so that it splits on "; " like the separators inside the text.
    if (trimmed.ends_with(';')) trimmed.push_back(' ');
    return trimmed;
  };
  const std::vector<LocalText> oldPairs = SplitLocal(prepare(old), kPairSeparator);
  std::vector<LocalText> merged = SplitLocal(prepare(newCookies), kPairSeparator);

  std::unordered_set<LocalText> namesInList;
  // New pairs go first and claim their names, and an old pair survives only if its name is new:
  // old "a=1; b=2" with new "b=3; c=deleted" gives b=3, c=deleted, a=1, and the filter below
  // leaves "b=3; a=1".
  for (const LocalText& pair : merged) namesInList.insert(CookieNameOf(pair));
  for (const LocalText& pair : oldPairs) {
    if (namesInList.insert(CookieNameOf(pair)).second) merged.push_back(pair);
  }

  std::vector<LocalText> live;
  for (LocalText& pair : merged) {
    if (!pair.ends_with("=deleted")) live.push_back(std::move(pair));
  }
  old = RemoveDuplicatePieces(Join(live, kPairSeparator), kPairSeparator);
  return old;
}

LocalText RemoveDuplicatePieces(LocalView text, LocalView separator) {
  std::unordered_set<LocalText> seen;
  std::vector<LocalText> kept;
  for (LocalText& piece : SplitLocal(text, separator)) {
    // The first copy of each exact piece stays in its place; later copies are dropped.
    if (seen.insert(piece).second) kept.push_back(std::move(piece));
  }
  return Join(kept, separator);
}

}  // namespace lumbrin
