#include "export/task_plan.h"

#include <fcntl.h>
#include <sys/stat.h>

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

// Gives a picture saved by an earlier run (or touched since) its day's time.
// Neither the file nor a folder on the way is followed through a link.
void FixModificationTime(const fs::path& folder, const std::string& path, std::time_t when) {
  const std::optional<struct stat> info = StatBelow(folder, path);
  if (!info || !S_ISREG(info->st_mode) || info->st_mtime == when) return;
  const std::size_t slash = path.rfind('/');
  const FolderBelow below =
      OpenFolderBelow(folder, slash == std::string::npos ? std::string() : path.substr(0, slash), false);
  if (!below.ok()) return;
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  (void)::utimensat(below.fd.get(), leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

TaskPlanner::TaskPlanner(fs::path folder, std::unordered_map<std::string, SavedPicture> recorded,
                         Layout layout, bool setTimes, const std::vector<std::string>& days,
                         std::function<void(const std::string&)> warn)
    : folder_(std::move(folder)),
      recorded_(std::move(recorded)),
      warn_(std::move(warn)),
      names_(recorded_, layout),
      listed_(days.size()) {
  // Worked out here, before any worker runs: mktime reads the time zone
  // through libc's own state.
  noons_.reserve(days.size());
  for (const std::string& day : days) noons_.push_back(setTimes ? NoonOfDay(day) : std::nullopt);
}

std::vector<Task*> TaskPlanner::dayListed(std::size_t index, std::vector<ListedPicture> pictures) {
  std::vector<Task*> pending;
  std::lock_guard lock(mutex_);
  if (index >= listed_.size() || listed_[index]) return pending;
  listed_[index] = std::move(pictures);
  while (frontier_ < listed_.size() && listed_[frontier_]) plan(frontier_++, pending);
  return pending;
}

void TaskPlanner::planRest() {
  std::vector<Task*> ignored;
  std::lock_guard lock(mutex_);
  for (; frontier_ < listed_.size(); ++frontier_) {
    if (listed_[frontier_]) plan(frontier_, ignored);
  }
}

void TaskPlanner::plan(std::size_t day, std::vector<Task*>& pending) {
  for (const ListedPicture& picture : *listed_[day]) {
    // A day key repeated in the timeline, or a picture the service lists on
    // two pages, is one picture: it is saved once.
    if (!seen_.insert(picture.id).second) continue;
    Task& task = tasks_.emplace_back();
    task.picture = &picture;
    task.path = names_.path({picture.id, picture.fileName, picture.day});
    task.noon = noons_[day];
    const auto it = recorded_.find(LocalToUtf8(picture.id));
    // A record a check marked bad names a file to fetch again.
    if (it != recorded_.end() && !it->second.bad && it->second.path == task.path &&
        HasRecordedFile(folder_, it->second) && AgreesWithStated(it->second, picture)) {
      task.state = TaskState::AlreadyThere;
      if (task.noon) FixModificationTime(folder_, task.path, *task.noon);
      continue;
    }
    if (std::optional<std::string> problem = blocked(task.path)) {
      task.state = TaskState::Failed;
      task.reason = std::move(*problem);
      continue;
    }
    pending.push_back(&task);
  }
}

// A link planted in the folder, or a folder or program under a picture's
// name, fails those pictures with a reason (and a message once per place)
// instead of ending the export: the rest of the folder is ours, and the
// failures list brings them back on the next run once the way is clear.
std::optional<std::string> TaskPlanner::blocked(const std::string& path) {
  const std::string folder = fs::path(path).parent_path().string();
  if (const auto it = blockedFolders_.find(folder); it != blockedFolders_.end()) return it->second;
  if (std::optional<std::string> problem = FolderProblem(folder_, folder)) {
    blockedFolders_.emplace(folder, *problem);
    warn_(*problem + "; the pictures of " + folder + " are not saved");
    return problem;
  }
  if (std::optional<std::string> problem = TargetProblem(folder_, path)) {
    warn_(Printable(path) + ": " + *problem);
    return problem;
  }
  return std::nullopt;
}

}  // namespace lumbrin::exporter
