#pragma once
// Which listed pictures an export fetches and under which names, worked out
// day by day while the listing goes on. A day's pictures are planned only
// once every day before it in the timeline has been listed, so each picture
// gets the name a run that listed everything first would give it, whatever
// order the answers come in.
//
// Thread contract: dayListed() may be called from any thread (calls are
// serialised inside); planRest(), tasks() and pictureCount() only once no
// dayListed() can run. A Task lives as long as the planner and never moves;
// once handed out as pending, only the thread that works on it touches its
// state, reason and bytes.

#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "export/export_options.h"
#include "export/export_state.h"
#include "export/name_plan.h"
#include "gallery/service.h"

namespace lumbrin::exporter {

enum class TaskState { Pending, AlreadyThere, Saved, Failed };

struct Task {
  const ListedPicture* picture = nullptr;
  std::string path;  // relative, UTF-8
  // Noon of the picture's day, its file's time; empty with --no-mtime.
  std::optional<std::time_t> noon;
  TaskState state = TaskState::Pending;
  std::string reason;
  std::uint64_t bytes = 0;
};

class TaskPlanner {
public:
  // `days` are the day keys in timeline order; `warn` gets a message (no
  // program name, no line break) about a place the folder blocks, once per
  // place, on the thread calling dayListed().
  TaskPlanner(std::filesystem::path folder, std::unordered_map<std::string, SavedPicture> recorded,
              Layout layout, bool setTimes, const std::vector<std::string>& days,
              std::function<void(const std::string&)> warn);
  TaskPlanner(const TaskPlanner&) = delete;
  TaskPlanner& operator=(const TaskPlanner&) = delete;

  // Day `index` has been listed, or given up on, with `pictures`, which the
  // planner keeps. Returns the pictures to fetch of every day this completes
  // the timeline's prefix up to, in timeline order.
  [[nodiscard]] std::vector<Task*> dayListed(std::size_t index, std::vector<ListedPicture> pictures);

  // Plans the days listed behind one that never was (a run cut short), so
  // that they count; they are not fetched.
  void planRest();

  [[nodiscard]] std::deque<Task>& tasks() { return tasks_; }
  // Pictures planned: each id once, whichever days list it.
  [[nodiscard]] std::size_t pictureCount() const { return tasks_.size(); }

private:
  void plan(std::size_t day, std::vector<Task*>& pending);
  [[nodiscard]] std::optional<std::string> blocked(const std::string& path);

  const std::filesystem::path folder_;
  const std::unordered_map<std::string, SavedPicture> recorded_;
  std::vector<std::optional<std::time_t>> noons_;  // by day index
  std::function<void(const std::string&)> warn_;
  std::mutex mutex_;
  NamePlanner names_;
  std::vector<std::optional<std::vector<ListedPicture>>> listed_;  // by day index; empty until listed
  std::size_t frontier_ = 0;                                       // days before it are planned
  std::unordered_set<LocalText> seen_;
  std::unordered_map<std::string, std::string> blockedFolders_;  // relative folder -> why
  std::deque<Task> tasks_;
};

}  // namespace lumbrin::exporter
