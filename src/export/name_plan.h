#pragma once
// Where each listed picture is saved, relative to the export folder. Names
// recorded by earlier runs win; new pictures get the gallery core's safe,
// collision-free names, then a suffix should a recorded file hold the name.

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "export/export_options.h"
#include "export/export_state.h"
#include "gallery/file_names.h"

namespace lumbrin::exporter {

struct NameRequest {
  LocalText id;
  LocalText fileName;
  std::string day;  // 8 digits
};

// "YYYY/MM/DD" of a day key, or "" when it is not 8 digits.
[[nodiscard]] std::string DayFolder(const std::string& day);

// True when `path` is one the exporter could have written: a safe name,
// alone or under a YYYY/MM/DD folder. Records failing this are ignored.
[[nodiscard]] bool IsExportPath(const std::string& path);

// Plans paths one picture at a time, in list order: the paths it hands out
// are all distinct, none equal to a recorded path of another picture,
// "equal" as a file system that ignores letter case or normalisation sees it
// (FoldedName). A recorded path is kept as it is. `recorded` is keyed by
// UTF-8 id and must outlive the planner. Not thread-safe.
class NamePlanner {
public:
  NamePlanner(const std::unordered_map<std::string, SavedPicture>& recorded, Layout layout);

  // The path of the next picture in list order.
  [[nodiscard]] std::string path(const NameRequest& picture);

private:
  const std::unordered_map<std::string, SavedPicture>& recorded_;
  const Layout layout_;
  std::unordered_map<std::string, std::string> owner_;  // folded relative path -> UTF-8 id
  std::map<std::string, FileNameRegistry> registries_;  // one per folder
};

// One path per request, in order: a NamePlanner over the whole list.
[[nodiscard]] std::vector<std::string> PlanPaths(
    const std::vector<NameRequest>& pictures, const std::unordered_map<std::string, SavedPicture>& recorded,
    Layout layout);

}  // namespace lumbrin::exporter
