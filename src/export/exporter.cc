#include "export/exporter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "export/dry_run.h"
#include "export/export_folder.h"
#include "export/export_options.h"
#include "export/export_state.h"
#include "export/file_committer.h"
#include "export/folder_session.h"
#include "export/name_plan.h"
#include "export/outage_watch.h"
#include "export/relayout.h"
#include "export/retry.h"
#include "export/run_record.h"
#include "export/summary.h"
#include "export/task_plan.h"
#include "export/throttle.h"
#include "export/verify.h"
#include "export/work_pool.h"
#include "gallery/file_names.h"
#include "gallery/listing.h"
#include "gallery/part_file.h"
#include "gallery/picture_download.h"
#include "gallery/safe_folder.h"
#include "gallery/service.h"
#include "gallery/session_watch.h"
#include "text/charset.h"

namespace lumbrin::exporter {
namespace fs = std::filesystem;
namespace {

// What the exporter's runs need of their environment. The cookie and the
// service settings never change during a run, so every call is safe from
// any thread; stopping goes through the stop token, not runState.
class ExportContext final : public RunContext {
public:
  ExportContext(LocalText cookie, ServiceSettings settings, Throttle& throttle)
      : cookie_(std::move(cookie)), settings_(std::move(settings)), throttle_(throttle) {
    state_.runState = kRunMayGoOn;
  }
  LocalText cookieText() override { return cookie_; }
  SharedState& state() override { return state_; }
  const ServiceSettings& service() override { return settings_; }
  bool beforeRequest() override { return throttle_.admitRequest(CurrentCancelToken()); }

private:
  const LocalText cookie_;
  const ServiceSettings settings_;
  Throttle& throttle_;
  SharedState state_;
};

struct DayResult {
  std::vector<ListedPicture> pictures;
  std::optional<Judged> failure;
};

class Export {
public:
  Export(const ExportOptions& options, ExportEvents& events, CancelToken& stop, WebSession* session)
      : options_(options),
        events_(events),
        stop_(stop),
        web_(session),
        folder_(options.outDir),
        layout_(options.layout),
        policy_{options.retries, options.retryBaseMs, options.retryCapMs} {}

  ExportResult run(const LocalText& cookie);

private:
  void fail(const std::string& message) { events_.warn(message); }
  void listDay(RunContext& context, const std::string& day, DayResult& result);
  std::vector<DayResult> listDays(RunContext& context, const std::vector<std::string>& days);
  // Keeps why the last attempt without an answer got none.
  void noteReach(const Judged& judged);
  // Whether the service answers a probe of the outage watch at all.
  bool probe(RunContext& context);
  void watchOutages(RunContext& context);
  [[nodiscard]] RetryStops retryStops() {
    RetryStops stops{session_.get(), &halt_, throttle_.get(), outage_.get()};
    stops.observer = &events_;
    return stops;
  }
  int checkSession(RunContext& context, std::vector<std::string>& days);
  std::vector<const ListedPicture*> uniquePictures(const std::vector<DayResult>& listings);
  std::unordered_map<std::string, SavedPicture> recordedPictures();
  int listOnly(const std::vector<const ListedPicture*>& pictures, const Summary& partial);
  void listAndDownload(RunContext& context, const std::vector<std::string>& days, TaskPlanner& planner,
                       Summary& summary);
  void fetch(RunContext& context, Task& task, TaskPlanner& planner, FileCommitter& committer);
  int finishRun(Summary& summary, TaskPlanner& planner);
  [[nodiscard]] ServiceSettings serviceSettings();

