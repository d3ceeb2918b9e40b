#pragma once
// The service's cookies read straight from a browser's store on this
// machine: Firefox's cookies.sqlite with its session store, and Chromium's
// (or Chrome's) Cookies database. The stores are found under $HOME (and $XDG_CONFIG_HOME) and are
// untrusted files: each is copied into a private folder (the browser may
// hold it locked), opened read-only, and read with bounds on its size, the
// rows and the work SQLite may do.

#include <string>
#include <vector>

#include "cookies/cookie_formats.h"

namespace lumbrin::cookies {

struct BrowserCookies {
  std::vector<CookieRecord> records;  // those whose domain matches the target's host
  std::string problem;                // non-empty: why none could be read, a full sentence
  // The browser holds the profile open: a sign-in of the last seconds may
  // not be written yet.
  bool storeMayBeBehind = false;
};

// `choice` is "firefox", "chromium" or "chrome", optionally followed by
// ":PROFILE" (a profile's name or folder name, or a path to its folder or
// to the browser's folder of profiles); see browser_profiles.h.
[[nodiscard]] BrowserCookies ReadBrowserCookies(const std::string& choice, const CookieTarget& target);

// Whether `choice` names a browser ReadBrowserCookies knows.
[[nodiscard]] bool IsKnownBrowser(const std::string& choice);

}  // namespace lumbrin::cookies
