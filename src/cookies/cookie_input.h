#pragma once
// Getting the session cookie: from a file or standard input in any of the
// shapes users have it (see cookie_formats.h), typed at a hidden prompt, or
// from a browser's store (see browser_cookies.h); the front end asks for a
// typed one. The cookie is a secret:
// it is never printed, logged or stored by the exporter, and no message
// here repeats any of it.

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/text.h"

namespace lumbrin::cookies {

// Bound on the cookie sent; browsers keep far less per site.
inline constexpr std::size_t kMaxCookieBytes = 64 * 1024;
// Bound on a cookie file: a cookies.txt of a whole browser is larger.
inline constexpr std::size_t kMaxCookieFileBytes = 16 * 1024 * 1024;

// Why `path` cannot be read as a small file, in a few words ("no such
// file", "permission denied", "it is a folder"); empty when it can.
[[nodiscard]] std::string UnreadableFileProblem(const std::string& path);

// A line the user typed at the front end's hidden prompt.
struct PromptRead {
  std::optional<std::string> line;  // empty: none, see problem
  std::string problem;
  bool interrupted = false;
};

struct CookieSource {
  std::string file;        // a path, "-" for standard input, or empty
  std::string browser;     // "firefox[:PROFILE]" and the like, or empty
  std::string serviceUrl;  // whose cookies are wanted
  // Set when standard input is a terminal: "-" asks through it (one line,
  // not shown) instead of reading `in`.
  std::function<PromptRead()> prompt;
};

struct ObtainedCookie {
  LocalText cookie;     // empty: none, see problem
  std::string problem;  // a full sentence, safe to print
  bool interrupted = false;
  std::int64_t sessionExpires =
      0;  // Unix seconds the earliest-expiring cookie sent expires; 0: unknown or a session cookie
  std::vector<std::string> warnings;  // full sentences, safe to print; the run goes on
};

// "2026-05-01 12:00 UTC", how messages give a cookie's expiry.
[[nodiscard]] std::string ExpiryText(std::int64_t unixSeconds);

// The cookie header for the service from `source`, or why there is none.
// Reads `in` for "-" when it is no terminal.
[[nodiscard]] ObtainedCookie ObtainCookie(const CookieSource& source, std::istream& in);

}  // namespace lumbrin::cookies