  const ExportOptions& options_;
  ExportEvents& events_;
  CancelToken& stop_;
  WebSession* const web_;
  const fs::path folder_;
  Layout layout_;  // the one asked, or the one the export was made with (SettleLayout)
  const RetryPolicy policy_;
  ProgressCounters counters_;
  std::unique_ptr<SessionWatch> session_;
  std::unique_ptr<Throttle> throttle_;
  std::unique_ptr<OutageWatch> outage_;
  // Set when the run stops taking work: the session expired or the service
  // cannot be reached.
  CancelToken halt_;
  std::mutex unreachableMutex_;
  std::string lastUnanswered_;  // why the last attempt without an answer got none; guarded
  std::string unreachable_;     // why, once the outage was given up; guarded
  std::unique_ptr<FolderSession> folderSession_;
  ExportState* state_ = nullptr;  // in folderSession_; null for --list-only without a state
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // Since started_, when the first picture was saved and when the listing
  // ended; -1 until then.
  std::atomic<std::int64_t> firstSavedNs_{-1};
  std::atomic<std::int64_t> listingEndedNs_{-1};
};

void Export::noteReach(const Judged& judged) {
  if (!judged.unanswered) return;
  std::lock_guard lock(unreachableMutex_);
  lastUnanswered_ = judged.reason;
}

bool Export::probe(RunContext& context) {
  const TimelineOutcome outcome = AskTimeline(context);
  if (outcome.judged.unanswered) {
    std::lock_guard lock(unreachableMutex_);
    lastUnanswered_ = outcome.judged.reason;
  }
  return !outcome.judged.unanswered && outcome.judged.verdict != Verdict::Cancelled;
}

void Export::watchOutages(RunContext& context) {
  OutagePolicy policy;
  policy.limit = std::chrono::seconds(std::max(0, options_.outageLimitSeconds));
  OutageWatch::Hooks hooks;
  hooks.probe = [this, &context] { return probe(context); };
  hooks.changed = [this](bool down, MonotonicClock::time_point since) {
    counters_.outageLimitSeconds = options_.outageLimitSeconds;
    counters_.serviceDownSinceNs =
        down ? std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count() : 0;
  };
  hooks.gaveUp = [this] {
    {
      std::lock_guard lock(unreachableMutex_);
      unreachable_ = lastUnanswered_.empty() ? "no answer" : lastUnanswered_;
    }
    halt_.cancel();
  };
  outage_ = std::make_unique<OutageWatch>(policy, SteadyMonotonicClock(), std::move(hooks));
}

void Export::listDay(RunContext& context, const std::string& day, DayResult& result) {
  const auto page = [&](int pageNum) {
    return WithRetries(
        policy_, stop_,
        [&] {
          DayPageOutcome outcome = AskDayPage(context, day, pageNum);
          noteReach(outcome.judged);
          return outcome;
        },
        retryStops());
  };
  DayListing listing = ListDay(page, [&](std::vector<ListedPicture>& added) {
    counters_.listed += static_cast<std::int64_t>(added.size());
    for (ListedPicture& picture : added) result.pictures.push_back(std::move(picture));
    return true;
  });
  if (listing.judged.verdict == Verdict::Cancelled) return;
  if (session_->ended()) {
    halt_.cancel();
    return;  // not listed for want of a session: no failure of the day
  }
  if (!listing.judged.ok()) {
    result.failure = std::move(listing.judged);
    return;
  }
  if (listing.mayBeIncomplete) {
    // Reported, never taken for success: the pictures listed are still saved.
    result.failure =
        Judged{Verdict::Permanent, "the service kept answering the same page; the day may be incomplete"};
  }
  ++counters_.daysDone;
}

std::vector<DayResult> Export::listDays(RunContext& context, const std::vector<std::string>& days) {
  std::vector<DayResult> results(days.size());
  counters_.daysTotal = static_cast<std::int64_t>(days.size());
  RunParallel(days.size(), options_.jobs, stop_, halt_,
              [&](std::size_t i) { listDay(context, days[i], results[i]); });
  return results;
}

int Export::checkSession(RunContext& context, std::vector<std::string>& days) {
  ScopedCancelToken scoped(&stop_);
  TimelineOutcome timeline = WithRetries(policy_, stop_,
                                         [&] {
                                           TimelineOutcome outcome = AskTimeline(context);
                                           noteReach(outcome.judged);
                                           return outcome;
                                         },
                                         {nullptr, nullptr, throttle_.get(), nullptr, nullptr, &events_});
  switch (timeline.judged.verdict) {
    case Verdict::Ok: {
      // A day the timeline names twice is listed once.
      // Days outside the period are never asked for. Keys are "YYYYMMDD",
      // so they compare as the days they name.
      std::unordered_set<std::string> seen;
      for (LocalText& day : timeline.dayKeys) {
        if (!options_.sinceDay.empty() && day < options_.sinceDay) continue;
        if (!options_.untilDay.empty() && day > options_.untilDay) continue;
        if (seen.insert(day).second) days.push_back(std::move(day));
      }
      return kExitOk;
    }
    case Verdict::Cancelled:
      fail("interrupted");
      return kExitInterrupted;
    case Verdict::Transient:
      fail("cannot reach the service at " + options_.serviceUrl + ": " + timeline.judged.reason);
      return timeline.judged.unanswered ? kExitUnreachable : kExitSomeFailed;
    case Verdict::Permanent:
    case Verdict::SessionRejected:
      break;
  }
  fail("the service rejected the cookie (" + timeline.judged.reason +
       "); sign in again in the browser and copy a fresh cookie");
  return kExitCookie;
}

std::vector<const ListedPicture*> Export::uniquePictures(const std::vector<DayResult>& listings) {
  // A day key repeated in the timeline, or a picture the service lists on
  // two pages, is one picture: it is saved once.
  std::vector<const ListedPicture*> pictures;
  std::unordered_set<LocalText> seen;
  for (const DayResult& listing : listings) {
    for (const ListedPicture& picture : listing.pictures) {
      if (seen.insert(picture.id).second) pictures.push_back(&picture);
    }
  }
  return pictures;
}

std::unordered_map<std::string, SavedPicture> Export::recordedPictures() {
  std::unordered_map<std::string, SavedPicture> recorded;
  if (state_) {
    for (SavedPicture& saved : state_->all()) recorded.emplace(saved.id, std::move(saved));
  }
  return recorded;
}

int Export::listOnly(const std::vector<const ListedPicture*>& pictures, const Summary& partial) {
  std::vector<NameRequest> requests;
  requests.reserve(pictures.size());
  for (const ListedPicture* p : pictures) requests.push_back({p->id, p->fileName, p->day});
  const auto recorded = recordedPictures();
  const std::vector<std::string> paths = PlanPaths(requests, recorded, layout_);
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const ListedPicture& p = *pictures[i];
    ListLine line{p.day, LocalToUtf8(p.id), paths[i], LocalToUtf8(p.thumbnail)};
    if (!options_.dryRun) {
      events_.listed(line);
      continue;
    }
    const auto it = recorded.find(line.id);
    std::string change = ChangeOf(p, it == recorded.end() ? nullptr : &it->second, folder_);
    if (!change.empty()) events_.wouldFetch({std::move(line), std::move(change), p.statedSize});
  }
  for (const FailedDay& day : partial.unlistedDays)
    fail("day " + day.day + " could not be listed: " + day.reason);
  if (stop_.cancelled()) return kExitInterrupted;
  return partial.unlistedDays.empty() ? kExitOk : kExitSomeFailed;
}

void Export::listAndDownload(RunContext& context, const std::vector<std::string>& days, TaskPlanner& planner,
                             Summary& summary) {
  std::vector<DayResult> listings(days.size());
  counters_.daysTotal = static_cast<std::int64_t>(days.size());
  counters_.listingRunning = true;
  counters_.phase = RunPhase::Downloading;
  events_.downloadsStarted();
  std::atomic<std::size_t> daysEnded{0};
  // Finished downloads are made durable and recorded on the committer's
  // thread, in batches, so each worker starts its next picture at once.
  // Room for four files a job: the downloads never wait for a batch's syncs
  // unless the disk is slower than the network, and a batch of that many
  // shares its syncs and its transaction's pages among more files.
  FileCommitter committer(folder_, *state_,
                          std::max<std::size_t>(16, 4 * static_cast<std::size_t>(options_.jobs)));
  // Half the jobs list while pictures wait, so the first pictures come
  // within a few answers of the start and the total soon after; listing
  // pauses while a few thousand wait (a megabyte or two), so a large
  // account is listed as fast as it is fetched, never held whole.
  constexpr std::size_t kMostWaiting = 4096;
  ListingPool<Task*> pool(days.size(), options_.jobs, std::max(1, options_.jobs / 2), kMostWaiting);
  pool.run(
      stop_, halt_,
      [&](std::size_t i) {
        listDay(context, days[i], listings[i]);
        // Days after one still being listed wait in the planner: their
        // names depend on every picture before them.
        const std::vector<Task*> ready = planner.dayListed(i, std::move(listings[i].pictures));
        counters_.toFetch += static_cast<std::int64_t>(ready.size());
        for (Task* task : ready) pool.release(task);
        if (daysEnded.fetch_add(1) + 1 == days.size()) {
          listingEndedNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - started_)
                                    .count());
          counters_.listingRunning = false;
        }
      },
      [&](Task* task) { fetch(context, *task, planner, committer); });
  committer.finish();
  counters_.listingRunning = false;
  planner.planRest();
  for (std::size_t i = 0; i < days.size(); ++i) {
    if (listings[i].failure) summary.unlistedDays.push_back({days[i], listings[i].failure->reason});
  }
}

