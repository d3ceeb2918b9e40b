#include "cookies/cookie_formats.h"

#include <array>
#include <charconv>
#include <chrono>

#include "gallery/service.h"
#include "http/http_date.h"
#include "text/web_address.h"

namespace lumbrin::cookies {
namespace {

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerCopy(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = Lower(c);
  return lower;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(
        line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsHeaderLine(std::string_view line) {
  return line.size() >= 7 && EqualsNoCase(line.substr(0, 7), "Cookie:");
}

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

std::optional<bool> ParseTrueFalse(std::string_view text) {
  if (EqualsNoCase(text, "TRUE")) return true;
  if (EqualsNoCase(text, "FALSE")) return false;
  return std::nullopt;
}

// "2027-01-31T12:00:00.000Z" (the seconds part and zone optional, taken as
// UTC) as Unix seconds.
std::optional<std::int64_t> ParseIsoTime(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = ParseInteger(text.substr(0, 4));
  const auto month = ParseInteger(text.substr(5, 2));
  const auto day = ParseInteger(text.substr(8, 2));
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  std::int64_t seconds = 0;
  if (text.size() >= 19 && (text[10] == 'T' || text[10] == ' ') && text[13] == ':' && text[16] == ':') {
    const auto h = ParseInteger(text.substr(11, 2));
    const auto mi = ParseInteger(text.substr(14, 2));
    const auto s = ParseInteger(text.substr(17, 2));
    if (!h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    seconds = *h * 3600 + *mi * 60 + *s;
  }
  // A day past the month's end runs into the next month, as it always has.
  const std::chrono::sys_days date{std::chrono::year{static_cast<int>(*year)} /
                                   static_cast<unsigned>(*month) / static_cast<unsigned>(*day)};
  return static_cast<std::int64_t>(date.time_since_epoch().count()) * 86400 + seconds;
}

bool LooksLikeHost(std::string_view text) {
  if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  if (text.empty() || text.size() > 253) return false;
  bool separator = false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
    separator = separator || c == '.' || c == ':';
  }
  return separator || EqualsNoCase(text, "localhost");
}

// One line of a Netscape cookies.txt: domain, include-subdomains, path,
// secure, expiry, name, value (a writer may leave out an empty value).
std::optional<CookieRecord> CookiesTxtLine(std::string_view line) {
  constexpr std::string_view kHttpOnly = "#HttpOnly_";
  if (line.size() > kHttpOnly.size() && EqualsNoCase(line.substr(0, kHttpOnly.size()), kHttpOnly)) {
    line.remove_prefix(kHttpOnly.size());
  }
  const auto fields = SplitTabs(line);
  if (fields.size() != 7 && fields.size() != 6) return std::nullopt;
  const auto subdomains = ParseTrueFalse(fields[1]);
  const auto secure = ParseTrueFalse(fields[3]);
  const auto expires = ParseInteger(fields[4]);
  if (!subdomains || !secure || !expires || !LooksLikeHost(fields[0]) || fields[5].empty())
    return std::nullopt;
  CookieRecord record;
  record.domain = std::string(fields[0]);
  // wget writes a host with its port when that is not 80
  // ("127.0.0.1:18090"); cookies do not tell ports apart.
  if (const auto colon = record.domain.rfind(':');
      colon != std::string::npos && colon + 1 < record.domain.size() &&
      record.domain.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
      (record.domain.find(':') == colon || record.domain[colon - 1] == ']')) {
    record.domain.resize(colon);
  }
  record.hostOnly = !*subdomains;
  record.path = std::string(fields[2]);
  record.secure = *secure;
  record.expires = *expires < 0 ? 1 : *expires;  // negative: long expired
  record.name = std::string(fields[5]);
  if (fields.size() == 7) record.value = std::string(fields[6]);
  return record;
}

// One row copied from the developer tools' cookie table: name, value,
// domain, path, expires ("Session" or an ISO time), size, HttpOnly,
// Secure ("✓"), ... Only the first three are required.
std::optional<CookieRecord> TableRow(std::string_view line) {
  const auto fields = SplitTabs(line);
  if (fields.size() < 3) return std::nullopt;
  const std::string_view name = TrimSpaces(fields[0]);
  const std::string_view domain = TrimSpaces(fields[2]);
  if (name.empty() || !LooksLikeHost(domain)) return std::nullopt;
  CookieRecord record;
  record.name = std::string(name);
  record.value = std::string(fields[1]);
  record.domain = std::string(domain);
  record.hostOnly = domain.front() != '.';
  if (fields.size() > 3 && !TrimSpaces(fields[3]).empty()) record.path = std::string(TrimSpaces(fields[3]));
  if (fields.size() > 4) {
    // "Session", a Max-Age, or anything unreadable: kept as a session cookie.
    const std::string_view expires = TrimSpaces(fields[4]);
    auto when = ParseIsoTime(expires);
    // Firefox's table shows an HTTP date.
    if (!when) {
      if (const auto date = ParseHttpDate(expires)) when = date->time_since_epoch().count();
    }
    if (when) record.expires = *when <= 0 ? 1 : *when;
  }
  if (fields.size() > 7) {
    const std::string_view flag = TrimSpaces(fields[7]);
    record.secure = flag == "\xE2\x9C\x93" || EqualsNoCase(flag, "true");
  }
  return record;
}

bool IsTableHeading(std::string_view line) {
  const auto fields = SplitTabs(line);
  return fields.size() >= 3 && EqualsNoCase(TrimSpaces(fields[0]), "Name") &&
         EqualsNoCase(TrimSpaces(fields[2]), "Domain");
}

bool IsCommentLine(std::string_view line) {
  constexpr std::string_view kHttpOnly = "#HttpOnly_";
  return !line.empty() && line.front() == '#' &&
         !(line.size() > kHttpOnly.size() && EqualsNoCase(line.substr(0, kHttpOnly.size()), kHttpOnly));
}

// `host` without IPv6 brackets.
bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (host.size() > 10 && host.substr(host.size() - 10) == ".localhost") return true;
  return host.substr(0, 4) == "127." && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

bool IsIpAddress(std::string_view host) {
  return host.find(':') != std::string_view::npos ||
         host.find_first_not_of("0123456789.") == std::string_view::npos;
}

std::string_view StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// RFC 6265 5.1.4.
bool PathMatches(std::string_view requestPath, std::string_view cookiePath) {
  if (cookiePath.empty() || cookiePath.front() != '/') cookiePath = "/";
  if (requestPath.substr(0, cookiePath.size()) != cookiePath) return false;
  return requestPath.size() == cookiePath.size() || cookiePath.back() == '/' ||
         requestPath[cookiePath.size()] == '/';
}

bool FitsInHeader(std::string_view text, bool isName) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ';' || (isName && c == '=')) return false;
  }
  return true;
}

}  // namespace

