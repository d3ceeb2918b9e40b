#include "export/name_plan.h"

#include "export/summary.h"
#include "gallery/file_names.h"
#include "gallery/name_fold.h"
#include "text/charset.h"

namespace lumbrin::exporter {
namespace {

bool Digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

}  // namespace

std::string DayFolder(const std::string& day) {
  if (day.size() != 8 || !Digits(day)) return {};
  return day.substr(0, 4) + "/" + day.substr(4, 2) + "/" + day.substr(6, 2);
}

bool IsExportPath(const std::string& path) {
  std::string name = path;
  if (path.size() > 11 && path[4] == '/' && path[7] == '/' && path[10] == '/') {
    if (!Digits(path.substr(0, 4)) || !Digits(path.substr(5, 2)) || !Digits(path.substr(8, 2))) return false;
    name = path.substr(11);
  }
  return !name.empty() && SafeFileName(Utf8ToLocal(name), {}) == name;
}

NamePlanner::NamePlanner(const std::unordered_map<std::string, SavedPicture>& recorded, Layout layout)
    : recorded_(recorded), layout_(layout) {
  // Keyed by FoldedName: on a file system that ignores letter case or
  // normalisation, paths with one key are one file.
  // The failures list lives beside the pictures; no picture may take its
  // name, or the next run would overwrite or remove the picture.
  owner_.emplace(FoldedName(kFailuresFileName), "\x01reserved");
  for (const auto& [id, saved] : recorded_) {
    if (IsExportPath(saved.path) && saved.path != kFailuresFileName)
      owner_.emplace(FoldedName(saved.path), id);
  }
}

std::string NamePlanner::path(const NameRequest& picture) {
  const std::string folder = layout_ == Layout::Day ? DayFolder(picture.day) : std::string();
  const std::string prefix = folder.empty() ? std::string() : folder + "/";
  // Every picture goes through the registry, recorded or not, so the names
  // it hands out depend on the list alone and stay the same run to run.
  const std::string computed = registries_[folder].add(picture.id, picture.fileName);
  const std::string id = LocalToUtf8(picture.id);
  if (const auto it = recorded_.find(id);
      it != recorded_.end() && IsExportPath(it->second.path) && it->second.path != kFailuresFileName) {
    return it->second.path;
  }
  std::string path = prefix + computed;
  for (int n = 1; n < 10000; ++n) {
    const auto taken = owner_.find(FoldedName(path));
    if (taken == owner_.end() || taken->second == id) break;
    const std::string tag = "_" + SafeIdText(picture.id) + (n > 1 ? "_" + std::to_string(n) : std::string());
    path = prefix + NameWithSuffix(computed, tag);
  }
  owner_.emplace(FoldedName(path), id);
  return path;
}

std::vector<std::string> PlanPaths(const std::vector<NameRequest>& pictures,
                                   const std::unordered_map<std::string, SavedPicture>& recorded,
                                   Layout layout) {
  NamePlanner planner(recorded, layout);
  std::vector<std::string> paths;
  paths.reserve(pictures.size());
  for (const NameRequest& picture : pictures) paths.push_back(planner.path(picture));
  return paths;
}

}  // namespace lumbrin::exporter