void Export::fetch(RunContext& context, Task& task, TaskPlanner& planner, FileCommitter& committer) {
  const ListedPicture& picture = task.picture;
  // The part file is made only when its bytes must go to disk: for most
  // pictures by the committer, with the rest of its batch.
  const std::function<std::unique_ptr<PartFile>()> openFile = [this, &task] {
    return std::make_unique<PartFile>(folder_, task.path, kMaxPictureBytes, PartFile::Create::WhenNeeded);
  };
  PictureFetch attempt = WithRetries(
      policy_, stop_,
      [&] {
        PictureFetch fetched;
        // Fewer pictures go at once while the service is throttling.
        if (!throttle_->acquireSlot(&stop_)) {
          fetched.judged = {Verdict::Cancelled, "cancelled"};
          return fetched;
        }
        fetched = FetchPictureFile(context, picture.id, folder_, task.path, &counters_.received, &picture,
                                   openFile);
        throttle_->releaseSlot();
        noteReach(fetched.judged);
        return fetched;
      },
      retryStops());
  if (attempt.judged.verdict == Verdict::Cancelled) {
    planner.ended(&task);  // stays pending: not attempted
    return;
  }
  // A picture in flight when the session expired is kept when it came
  // whole; one that failed for want of the session was not attempted.
  if (!attempt.judged.ok() && session_->ended()) {
    halt_.cancel();
    planner.ended(&task);
    return;
  }
  if (attempt.judged.verdict != Verdict::Ok) {
    task.state = TaskState::Failed;
    task.reason = attempt.judged.reason;
    ++counters_.failed;
    ++counters_.fetched;
    planner.ended(&task);
    return;
  }
  if (!options_.noMtime && task.noon) attempt.file->setModificationTime(*task.noon);
  FinishedFile finished;
  finished.file = std::move(attempt.file);
  // Recorded only once the rename is durable: a record always names a
  // whole file.
  finished.record = {LocalToUtf8(picture.id),
                     task.path,
                     0,
                     picture.day,
                     LocalToUtf8(picture.fileName),
                     std::move(attempt.sha256),
                     std::move(attempt.sha1)};
  finished.ended = [this, &task, &planner](bool saved, const PartFile& file) {
    if (saved) {
      task.state = TaskState::Saved;
      task.bytes = file.written();
      std::int64_t none = -1;
      (void)firstSavedNs_.compare_exchange_strong(none, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                            std::chrono::steady_clock::now() - started_)
                                                            .count());
    } else {
      task.state = TaskState::Failed;
      task.reason = file.diskFull() ? "cannot write the file: the disk is full" : "cannot write the file";
      ++counters_.failed;
    }
    ++counters_.fetched;
    planner.ended(&task);
  };
  committer.submit(std::move(finished));
}

