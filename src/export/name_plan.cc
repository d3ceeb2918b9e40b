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

NamePlanner::NamePlanner(Layout layout) : layout_(layout) {
  // Keyed by FoldedName: on a file system that ignores letter case or
  // normalisation, paths with one key are one file.
  // The failures list lives beside the pictures; no picture may take its
  // name, or the next run would overwrite or remove the picture.
  owner_.tryEmplace(HashText(FoldedName(kFailuresFileName)), ids_.intern("\x01reserved").first);
}

void NamePlanner::reserve(const std::string& id, const std::string& recordedPath) {
  if (IsExportPath(recordedPath) && recordedPath != kFailuresFileName)
    owner_.tryEmplace(HashText(FoldedName(recordedPath)), ids_.intern(id).first);
}

std::string NamePlanner::path(const NameRequest& picture, const std::string* recordedPath) {
  const std::string folder = layout_ == Layout::Day ? DayFolder(picture.day) : std::string();
  const std::string prefix = folder.empty() ? std::string() : folder + "/";
  // Every picture goes through the registry, recorded or not, so the names
  // it hands out depend on the list alone and stay the same run to run.
  auto registry = registries_.find(folder);
  if (registry == registries_.end()) registry = registries_.try_emplace(folder, &ids_).first;
  const std::string computed = registry->second.add(picture.id, picture.fileName);
  const std::uint32_t id = ids_.intern(LocalToUtf8(picture.id)).first;
  if (recordedPath != nullptr && IsExportPath(*recordedPath) && *recordedPath != kFailuresFileName)
    return *recordedPath;
  std::string path = prefix + computed;
  auto key = HashText(FoldedName(path));
  for (int n = 1; n < 10000; ++n) {
    const std::optional<std::uint32_t> taken = owner_.find(key);
    if (!taken || *taken == id) break;
    const std::string tag = "_" + SafeIdText(picture.id) + (n > 1 ? "_" + std::to_string(n) : std::string());
    path = prefix + NameWithSuffix(computed, tag);
    key = HashText(FoldedName(path));
  }
  owner_.tryEmplace(key, id);
  return path;
}

std::vector<std::string> PlanPaths(const std::vector<NameRequest>& pictures,
                                   const std::unordered_map<std::string, SavedPicture>& recorded,
                                   Layout layout) {
  NamePlanner planner(layout);
  for (const auto& [id, saved] : recorded) planner.reserve(id, saved.path);
  std::vector<std::string> paths;
  paths.reserve(pictures.size());
  for (const NameRequest& picture : pictures) {
    const auto it = recorded.find(LocalToUtf8(picture.id));
    paths.push_back(planner.path(picture, it == recorded.end() ? nullptr : &it->second.path));
  }
  return paths;
}

}  // namespace lumbrin::exporter
