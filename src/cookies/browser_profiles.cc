#include "cookies/browser_profiles.h"

#include <pwd.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

namespace lumbrin::cookies {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxIniBytes = 256 * 1024;
constexpr std::size_t kMaxLocalStateBytes = 8 * 1024 * 1024;
// Folders looked at in one user-data folder, and profiles named in a message.
constexpr std::size_t kMaxFolders = 1000;
constexpr std::size_t kMaxNamed = 20;
constexpr std::size_t kMaxNameBytes = 80;

bool IsDirectory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool Exists(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// A relative path from a browser's own settings that stays below its base.
bool StaysInside(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute()) return false;
  for (const auto& part : relative) {
    if (part == "..") return false;
  }
  return true;
}

std::optional<std::string> ReadSmallFile(const fs::path& file, std::size_t limit) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > limit) return std::nullopt;
  return text;
}

// A name from a browser's settings, fit for a message: no control
// characters, bounded.
std::string Shown(std::string name) {
  if (name.size() > kMaxNameBytes) name = name.substr(0, kMaxNameBytes) + "...";
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return name;
}

std::string Listed(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kMaxNamed; ++i)
    text += (i == 0 ? "" : ", ") + Shown(names[i]);
  if (names.size() > kMaxNamed) text += " and " + std::to_string(names.size() - kMaxNamed) + " more";
  return text;
}

ProfileChoice Problem(std::string text) {
  ProfileChoice choice;
  choice.problem = std::move(text);
  return choice;
}

// ---- Firefox ----

struct FirefoxEntry {
  std::string name;
  std::string path;
  bool relative = true;
  bool isDefault = false;
};

struct ProfilesIni {
  std::vector<FirefoxEntry> profiles;
  std::vector<std::string> inUse;  // the Default= of each installation: the profile it opens
};

// Calls `line` with each key=value and the section it stands in.
void ForEachIniValue(
    const std::string& text,
    const std::function<void(const std::string&, const std::string&, const std::string&)>& line) {
  std::string section;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string current = text.substr(start, end - start);
    start = end + 1;
    if (!current.empty() && current.back() == '\r') current.pop_back();
    if (current.empty() || current[0] == ';' || current[0] == '#') continue;
    if (current[0] == '[') {
      section = current.substr(1, current.find(']') - 1);
      continue;
    }
    const auto eq = current.find('=');
    if (eq != std::string::npos) line(section, current.substr(0, eq), current.substr(eq + 1));
  }
}

std::optional<ProfilesIni> ReadProfilesIni(const fs::path& root) {
  const auto text = ReadSmallFile(root / "profiles.ini", kMaxIniBytes);
  if (!text) return std::nullopt;
  ProfilesIni ini;
  std::string lastSection;
  ForEachIniValue(*text, [&](const std::string& section, const std::string& key, const std::string& value) {
    if (section.rfind("Install", 0) == 0) {
      if (key == "Default") ini.inUse.push_back(value);
      return;
    }
    if (section.rfind("Profile", 0) != 0) return;
    if (section != lastSection || ini.profiles.empty()) ini.profiles.emplace_back();
    lastSection = section;
    FirefoxEntry& profile = ini.profiles.back();
    if (key == "Name") profile.name = value;
    if (key == "Path") profile.path = value;
    if (key == "IsRelative") profile.relative = value != "0";
    if (key == "Default") profile.isDefault = value == "1";
  });
  // Newer versions keep the installations' profiles in installs.ini.
  if (const auto installs = ReadSmallFile(root / "installs.ini", kMaxIniBytes)) {
    ForEachIniValue(*installs, [&](const std::string&, const std::string& key, const std::string& value) {
      if (key == "Default") ini.inUse.push_back(value);
    });
  }
  return ini;
}