// The summary of a run whose downloads have ended: the plan's tally, how
// the run ended, the failures file, the pictures no longer listed, and the
// run's end in the state. Returns the exit code.
int Export::finishRun(Summary& summary, TaskPlanner& planner) {
  PlanTally tally = planner.tally();
  summary.listed = tally.listed;
  summary.saved = tally.saved;
  summary.bytes = tally.bytes;
  summary.alreadyThere = tally.alreadyThere;
  summary.notAttempted = tally.notAttempted;
  summary.failed = std::move(tally.failed);
  summary.interrupted = stop_.cancelled();
  summary.sessionExpired = session_->ended();
  {
    std::lock_guard guard(unreachableMutex_);
    summary.unreachable = unreachable_;
  }
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  if (const std::int64_t first = firstSavedNs_.load(); first >= 0) summary.firstSavedSeconds = first / 1e9;
  // A run cut short that failed nothing says nothing about earlier failures
  // of pictures it did not reach: their list stays.
  const bool cutShort = summary.interrupted || summary.sessionExpired || !summary.unreachable.empty();
  if (!cutShort || !summary.failed.empty() || !summary.unlistedDays.empty()) {
    if (!UpdateFailuresFile(folder_, summary)) fail("cannot write " + std::string(kFailuresFileName));
  }
  // Nothing local goes for a remote deletion: a picture the whole listing
  // no longer holds is only marked, its file stays.
  const bool wholeAccount =
      !cutShort && summary.unlistedDays.empty() && options_.sinceDay.empty() && options_.untilDay.empty();
  summary.noLongerListed = MarkNoLongerListed(
      *state_, [&planner](const std::string& id) { return planner.listed(id); }, wholeAccount);
  summary.sessionExpires = options_.sessionExpires;
  const int code = ExitCodeOf(summary);
  RecordRunEnd(*state_, std::time(nullptr), code, &summary);
  return code;
}

