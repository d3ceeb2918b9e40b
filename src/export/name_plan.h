#pragma once
// Where each listed picture is saved, relative to the export folder. Names
// recorded by earlier runs win; new pictures get the gallery core's safe,
// collision-free names, then a suffix should a recorded file hold the name.

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/compact_keys.h"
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
// (FoldedName). A recorded path is kept as it is. Holds a few dozen bytes a
// picture, not the pictures: paths are known by their hashes (two of one
// hash count as one, and the later picture gets a suffix). Not thread-safe.
class NamePlanner {
public:
  explicit NamePlanner(Layout layout);

  // A path an earlier run recorded for `id` (UTF-8): never handed to another
  // picture. All of them before the first path().
  void reserve(const std::string& id, const std::string& recordedPath);

  // The path of the next picture in list order; `recordedPath` is the one
  // recorded for it, null when none.
  [[nodiscard]] std::string path(const NameRequest& picture, const std::string* recordedPath);

  // A number for id (UTF-8), the same for every call with it; shared with
  // the ids given to reserve() and path().
  [[nodiscard]] std::uint32_t number(const std::string& id) { return ids_.intern(id).first; }
  [[nodiscard]] std::optional<std::uint32_t> numberIfKnown(const std::string& id) const {
    return ids_.find(id);
  }

private:
  const Layout layout_;
  TextInterner ids_;
  HashedKeyMap owner_;                                  // hash of folded relative path -> id number
  std::map<std::string, FileNameRegistry> registries_;  // one per folder
};

// One path per request, in order: a NamePlanner over the whole list.
[[nodiscard]] std::vector<std::string> PlanPaths(
    const std::vector<NameRequest>& pictures, const std::unordered_map<std::string, SavedPicture>& recorded,
    Layout layout);

}  // namespace lumbrin::exporter
