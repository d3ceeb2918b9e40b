// Cookie files in any of the formats the exporter reads, on arbitrary bytes.
// Besides crashes and sanitizer reports, the checks below abort on a header
// that could not have come from the input or could break a request.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cookies/cookie_formats.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto parsed = lumbrin::cookies::ParseCookieText(raw);
  Check(parsed.format != lumbrin::cookies::CookieFormat::Unknown || !parsed.seen.empty());
  Check(parsed.header.size() <= 2 * raw.size());  // a line break becomes "; "
  const auto target = lumbrin::cookies::CookieTargetOf("https://gallery.example.com");
  Check(target.has_value());
  const std::string header = lumbrin::cookies::CookieHeaderFor(parsed.records, *target, 1700000000);
  for (const char c : header) Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  Check(header.size() <= raw.size() + 3 * parsed.records.size());
  return 0;
}