ServiceSettings Export::serviceSettings() {
  ServiceSettings settings;
  settings.baseUrl = options_.serviceUrl;
  settings.caFile = options_.caFile;
  settings.answerReader = AnswerReader::Fast;
  settings.insecure = options_.insecure;
  settings.timeoutSeconds = options_.timeoutSeconds;
  settings.lowSpeedBytesPerSecond = options_.minRate;
  settings.lowSpeedSeconds = options_.minRateWindow;
  settings.session = web_;
  settings.observer = events_.requestObserver();
  return settings;
}

ExportResult Export::run(const LocalText& cookie) {
  const auto started = started_;
  // A run makes thousands of requests and the service ends connections
  // after some number of them; a connection opened ahead saves each
  // reconnect its handshake. The jobs' first connections are opened while
  // the session is checked.
  WebSession& web = web_ != nullptr ? *web_ : DefaultWebSession();
  web.keepSpareConnections(true);
  web.expectConnections(static_cast<std::size_t>(options_.jobs));
  throttle_ = std::make_unique<Throttle>(options_.jobs, options_.maxRate);
  ExportContext context(cookie, serviceSettings(), *throttle_);
  session_ = std::make_unique<SessionWatch>(context);
  watchOutages(context);

  // The session is checked before anything is written.
  std::vector<std::string> days;
  // The progress line shows from the first moment, also while a slow
  // service has not answered the session check yet.
  events_.progressStarted(counters_);
  if (const int code = checkSession(context, days); code != kExitOk) {
    events_.progressEnded();
    return {code, {}};
  }

  std::string problem;
  const bool listing = options_.listOnly || options_.dryRun;
  folderSession_ = OpenFolderSession(
      options_, listing ? FolderUse::ListOnly : FolderUse::Export,
      [this](const std::string& note) { fail(note); }, &problem);
  if (!folderSession_) {
    events_.progressEnded();
    if (!problem.empty()) fail(problem);
    return {kExitFolder, {}};
  }
  state_ = folderSession_->state.get();
  layout_ = folderSession_->layout;

  const auto checked = std::chrono::steady_clock::now();
  Summary summary;
  summary.folder = options_.outDir;
  summary.checkSeconds = std::chrono::duration<double>(checked - started).count();

  if (listing) {
    const std::vector<DayResult> listings = listDays(context, days);
    summary.listingSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - checked).count();
    for (std::size_t i = 0; i < days.size(); ++i) {
      if (listings[i].failure) summary.unlistedDays.push_back({days[i], listings[i].failure->reason});
    }
    const std::vector<const ListedPicture*> pictures = uniquePictures(listings);
    events_.progressEnded();
    return {listOnly(pictures, summary), {}};
  }

  // Only a run killed after a rename and before its batch was recorded
  // leaves files without records.
  const RunRecord last = ReadRunRecord(*state_);
  const bool lastRunKilled = !last.started.empty() && last.ended.empty();
  RecordRunStart(*state_, std::time(nullptr), options_.sessionExpires);
  TaskPlanner planner(folder_, *state_, layout_, !options_.noMtime, lastRunKilled, days,
                      [this](const std::string& message) { fail(message); });
  listAndDownload(context, days, planner, summary);
  events_.progressEnded();
  const std::int64_t listed = listingEndedNs_.load();
  summary.listingSeconds =
      (listed >= 0 ? listed / 1e9
                   : std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()) -
      summary.checkSeconds;
  const int code = finishRun(summary, planner);
  return {code, std::move(summary)};
}

}  // namespace

std::optional<std::time_t> NoonOfDay(const std::string& dayKey) {
  if (dayKey.size() != 8 ||
      !std::all_of(dayKey.begin(), dayKey.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::tm local{};
  local.tm_year = std::stoi(dayKey.substr(0, 4)) - 1900;
  local.tm_mon = std::stoi(dayKey.substr(4, 2)) - 1;
  local.tm_mday = std::stoi(dayKey.substr(6, 2));
  local.tm_hour = 12;
  local.tm_isdst = -1;  // whatever daylight saving time says of that day
  if (local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday < 1) return std::nullopt;
  const int month = local.tm_mon;
  const std::time_t when = std::mktime(&local);
  // mktime moves a day past the month's end into the next: no such day.
  if (when == static_cast<std::time_t>(-1) || local.tm_mon != month) return std::nullopt;
  return when;
}

ExportResult RunExportEngine(const ExportOptions& options, const LocalText& cookie, ExportEvents& events,
                             CancelToken& stop, WebSession* session) {
  Export run(options, events, stop, session);
  return run.run(cookie);
}

}  // namespace lumbrin::exporter
