#pragma once
// Which listed pictures an export fetches and under which names, worked out
// day by day while the listing goes on. A day's pictures are planned only
// once every day before it in the timeline has been listed, so each picture
// gets the name a run that listed everything first would give it, whatever
// order the answers come in.
//
// Nothing grows with the account beyond a few dozen bytes a picture (its
// id and its path's hash): records are read from the state one picture at
// a time, a picture already there or refused is counted and dropped at
// once, and a day's tasks go when the last of them has ended.
//
// Thread contract: dayListed() and ended() may be called from any thread
// (calls are serialised inside); planRest(), tally() and listed() only once
// no dayListed() or ended() can run. A Task never moves while its day
// lives; once handed out as pending, only the thread that works on it
// touches its state, reason and bytes, until it hands it back by ended().

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "export/export_options.h"
#include "export/export_state.h"
#include "export/name_plan.h"
#include "export/summary.h"
#include "gallery/safe_folder.h"
#include "gallery/service.h"

namespace lumbrin::exporter {

enum class TaskState { Pending, AlreadyThere, Saved, Failed };

struct DayPlan;

struct Task {
  ListedPicture picture;
  std::string path;  // relative, UTF-8
  // Noon of the picture's day, its file's time; empty with --no-mtime.
  std::optional<std::time_t> noon;
  TaskState state = TaskState::Pending;
  std::string reason;
  std::uint64_t bytes = 0;
  std::uint64_t order = 0;  // in the timeline, over the whole run
  DayPlan* day = nullptr;
  bool handedBack = false;  // counted; the planner's, under its lock
};

// What the planned pictures came to.
struct PlanTally {
  std::int64_t listed = 0;  // each id once, whichever days list it
  std::int64_t alreadyThere = 0;
  std::int64_t saved = 0;
  std::uint64_t bytes = 0;
  std::int64_t notAttempted = 0;
  std::vector<FailedPicture> failed;  // in timeline order
};

class TaskPlanner {
public:
  // `days` are the day keys in timeline order; `state` the export's, read
  // for what earlier runs saved; with `adoptUnrecorded` (the last run was
  // killed, and may have left files it had not yet recorded) a file without
  // a record under a picture's path is adopted when it is what the day page
  // states (size and SHA-1); `warn` gets a message (no program name, no
  // line break) about a place the folder blocks, once per place, on the
  // thread calling dayListed().
  TaskPlanner(std::filesystem::path folder, ExportState& state, Layout layout, bool setTimes,
              bool adoptUnrecorded, const std::vector<std::string>& days,
              std::function<void(const std::string&)> warn);
  ~TaskPlanner();
  TaskPlanner(const TaskPlanner&) = delete;
  TaskPlanner& operator=(const TaskPlanner&) = delete;

  // Day `index` has been listed, or given up on, with `pictures`. Returns
  // the pictures to fetch of every day this completes the timeline's prefix
  // up to, in timeline order; each is handed back by ended() once its work
  // is over (Saved, Failed, or Pending when it was never attempted).
  [[nodiscard]] std::vector<Task*> dayListed(std::size_t index, std::vector<ListedPicture> pictures);
  void ended(Task* task);

  // Plans the days listed behind one that never was (a run cut short), so
  // that they count; they are not fetched.
  void planRest();

  // Tasks handed out and never ended count as not attempted.
  [[nodiscard]] PlanTally tally();
  // Whether the run listed picture `id` (UTF-8).
  [[nodiscard]] bool listed(const std::string& id) const;

private:
  void plan(std::size_t day, std::vector<ListedPicture> pictures, std::vector<Task*>* pending);
  void count(const Task& task);
  // The folders of the pictures planned in one go, opened once each.
  using OpenFolders = std::unordered_map<std::string, UniqueFd>;
  [[nodiscard]] std::optional<std::string> blocked(const std::string& path, OpenFolders& open);

  const std::filesystem::path folder_;
  ExportState& state_;
  const bool adoptUnrecorded_;
  std::vector<std::optional<std::time_t>> noons_;  // by day index
  std::function<void(const std::string&)> warn_;
  std::mutex mutex_;
  NamePlanner names_;
  std::vector<std::optional<std::vector<ListedPicture>>> waiting_;  // by day index: listed, not yet planned
  std::vector<bool> listedDays_;                                    // by day index
  std::size_t frontier_ = 0;                                        // days before it are planned
  std::vector<bool> seen_;      // by id number (NamePlanner::number): listed in this run
  std::vector<bool> recorded_;  // by id number: recorded when the run began
  std::unordered_map<std::string, std::string> blockedFolders_;        // relative folder -> why
  std::unordered_map<const DayPlan*, std::unique_ptr<DayPlan>> days_;  // with tasks not yet ended
  std::uint64_t nextOrder_ = 0;
  PlanTally tally_;
  std::vector<std::pair<std::uint64_t, FailedPicture>> failed_;
};

}  // namespace lumbrin::exporter