std::vector<fs::path> FirefoxRoots() {
  // Where the usual package (both its folders), the snap (Ubuntu's default)
  // and the flatpak keep the profiles, in that order.
  const fs::path home = HomeDir();
  return {ConfigDir() / "mozilla" / "firefox", home / ".mozilla" / "firefox",
          home / "snap" / "firefox" / "common" / ".mozilla" / "firefox",
          home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox"};
}

std::optional<fs::path> Resolve(const fs::path& root, const FirefoxEntry& profile) {
  if (!profile.relative) return fs::path(profile.path);
  if (!StaysInside(profile.path)) return std::nullopt;
  return root / profile.path;
}

std::string NameOf(const FirefoxEntry& profile) {
  return profile.name.empty() ? fs::path(profile.path).filename().string() : profile.name;
}

ProfileChoice ChooseFirefox(const fs::path& root, const ProfilesIni& ini, const std::string& wanted) {
  const std::string where = (root / "profiles.ini").string();
  std::vector<std::string> names;
  for (const FirefoxEntry& profile : ini.profiles) names.push_back(NameOf(profile));
  std::vector<const FirefoxEntry*> chosen;
  if (!wanted.empty()) {
    for (const FirefoxEntry& profile : ini.profiles) {
      if (profile.name == wanted || fs::path(profile.path).filename() == wanted) {
        chosen = {&profile};
        break;
      }
    }
    if (chosen.empty() && StaysInside(wanted) && IsDirectory(root / wanted)) {
      ProfileChoice choice;
      choice.dir = root / wanted;
      choice.lockDir = choice.dir;
      return choice;
    }
    if (chosen.empty()) {
      return Problem("no Firefox profile named " + Shown(wanted) + " in " + where +
                     (names.empty() ? std::string() : " (it lists " + Listed(names) + ")"));
    }
  } else {
    // The profile an installation opens, else the one marked default, else
    // the only one.
    for (const FirefoxEntry& profile : ini.profiles) {
      if (std::find(ini.inUse.begin(), ini.inUse.end(), profile.path) != ini.inUse.end())
        chosen.push_back(&profile);
    }
    if (chosen.empty()) {
      for (const FirefoxEntry& profile : ini.profiles) {
        if (profile.isDefault) chosen.push_back(&profile);
      }
    }
    if (chosen.empty() && ini.profiles.size() == 1) chosen.push_back(&ini.profiles.front());
    if (ini.profiles.empty()) return Problem("no Firefox profile is listed in " + where);
    if (chosen.size() != 1) {
      std::vector<std::string> candidates;
      candidates.reserve(chosen.size());
      for (const FirefoxEntry* profile : chosen) candidates.push_back(NameOf(*profile));
      return Problem("several Firefox profiles are in " + root.string() +
                     " and none is the one in use: name one "
                     "as firefox:PROFILE (" +
                     Listed(candidates.empty() ? names : candidates) + ")");
    }
  }
  const auto dir = Resolve(root, *chosen.front());
  if (!dir) return Problem("the Firefox profile's folder in " + where + " lies outside it");
  ProfileChoice choice;
  choice.dir = *dir;
  choice.lockDir = *dir;
  return choice;
}

// ---- Chromium ----

std::vector<fs::path> ChromiumDataDirs(const std::string& browser) {
  if (browser == "chrome") return {ConfigDir() / "google-chrome"};
  // Ubuntu's Chromium is a snap, with its own configuration folder.
  return {ConfigDir() / "chromium", HomeDir() / "snap" / "chromium" / "common" / "chromium"};
}

bool HasCookieStore(const fs::path& profile) {
  // Newer versions keep it under Network/.
  return Exists(profile / "Network" / "Cookies") || Exists(profile / "Cookies");
}

struct LocalState {
  std::string lastUsed;
  std::vector<std::pair<std::string, std::string>> names;  // folder, name shown
};

LocalState ReadLocalState(const fs::path& dataDir) {
  LocalState state;
  auto text = ReadSmallFile(dataDir / "Local State", kMaxLocalStateBytes);
  if (!text) return state;
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(text->data(), text->size());
  if (document.HasParseError() || !document.IsObject()) return state;
  const auto profile = document.FindMember("profile");
  if (profile == document.MemberEnd() || !profile->value.IsObject()) return state;
  const auto& p = profile->value;
  if (const auto last = p.FindMember("last_used"); last != p.MemberEnd() && last->value.IsString()) {
    state.lastUsed.assign(last->value.GetString(), last->value.GetStringLength());
  }
  if (const auto cache = p.FindMember("info_cache"); cache != p.MemberEnd() && cache->value.IsObject()) {
    for (const auto& entry : cache->value.GetObject()) {
      if (!entry.value.IsObject() || state.names.size() >= kMaxFolders) continue;
      const auto name = entry.value.FindMember("name");
      if (name == entry.value.MemberEnd() || !name->value.IsString()) continue;
      state.names.emplace_back(std::string(entry.name.GetString(), entry.name.GetStringLength()),
                               std::string(name->value.GetString(), name->value.GetStringLength()));
    }
  }
  return state;
}

// The profile folders of a user-data folder that hold a cookie store, sorted.
std::vector<std::string> ChromiumProfileFolders(const fs::path& dataDir) {
  std::vector<std::string> folders;
  std::error_code error;
  fs::directory_iterator it(dataDir, error);
  std::size_t seen = 0;
  for (; !error && it != fs::directory_iterator() && ++seen <= kMaxFolders; it.increment(error)) {
    if (it->is_directory(error) && HasCookieStore(it->path()))
      folders.push_back(it->path().filename().string());
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

ProfileChoice ChooseChromium(const std::string& browser, const fs::path& dataDir, const std::string& wanted) {
  ProfileChoice choice;
  choice.lockDir = dataDir;
  const LocalState state = ReadLocalState(dataDir);
  const std::vector<std::string> folders = ChromiumProfileFolders(dataDir);
  if (!wanted.empty()) {
    if (StaysInside(wanted) && IsDirectory(dataDir / wanted)) {
      choice.dir = dataDir / wanted;
      return choice;
    }
    for (const auto& [folder, name] : state.names) {
      if (name == wanted && StaysInside(folder) && IsDirectory(dataDir / folder)) {
        choice.dir = dataDir / folder;
        return choice;
      }
    }
    return Problem("no " + browser + " profile named " + Shown(wanted) + " in " + dataDir.string() +
                   (folders.empty() ? std::string() : " (it holds " + Listed(folders) + ")"));
  }
  // The profile used last, else "Default", else the only one.
  for (const std::string& candidate : {state.lastUsed, std::string("Default")}) {
    if (StaysInside(candidate) && HasCookieStore(dataDir / candidate)) {
      choice.dir = dataDir / candidate;
      return choice;
    }
  }
  if (folders.size() == 1) {
    choice.dir = dataDir / folders.front();
    return choice;
  }
  if (folders.empty()) {
    return Problem("the " + browser + " folder " + dataDir.string() +
                   " holds no profile with a cookie store (" + browser +
                   " writes it once a page has been opened)");
  }
  return Problem("several " + browser + " profiles are in " + dataDir.string() +
                 " and none is the one used last: name one as " + browser + ":PROFILE (" + Listed(folders) +
                 ")");
}

}  // namespace

fs::path HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return {};
}

fs::path ConfigDir() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
    return config;
  return HomeDir() / ".config";
}

