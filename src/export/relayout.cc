#include "export/relayout.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <unordered_map>
#include <vector>

#include "export/name_plan.h"
#include "export/summary.h"
#include "gallery/safe_folder.h"
#include "text/charset.h"

namespace lumbrin::exporter {
namespace fs = std::filesystem;
namespace {

std::optional<Layout> ParseLayout(const std::string& text) {
  if (text == "flat") return Layout::Flat;
  if (text == "day") return Layout::Day;
  return std::nullopt;
}

// Whether the exporter would use a record: the others it ignores, and so
// do we.
bool Usable(const SavedPicture& saved) {
  return IsExportPath(saved.path) && saved.path != kFailuresFileName;
}

std::vector<SavedPicture> UsableRecords(ExportState& state) {
  std::vector<SavedPicture> records = state.all();
  records.erase(std::remove_if(records.begin(), records.end(),
                               [](const SavedPicture& saved) { return !Usable(saved); }),
                records.end());
  return records;
}

// Whether the state holds a usable record; read without holding them all.
bool HasUsableRecord(ExportState& state) {
  bool any = false;
  state.forEach([&any](SavedPicture&& saved) {
    any = Usable(saved);
    return !any;
  });
  return any;
}

// Whether `saved` lies where `layout` puts its picture (a picture of no
// valid day lies in the top folder in either).
bool InLayout(const SavedPicture& saved, Layout layout) {
  return FolderOf(saved.path) == (layout == Layout::Day ? DayFolder(saved.day) : std::string());
}

enum class Move { Moved, AlreadyMoved, Gone, Clash };

struct MoveResult {
  Move move;
  std::string why;  // for Clash
};

// Renames `from` to `to` (both relative to `folder`) without replacing
// anything there and without following links.
MoveResult MoveFile(const fs::path& folder, const std::string& from, const std::string& to,
                    std::uint64_t size) {
  const std::optional<struct stat> source = StatBelow(folder, from);
  const bool sourceIsFile = source && S_ISREG(source->st_mode);
  if (const std::optional<struct stat> target = StatBelow(folder, to)) {
    // A run killed between a rename and its record left the file moved.
    if (!sourceIsFile && S_ISREG(target->st_mode) && static_cast<std::uint64_t>(target->st_size) == size) {
      return {Move::AlreadyMoved, {}};
    }
    return {Move::Clash, "something else is already there"};
  }
  // A link or a folder in the file's place is not ours to move: the
  // record moves alone and the next run fetches the picture.
  if (!sourceIsFile) return {Move::Gone, {}};
  const FolderBelow fromFolder = OpenFolderBelow(folder, FolderOf(from), false);
  if (!fromFolder.ok()) return {Move::Clash, fromFolder.problem};
  const FolderBelow toFolder = OpenFolderBelow(folder, FolderOf(to), true);
  if (!toFolder.ok()) return {Move::Clash, toFolder.problem};
  const std::string fromLeaf = LeafOf(from);
  const std::string toLeaf = LeafOf(to);
  if (::renameat2(fromFolder.fd.get(), fromLeaf.c_str(), toFolder.fd.get(), toLeaf.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return {Move::Moved, {}};
  }
  int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    // A file system without RENAME_NOREPLACE: a hard link never replaces
    // either, then the old name goes.
    if (::linkat(fromFolder.fd.get(), fromLeaf.c_str(), toFolder.fd.get(), toLeaf.c_str(), 0) == 0) {
      (void)::unlinkat(fromFolder.fd.get(), fromLeaf.c_str(), 0);
      return {Move::Moved, {}};
    }
    error = errno;
  }
  if (error == EEXIST) return {Move::Clash, "something else is already there"};
  return {Move::Clash, std::strerror(error)};
}

// Removes the day folders (YYYY/MM/DD, then YYYY/MM, then YYYY) that moving
// emptied; a folder still holding anything stays.
void RemoveEmptyDayFolders(const fs::path& folder, const std::set<std::string>& dayFolders) {
  std::set<std::string, std::greater<>> all;  // deepest first
  for (const std::string& day : dayFolders) {
    for (std::string path = day; !path.empty(); path = FolderOf(path)) all.insert(path);
  }
  for (const std::string& path : all) {
    const FolderBelow parent = OpenFolderBelow(folder, FolderOf(path), false);
    if (parent.ok()) (void)::unlinkat(parent.fd.get(), LeafOf(path).c_str(), AT_REMOVEDIR);
  }
}

// Moves every recorded file not yet in `layout` to the path a fresh export
// in `layout` would give it. False when the state cannot be written.
bool MoveInto(ExportState& state, const fs::path& folder, const std::string& shownFolder, Layout layout,
              const Notes& note) {
  std::vector<SavedPicture> records = UsableRecords(state);
  // The order a listing gives, as near as the records tell: by day.
  std::stable_sort(records.begin(), records.end(),
                   [](const SavedPicture& a, const SavedPicture& b) { return a.day < b.day; });
  std::unordered_map<std::string, SavedPicture> staying;
  std::vector<NameRequest> requests;
  requests.reserve(records.size());
  for (const SavedPicture& saved : records) {
    if (InLayout(saved, layout)) staying.emplace(saved.id, saved);
    requests.push_back({Utf8ToLocal(saved.id), Utf8ToLocal(saved.name), saved.day});
  }
  const std::vector<std::string> targets = PlanPaths(requests, staying, layout);
  std::size_t moved = 0;
  std::size_t stayed = 0;
  std::set<std::string> leftFolders;
  for (std::size_t i = 0; i < records.size(); ++i) {
    SavedPicture saved = records[i];
    if (targets[i] == saved.path) continue;
    const MoveResult result = MoveFile(folder, saved.path, targets[i], saved.size);
    if (result.move == Move::Clash) {
      note(Printable(saved.path) + " cannot move to " + Printable(targets[i]) + " (" + result.why +
           "); it stays where it is");
      ++stayed;
      continue;
    }
    if (!FolderOf(saved.path).empty()) leftFolders.insert(FolderOf(saved.path));
    saved.path = targets[i];
    // Right after the rename: a run killed here finds the file moved and
    // mends the record (AlreadyMoved).
    if (!state.record(saved)) {
      note(shownFolder + ": " + kStateFileName + " cannot be written");
      return false;
    }
    moved += result.move == Move::Moved ? 1 : 0;
  }
  RemoveEmptyDayFolders(folder, leftFolders);
  if (moved > 0 || stayed > 0) {
    std::string text = "moved " + std::to_string(moved) + (moved == 1 ? " file" : " files") + " of " +
                       shownFolder + " into --layout " + LayoutName(layout);
    if (stayed > 0) {
      text += "; " + std::to_string(stayed) +
              " stay where they are (run again with --relayout once the way is clear)";
    }
    note(text);
  }
  return true;
}

}  // namespace

const char* LayoutName(Layout layout) {
  return layout == Layout::Day ? "day" : "flat";
}

std::optional<Layout> RecordedLayout(ExportState& state) {
  if (const auto recorded = ParseLayout(state.meta(kLayoutKey))) return recorded;
  // Only pictures whose place differs between the layouts tell.
  bool flat = false;
  bool day = false;
  state.forEach([&](SavedPicture&& saved) {
    if (Usable(saved) && !DayFolder(saved.day).empty()) {
      flat = flat || InLayout(saved, Layout::Flat);
      day = day || InLayout(saved, Layout::Day);
    }
    return !(flat && day);
  });
  if (flat == day) return std::nullopt;  // none, or both
  return flat ? Layout::Flat : Layout::Day;
}

LayoutChoice SettleLayout(ExportState& state, const fs::path& folder, const ExportOptions& options,
                          const Notes& note, bool write) {
  // An export that saved nothing yet takes the layout asked, whatever a run
  // that ended early recorded.
  std::optional<Layout> recorded;
  if (HasUsableRecord(state)) recorded = RecordedLayout(state);
  const Layout asked = options.layout;
  LayoutChoice choice{asked, false};
  if (!options.relayout || !write) {
    if (recorded && *recorded != asked) {
      choice.layout = *recorded;
      note(std::string("this export uses --layout ") + LayoutName(*recorded) + " (recorded in " +
           options.outDir + "); keeping it. Use --relayout to move the files into --layout " +
           LayoutName(asked) + ".");
    }
  } else if (!MoveInto(state, folder, options.outDir, asked, note)) {
    choice.failed = true;
    return choice;
  }
  if (write && state.meta(kLayoutKey) != LayoutName(choice.layout) &&
      !state.setMeta(kLayoutKey, LayoutName(choice.layout))) {
    note(options.outDir + ": " + kStateFileName + " cannot be written");
    choice.failed = true;
  }
  return choice;
}

}  // namespace lumbrin::exporter
