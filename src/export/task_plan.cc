#include "export/task_plan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "export/export_folder.h"
#include "export/exporter.h"
#include "export/summary.h"
#include "gallery/safe_folder.h"
#include "text/charset.h"

namespace lumbrin::exporter {
namespace fs = std::filesystem;
namespace {

bool HasRecordedFile(const fs::path& folder, const SavedPicture& saved) {
  // A file reached through a link is not one this export saved.
  const std::optional<struct stat> info = StatBelow(folder, saved.path);
  return info && S_ISREG(info->st_mode) && static_cast<std::uint64_t>(info->st_size) == saved.size;
}

// A record the day page contradicts (another size or SHA-1 than the saved
// file has) names an old or damaged copy: the picture is fetched again.
bool AgreesWithStated(const SavedPicture& saved, const ListedPicture& listed) {
  if (listed.statedSize && *listed.statedSize != saved.size) return false;
  return listed.statedSha1.empty() || saved.sha1.empty() || listed.statedSha1 == saved.sha1;
}

// The record of a file a killed run saved but had not yet recorded: the
// file under the picture's path is adopted when it is a plain file (no
// link on the way) of the size and SHA-1 the day page states. Without both
// stated, nothing proves the file whole: it is fetched again.
std::optional<SavedPicture> Adopted(const fs::path& folder, const std::string& path,
                                    const ListedPicture& listed) {
  if (!listed.statedSize || listed.statedSha1.empty()) return std::nullopt;
  const std::optional<struct stat> info = StatBelow(folder, path);
  if (!info || !S_ISREG(info->st_mode) || static_cast<std::uint64_t>(info->st_size) != *listed.statedSize)
    return std::nullopt;
  ReadFile read = ReadFileBelow(folder, path);
  if (read.outcome != ReadFile::Outcome::Read || read.size != *listed.statedSize ||
      read.sha1 != listed.statedSha1) {
    return std::nullopt;
  }
  return SavedPicture{LocalToUtf8(listed.id),
                      path,
                      read.size,
                      listed.day,
                      LocalToUtf8(listed.fileName),
                      std::move(read.sha256),
                      std::move(read.sha1)};
}

// Gives a picture saved by an earlier run (or touched since) its day's time.
// Neither the file nor a folder on the way is followed through a link.
void FixModificationTime(const fs::path& folder, const std::string& path, std::time_t when) {
  const std::optional<struct stat> info = StatBelow(folder, path);
  if (!info || !S_ISREG(info->st_mode) || info->st_mtime == when) return;
  const FolderBelow below = OpenFolderBelow(folder, FolderOf(path), false);
  if (!below.ok()) return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  (void)::utimensat(below.fd.get(), LeafOf(path).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

struct DayPlan {
  std::vector<Task> tasks;  // reserved whole before the first is added: never moves
  std::size_t open = 0;     // tasks not yet handed back
};

TaskPlanner::TaskPlanner(fs::path folder, ExportState& state, Layout layout, bool setTimes,
                         bool adoptUnrecorded, const std::vector<std::string>& days,
                         std::function<void(const std::string&)> warn)
    : folder_(std::move(folder)),
      state_(state),
      adoptUnrecorded_(adoptUnrecorded),
      warn_(std::move(warn)),
      names_(layout),
      waiting_(days.size()),
      listedDays_(days.size(), false) {
  // Worked out here, before any worker runs: mktime reads the time zone
  // through libc's own state.
  noons_.reserve(days.size());
  for (const std::string& day : days) noons_.push_back(setTimes ? NoonOfDay(day) : std::nullopt);
  state_.forEach([this](SavedPicture&& saved) {
    names_.reserve(saved.id, saved.path);
    const std::uint32_t number = names_.number(saved.id);
    if (number >= recorded_.size()) recorded_.resize(number + 1);
    recorded_[number] = true;
    return true;
  });
}

TaskPlanner::~TaskPlanner() = default;

std::vector<Task*> TaskPlanner::dayListed(std::size_t index, std::vector<ListedPicture> pictures) {
  std::vector<Task*> pending;
  std::lock_guard lock(mutex_);
  if (index >= listedDays_.size() || listedDays_[index]) return pending;
  listedDays_[index] = true;
  waiting_[index] = std::move(pictures);
  for (; frontier_ < listedDays_.size() && listedDays_[frontier_]; ++frontier_) {
    std::vector<ListedPicture> day = std::move(*waiting_[frontier_]);
    waiting_[frontier_].reset();
    plan(frontier_, std::move(day), &pending);
  }
  return pending;
}

void TaskPlanner::planRest() {
  std::lock_guard lock(mutex_);
  for (; frontier_ < listedDays_.size(); ++frontier_) {
    if (!listedDays_[frontier_]) continue;
    std::vector<ListedPicture> day = std::move(*waiting_[frontier_]);
    waiting_[frontier_].reset();
    plan(frontier_, std::move(day), nullptr);
  }
}

void TaskPlanner::plan(std::size_t day, std::vector<ListedPicture> pictures, std::vector<Task*>* pending) {
  auto tasks = std::make_unique<DayPlan>();
  tasks->tasks.reserve(pictures.size());
  OpenFolders folders;
  for (ListedPicture& picture : pictures) {
    // A day key repeated in the timeline, or a picture the service lists on
    // two pages, is one picture: it is saved once.
    const std::string id = LocalToUtf8(picture.id);
    const std::uint32_t number = names_.number(id);
    if (number >= seen_.size()) seen_.resize(number + 1);
    if (seen_[number]) continue;
    seen_[number] = true;
    ++tally_.listed;
    // Only a picture known to have a record is looked up: a first run asks
    // the state nothing.
    const std::optional<SavedPicture> recorded =
        number < recorded_.size() && recorded_[number] ? state_.find(id) : std::nullopt;
    std::string path =
        names_.path({picture.id, picture.fileName, picture.day}, recorded ? &recorded->path : nullptr);
    const std::optional<std::time_t> noon = noons_[day];
    // A record a check marked bad names a file to fetch again.
    if (recorded && !recorded->bad && recorded->path == path && HasRecordedFile(folder_, *recorded) &&
        AgreesWithStated(*recorded, picture)) {
      ++tally_.alreadyThere;
      if (noon) FixModificationTime(folder_, path, *noon);
      continue;
    }
    if (!recorded && adoptUnrecorded_) {
      if (std::optional<SavedPicture> adopted = Adopted(folder_, path, picture);
          adopted && state_.record(*adopted)) {
        ++tally_.alreadyThere;
        if (noon) FixModificationTime(folder_, path, *noon);
        continue;
      }
    }
    if (std::optional<std::string> problem = blocked(path, folders)) {
      failed_.emplace_back(nextOrder_++, FailedPicture{id, std::move(path), std::move(*problem)});
      continue;
    }
    if (pending == nullptr) {
      ++tally_.notAttempted;
      continue;
    }
    Task& task = tasks->tasks.emplace_back();
    task.picture = std::move(picture);
    task.path = std::move(path);
    task.noon = noon;
    task.order = nextOrder_++;
    task.day = tasks.get();
  }
  if (tasks->tasks.empty()) return;
  tasks->open = tasks->tasks.size();
  for (Task& task : tasks->tasks) pending->push_back(&task);
  DayPlan* key = tasks.get();
  days_.emplace(key, std::move(tasks));
}

void TaskPlanner::count(const Task& task) {
  switch (task.state) {
    case TaskState::AlreadyThere:
      ++tally_.alreadyThere;
      break;
    case TaskState::Saved:
      ++tally_.saved;
      tally_.bytes += task.bytes;
      break;
    case TaskState::Failed:
      failed_.emplace_back(task.order, FailedPicture{LocalToUtf8(task.picture.id), task.path, task.reason});
      break;
    case TaskState::Pending:
      ++tally_.notAttempted;
      break;
  }
}

void TaskPlanner::ended(Task* task) {
  std::lock_guard lock(mutex_);
  if (task->handedBack) return;
  task->handedBack = true;
  count(*task);
  DayPlan* day = task->day;
  if (--day->open == 0) days_.erase(day);  // the day's pictures and names go
}

PlanTally TaskPlanner::tally() {
  std::lock_guard lock(mutex_);
  // Handed out and never handed back: left in a queue when the run stopped.
  for (auto& [key, day] : days_) {
    for (Task& task : day->tasks) {
      if (!task.handedBack) {
        task.handedBack = true;
        count(task);
      }
    }
  }
  days_.clear();
  std::sort(failed_.begin(), failed_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  PlanTally result = tally_;
  result.failed.clear();
  for (auto& [order, failure] : failed_) result.failed.push_back(failure);
  return result;
}

bool TaskPlanner::listed(const std::string& id) const {
  const std::optional<std::uint32_t> number = names_.numberIfKnown(id);
  return number && *number < seen_.size() && seen_[*number];
}

// A link planted in the folder, or a folder or program under a picture's
// name, fails those pictures with a reason (and a message once per place)
// instead of ending the export: the rest of the folder is ours, and the
// failures list brings them back on the next run once the way is clear.
// Missing folders are made here; saving checks again as it goes, without
// following links: this only names the trouble up front.
std::optional<std::string> TaskPlanner::blocked(const std::string& path, OpenFolders& open) {
  const std::string folder = FolderOf(path);
  if (const auto it = blockedFolders_.find(folder); it != blockedFolders_.end()) return it->second;
  auto at = open.find(folder);
  if (at == open.end()) {
    FolderBelow below = OpenFolderBelow(folder_, folder, true);
    if (!below.ok()) {
      blockedFolders_.emplace(folder, below.problem);
      warn_(below.problem + "; the pictures of " + folder + " are not saved");
      return below.problem;
    }
    at = open.emplace(folder, std::move(below.fd)).first;
  }
  if (std::optional<std::string> refused = ReplaceRefusal(at->second.get(), LeafOf(path))) {
    std::string problem = *refused + "; it is left as it is";
    warn_(Printable(path) + ": " + problem);
    return problem;
  }
  return std::nullopt;
}

}  // namespace lumbrin::exporter
