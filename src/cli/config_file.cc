#include "cli/config_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace lumbrin::cli {
namespace {

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool IsKeyName(const std::string& key) {
  if (key.empty() || key.size() > 40) return false;
  for (const char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

bool IsProfileName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

std::string ExpandHome(const std::string& value) {
  if (value.rfind("~/", 0) != 0) return value;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return value;
  return std::string(home) + value.substr(1);
}

std::string DefaultConfigPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/lumbrin/export.conf";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/lumbrin/export.conf";
  return {};
}

ConfigRead ReadConfigFile(const std::string& path, bool mustExist) {
  ConfigRead result;
  const auto fail = [&](int line, const std::string& why) {
    result.config.reset();
    result.error = path + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + why;
    return result;
  };
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    if (!mustExist && (ec == std::errc::no_such_file_or_directory || !ec)) {
      result.config = ConfigFile{path, {}, {}};
      return result;
    }
    return fail(0, ec ? ec.message() : "no such file");
  }
  if (!std::filesystem::is_regular_file(status)) return fail(0, "not a plain file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(0, std::strerror(errno));
  std::string text(kMaxConfigBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxConfigBytes)
    return fail(0, "larger than " + std::to_string(kMaxConfigBytes / 1024) + " KiB");
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);

  ConfigFile config;
  config.path = path;
  std::map<std::string, int> profileLines;
  std::vector<ConfigSetting>* section = &config.defaults;
  std::istringstream lines(text);
  std::string raw;
  for (int number = 1; std::getline(lines, raw); ++number) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    for (const char c : raw) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
        return fail(number, "a control character in the line");
      }
    }
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line.back() != ']') return fail(number, "a section is written [profile NAME]");
      const std::string inside = Trim(line.substr(1, line.size() - 2));
      if (inside.rfind("profile", 0) != 0 || inside.size() < 8 || (inside[7] != ' ' && inside[7] != '\t')) {
        return fail(number, "unknown section; sections are written [profile NAME]");
      }
      const std::string name = Trim(inside.substr(7));
      if (!IsProfileName(name)) {
        return fail(number, "a profile's name is letters, digits, '.', '_' and '-' (at most 64)");
      }
      if (const auto seen = profileLines.find(name); seen != profileLines.end()) {
        return fail(number,
                    "profile " + name + " is already defined at line " + std::to_string(seen->second));
      }
      profileLines[name] = number;
      section = &config.profiles[name];
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) return fail(number, "expected key = value");
    const std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    if (!IsKeyName(key))
      return fail(number, "expected key = value, with a key of lower-case letters and '-'");
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    section->push_back({key, value, number});
  }
  result.config = std::move(config);
  return result;
}

}  // namespace lumbrin::cli
