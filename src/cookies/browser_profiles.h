#pragma once
// Where the browsers on this machine keep their profiles, and which profile
// a user's choice means: Firefox's profiles folders (profiles.ini and
// installs.ini) and Chromium's (or Chrome's) user-data folders (its
// "Local State"). Everything read here is an untrusted file: bounded in
// size, and a folder named in it must stay inside its parent.

#include <filesystem>
#include <string>
#include <vector>

namespace lumbrin::cookies {

// $HOME (else the password database's), and $XDG_CONFIG_HOME (else
// $HOME/.config).
[[nodiscard]] std::filesystem::path HomeDir();
[[nodiscard]] std::filesystem::path ConfigDir();

struct ProfileChoice {
  std::filesystem::path dir;      // the profile folder; empty: see problem
  std::filesystem::path lockDir;  // where the running browser leaves its lock
  std::string problem;            // a full sentence
};

// `wanted`: empty for the default profile, a profile's name or folder name,
// or a path to a profile folder or to a folder of profiles (Firefox's
// profiles folder, Chromium's --user-data-dir).
[[nodiscard]] ProfileChoice FindFirefoxProfile(const std::string& wanted);
// `browser`: "chromium" or "chrome".
[[nodiscard]] ProfileChoice FindChromiumProfile(const std::string& browser, const std::string& wanted);

// A profile found on this machine, for a user to pick.
struct BrowserProfile {
  std::string browser;  // "firefox", "chromium", "chrome"
  std::string name;     // as the browser shows it (UTF-8)
  std::string choice;   // for ReadBrowserCookies: "BROWSER:/path/to/profile"
};
[[nodiscard]] std::vector<BrowserProfile> FindBrowserProfiles();

}  // namespace lumbrin::cookies