ParsedCookieText ParseCookieText(std::string_view raw) {
  ParsedCookieText parsed;
  if (raw.substr(0, 16) == std::string_view("SQLite format 3\0", 16)) {
    parsed.seen = "an SQLite database (for a browser's own store, use --cookies-from-browser)";
    return parsed;
  }
  if (raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
  for (const char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\r' && c != '\n' && c != '\f') || u == 0x7f) {
      parsed.seen = "a binary file";
      return parsed;
    }
  }

  std::vector<std::string_view> lines;
  bool cookiesTxtHeading = false;
  for (std::string_view rest = raw; !rest.empty();) {
    const auto end = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Blanks at the ends are no columns: a cookies.txt line with an empty
    // value ends in a tab, a table's empty last columns are tabs.
    line = TrimBlanks(line);
    if (line.empty()) continue;
    if (IsCommentLine(line)) {
      cookiesTxtHeading = cookiesTxtHeading || line.find("HTTP Cookie File") != std::string_view::npos;
      continue;
    }
    lines.push_back(line);
  }

  std::vector<CookieRecord> txt;
  std::vector<CookieRecord> table;
  std::size_t tabbed = 0;
  std::size_t headings = 0;
  for (const std::string_view line : lines) {
    if (line.find('\t') == std::string_view::npos || IsHeaderLine(line)) continue;
    ++tabbed;
    if (auto record = CookiesTxtLine(line)) txt.push_back(std::move(*record));
    if (IsTableHeading(line)) {
      ++headings;
    } else if (auto row = TableRow(line)) {
      table.push_back(std::move(*row));
    }
  }
  if ((!lines.empty() || cookiesTxtHeading) && txt.size() == lines.size()) {
    parsed.format = CookieFormat::CookiesTxt;
    parsed.records = std::move(txt);
    return parsed;
  }
  if (!table.empty() && table.size() + headings == lines.size()) {
    parsed.format = CookieFormat::DevToolsTable;
    parsed.records = std::move(table);
    return parsed;
  }
  if (tabbed > 0) {
    parsed.seen = "tab-separated lines that are neither cookies.txt nor a cookie table";
    return parsed;
  }

  // The Cookie header: "name=value; ..." on one line, or broken over lines.
  for (std::string_view line : lines) {
    if (IsHeaderLine(line)) line = TrimBlanks(line.substr(7));
    while (!line.empty() && (line.back() == ';' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.find('=') == std::string_view::npos) {
      parsed.header.clear();
      parsed.seen = "text with no name=value pair on a line";
      return parsed;
    }
    if (!parsed.header.empty()) parsed.header += "; ";
    parsed.header += line;
  }
  parsed.format = CookieFormat::HeaderText;
  return parsed;
}

std::optional<CookieTarget> CookieTargetOf(std::string_view serviceUrl) {
  const std::optional<WebAddress> address = WebAddress::Parse(serviceUrl);
  if (!address || !address->isWeb() || address->hasUserInfo()) return std::nullopt;
  CookieTarget target;
  target.host = address->host();
  target.secure = address->isHttps() || IsLoopbackHost(address->bareHost());
  return target;
}

bool CookieDomainMatches(std::string_view host, std::string_view domain, bool hostOnly) {
  const std::string h = LowerCopy(StripBrackets(host));
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  const std::string d = LowerCopy(StripBrackets(domain));
  if (d.empty()) return false;
  if (h == d) return true;
  if (hostOnly || IsIpAddress(h) || h.size() <= d.size()) return false;
  return h.compare(h.size() - d.size(), d.size(), d) == 0 && h[h.size() - d.size() - 1] == '.';
}

bool CookieApplies(const CookieRecord& cookie, const CookieTarget& target, std::int64_t now) {
  // The paths the service's requests that carry the cookie go to.
  if (!CookieDomainMatches(target.host, cookie.domain, cookie.hostOnly)) return false;
  if (cookie.secure && !target.secure) return false;
  if (cookie.expires != 0 && cookie.expires <= now) return false;
  if (cookie.name.empty() || !FitsInHeader(cookie.name, true) || !FitsInHeader(cookie.value, false))
    return false;
  for (const std::string_view path : kServicePaths) {
    if (PathMatches(path, cookie.path)) return true;
  }
  return false;
}

std::string CookieHeaderFor(const std::vector<CookieRecord>& records, const CookieTarget& target,
                            std::int64_t now) {
  std::string header;
  for (const CookieRecord& cookie : records) {
    if (!CookieApplies(cookie, target, now)) continue;
    if (!header.empty()) header += "; ";
    header += cookie.name;
    header += '=';
    header += cookie.value;
  }
  return header;
}

}  // namespace lumbrin::cookies
