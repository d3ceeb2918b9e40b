/*
 * Turns the caller's header text and cookie into libcurl's header list. HeaderTextWithDefaults
 * adds the missing default lines and normalises names. RequestHeaders then splits the result into
 * a HeaderList with the cookie first, and toSlist renders that list, adding empty headers that
 * stop libcurl's own. Every name and value passes through WireValue, or through WireCookie for the
 * cookie, on its way in.
 */
#include "http/request_headers.h"

#include <algorithm>

#include "base/ascii.h"
#include "http/header_text.h"

namespace lumbrin {
namespace {

// A header value never carries a line break (or NUL) onto the wire, where it
// would end the header and start another one of the sender's choosing.
LocalText WireValue(LocalView value) {
  LocalText out;
  out.reserve(value.size());
  for (char c : value)
    if (!IsLineBreak(c) && c != '\0') out.push_back(c);
  return out;
}

// Cookie text pasted with line breaks keeps its pairs: each break separates
// two pairs, and breaks at either end are dropped.
LocalText WireCookie(LocalView cookie) {
  LocalText out;
  std::size_t pos = 0;
  while (pos < cookie.size()) {
    std::size_t end = pos;
    while (end < cookie.size() && !IsLineBreak(cookie[end])) ++end;
    // "a=1\r\nb=2\n" becomes "a=1; b=2"; runs of breaks add nothing.
    if (end > pos) {
      if (!out.empty()) out.append("; ");
      out.append(WireValue(cookie.substr(pos, end - pos)));
    }
    pos = end;
    while (pos < cookie.size() && IsLineBreak(cookie[pos])) ++pos;
  }
  return out;
}

}  // namespace

void HeaderList::set(LocalView name, LocalView value) {
  LocalText cleanName = WireValue(name);
  // An empty name, as HeaderNameOf gives for a line without a colon, is skipped.
  if (cleanName.empty()) return;
  LocalText cleanValue = EqualsIgnoringAsciiCase(cleanName, "Cookie") ? WireCookie(value) : WireValue(value);
  // A repeated name keeps the first one's position and the last value.
  for (auto& entry : entries_) {
    if (EqualsIgnoringAsciiCase(entry.first, cleanName)) {
      entry.second = std::move(cleanValue);
      return;
    }
  }
  entries_.emplace_back(std::move(cleanName), std::move(cleanValue));
}

bool HeaderList::has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return EqualsIgnoringAsciiCase(e.first, name); });
}

SlistPtr HeaderList::toSlist(bool hasBody) const {
  SlistPtr list;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : entries_) {
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    if (!append(line)) return nullptr;
  }
  // libcurl would add these by itself; only what the caller asked for goes out.
  if (!has("Accept") && !append("Accept:")) return nullptr;
  if (hasBody && !has("Content-Type") && !append("Content-Type:")) return nullptr;
  if (!has("Expect") && !append("Expect:")) return nullptr;
  return list;
}

LocalText HeaderTextWithDefaults(const WebRequestParams& p, std::string_view verb) {
  // Working copy of the header text with the defaults it lacks.
  LocalText work = p.headerText;
  if (p.addDefaultHeaders.value_or(true)) {
    const std::pair<std::string_view, LocalText> defaults[] = {
        {"Accept:", "Accept: */*"},
        {"Referer:", "Referer: " + p.url},
        {"Accept-Language:", "Accept-Language: zh-cn"},
        {"User-Agent:", "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)"},
        {"Content-Type:", "Content-Type: application/x-www-form-urlencoded"},
    };
    for (const auto& [probe, line] : defaults) {
      if (probe == "Content-Type:" && verb != "POST") continue;
      // The probe is found anywhere in the text, letter case ignored. With empty header text each
      // default starts with CR LF, leaving an empty first line that later steps drop.
      if (FindIgnoringAsciiCase(work, probe) == LocalView::npos) {
        work.append("\r\n");
        work.append(line);
      }
    }
  }
  if (p.normaliseHeaderNames.value_or(true)) work = NormaliseHeaderText(work);
  return work;
}

void StripCookiePrefixes(LocalText& cookie) {
  constexpr LocalView kPrefix = "Cookie:";
  if (ContainsIgnoringAsciiCase(cookie, kPrefix) && FindIgnoringAsciiCase(cookie, kPrefix) != LocalView::npos)
    cookie = RemoveAllIgnoringAsciiCase(cookie, kPrefix);
}

HeaderList RequestHeaders(const LocalText* cookie, LocalView headerText) {
  HeaderList headers;
  // Set first so that the cookie leads the list; a Cookie line in the text replaces its value in
  // place.
  if (cookie != nullptr) headers.set("Cookie", *cookie);

  if (headerText.find("\r\n") == LocalText::npos) {
    headers.set(HeaderNameOf(headerText), HeaderValueOf(headerText));
  } else {
    for (const LocalText& piece : SplitLocal(headerText, "\r\n")) {
      if (piece.empty()) continue;
      const LocalText name = HeaderNameOf(piece);
      const LocalText value = HeaderValueOf(piece);
      if (name == "Connection" && value == "keep-alive") continue;
      headers.set(name, value);
    }
  }
  return headers;
}

}  // namespace lumbrin