ProfileChoice FindFirefoxProfile(const std::string& wanted) {
  if (wanted.find('/') != std::string::npos) {
    const fs::path given = wanted;
    // A profiles folder: its profile in use.
    if (const auto ini = ReadProfilesIni(given)) return ChooseFirefox(given, *ini, {});
    if (!IsDirectory(given)) return Problem("the Firefox profile folder " + wanted + " does not exist");
    ProfileChoice choice;
    choice.dir = given;
    choice.lockDir = given;
    return choice;
  }
  const std::vector<fs::path> roots = FirefoxRoots();
  for (const fs::path& root : roots) {
    if (const auto ini = ReadProfilesIni(root)) return ChooseFirefox(root, *ini, wanted);
  }
  std::string problem = "no Firefox profile found (looked for profiles.ini in";
  for (std::size_t i = 0; i < roots.size(); ++i) problem += (i == 0 ? " " : ", ") + roots[i].string();
  return Problem(problem + ")");
}

ProfileChoice FindChromiumProfile(const std::string& browser, const std::string& wanted) {
  if (wanted.find('/') != std::string::npos) {
    const fs::path given = wanted;
    if (HasCookieStore(given)) {
      ProfileChoice choice;
      choice.dir = given;
      choice.lockDir = given.parent_path();
      return choice;
    }
    if (!IsDirectory(given)) return Problem("no " + browser + " profile found (looked for " + wanted + ")");
    // A user-data folder (--user-data-dir): its profile used last.
    return ChooseChromium(browser, given, {});
  }
  const std::vector<fs::path> dataDirs = ChromiumDataDirs(browser);
  for (const fs::path& dataDir : dataDirs) {
    if (IsDirectory(dataDir)) return ChooseChromium(browser, dataDir, wanted);
  }
  return Problem("no " + browser + " profile found (looked for " + dataDirs.front().string() + ")");
}

std::vector<BrowserProfile> FindBrowserProfiles() {
  std::vector<BrowserProfile> found;
  std::set<fs::path> seen;
  for (const fs::path& root : FirefoxRoots()) {
    const auto ini = ReadProfilesIni(root);
    if (!ini) continue;
    for (const FirefoxEntry& profile : ini->profiles) {
      const auto dir = Resolve(root, profile);
      if (!dir || !IsDirectory(*dir) || !seen.insert(dir->lexically_normal()).second) continue;
      found.push_back({"firefox", Shown(NameOf(profile)), "firefox:" + dir->string()});
    }
  }
  for (const std::string browser : {"chromium", "chrome"}) {
    for (const fs::path& dataDir : ChromiumDataDirs(browser)) {
      const LocalState state = ReadLocalState(dataDir);
      for (const std::string& folder : ChromiumProfileFolders(dataDir)) {
        std::string name = folder;
        for (const auto& [f, shown] : state.names) {
          if (f == folder && !shown.empty()) name = shown;
        }
        if (!seen.insert((dataDir / folder).lexically_normal()).second) continue;
        found.push_back({browser, Shown(name), browser + ":" + (dataDir / folder).string()});
      }
    }
  }
  return found;
}

}  // namespace lumbrin::cookies
