#pragma once
// lumbrin-export's configuration file: defaults and named profiles for
// unattended runs, keyed by the long options' names.
//
//   # defaults for every profile
//   jobs = 4
//   [profile photos]
//   out = ~/Backups/photos
//   cookie-file = ~/.config/lumbrin/photos.cookies.txt
//
// Lines are "key = value", "[profile NAME]", blank, or comments starting
// with "#" or ";". A value may be put in double quotes (kept as written
// inside them). Only where the cookie is read from goes in here, never the
// cookie: no key takes one.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumbrin::cli {

// A configuration file larger than this is refused: no one writes that much.
inline constexpr std::size_t kMaxConfigBytes = 256 * 1024;

struct ConfigSetting {
  std::string key;  // an option's name without "--"
  std::string value;
  int line = 0;  // 1-based, for messages
};

struct ConfigFile {
  std::string path;
  std::vector<ConfigSetting> defaults;                         // before the first section
  std::map<std::string, std::vector<ConfigSetting>> profiles;  // by name
};

struct ConfigRead {
  std::optional<ConfigFile> config;  // empty: see error
  std::string error;                 // "FILE:LINE: why" or "FILE: why"; never repeats a value
};

// Reads the file at `path`. When `mustExist` is false a missing file reads
// as an empty configuration.
[[nodiscard]] ConfigRead ReadConfigFile(const std::string& path, bool mustExist);

// $XDG_CONFIG_HOME/lumbrin/export.conf, else ~/.config/lumbrin/export.conf;
// empty when neither variable gives an absolute folder.
[[nodiscard]] std::string DefaultConfigPath();

// Whether `name` may name a profile: letters, digits, ".", "_", "-", at
// most 64 (it also names a systemd unit instance).
[[nodiscard]] bool IsProfileName(const std::string& name);

// `value` with a leading "~/" made the home folder ($HOME); as it is
// otherwise.
[[nodiscard]] std::string ExpandHome(const std::string& value);

}  // namespace lumbrin::cli
