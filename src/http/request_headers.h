#pragma once
// The request headers of one web request: the caller's header text with the
// defaults it lacks, the cookie, and the list libcurl sends. Internal to
// lumbrin_http; used by one request on its own thread.

#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "http/curl_handles.h"
#include "http/web_request.h"

namespace lumbrin {

[[nodiscard]] inline bool IsLineBreak(char c) noexcept {
  return c == '\r' || c == '\n';
}

// Request headers as the request object would hold them: setting a name that
// is already present (letter case ignored) replaces its value in place.
class HeaderList {
public:
  void set(LocalView name, LocalView value);
  [[nodiscard]] bool has(std::string_view name) const;
  // libcurl's list; "Name;" is its way of sending a header with an empty value.
  // Null when libcurl cannot make it.
  [[nodiscard]] SlistPtr toSlist(bool hasBody) const;

private:
  std::vector<std::pair<LocalText, LocalText>> entries_;
};

// The caller's header text with the default headers it lacks (unless the
// caller turned them off), names normalised unless turned off.
[[nodiscard]] LocalText HeaderTextWithDefaults(const WebRequestParams& p, std::string_view verb);
// Removes the "Cookie:" prefixes a pasted cookie may carry, in place.
void StripCookiePrefixes(LocalText& cookie);
// The headers to send: the cookie first (null: none; already stripped of
// its prefixes), then the lines of `headerText`.
[[nodiscard]] HeaderList RequestHeaders(const LocalText* cookie, LocalView headerText);

}  // namespace lumbrin
