#pragma once
// Counters of the window's listing and download runs, kept by the core as
// the work goes, and the status text made from them (window title, tray
// tooltip, the note at the end of a run). They only count: no rule of the
// runs reads them, and nothing here touches the log.
//
// Thread contract: every member may be called from any thread; each field
// is an independent atomic. A snapshot is a consistent-enough reading for a
// display that is refreshed a few times a second, not a transaction.

#include <atomic>
#include <cstdint>
#include <string>

namespace lumbrin {

// A plain reading of RunCounters.
struct RunSnapshot {
  enum class Stage { Idle, Listing, Listed, Running, Finished };
  Stage stage = Stage::Idle;
  std::int32_t daysFound = 0;  // day keys of the timeline of the last listing
  std::int32_t daysListed = 0;
  std::int32_t picturesListed = 0;
  std::int32_t picturesDone = 0;    // saved in this run
  std::int32_t picturesFailed = 0;  // failed in this run
  std::int32_t picturesTotal = 0;   // rows the run covers (grows when rows are added meanwhile)
  std::uint64_t bytes = 0;          // received in this run, of failed attempts too
  std::int64_t runStartMs = 0;      // steady clock
  std::int32_t runMode = 0;         // 1: one worker; 2: up to ten
  bool runCompleted = false;        // the last run handed out every row (else it was stopped)
  // Counts the runs that have ended; a display compares it with what it saw
  // last to say each end once.
  std::uint32_t runsEnded = 0;
  // The same for listings, and how the last one ended.
  std::uint32_t listingsEnded = 0;
  bool listingFailed = false;   // no cookie, or no day key in the timeline
  bool listingStopped = false;  // ended by "暂停获取" or a stop before its last day
};

class RunCounters {
public:
  // Milliseconds of the steady clock, the time base of runStartMs.
  [[nodiscard]] static std::int64_t NowMs();

  // ---- Listing (one per "获取所有图片"; several may overlap) ----
  // Starts the counts afresh: the list has just been emptied.
  void beginListing();
  void daysFound(std::int32_t days) { daysFound_.store(days); }
  void dayListed() { daysListed_.fetch_add(1); }
  void pictureListed() { picturesListed_.fetch_add(1); }
  // No cookie, or the timeline held no day key: the listing says it failed.
  void listingFailed() { listingFailed_.store(true); }
  // `stopped`: ended before its last day (a pause or a stop).
  void endListing(bool stopped = false);

  // ---- Download runs ----
  // A run loop starts (single worker or ten-worker dispatcher); `firstRow`
  // is the first row it may take. A run that starts while another is still
  // active joins its counts.
  void beginRun(std::int32_t mode, std::int32_t firstRow);
  // The list's current row count as the run loop last read it.
  void rowsSeen(std::int32_t rowCount);
  // A row was taken for download; every taken row ends in pictureEnded or
  // pictureDropped.
  void pictureTaken() { inFlight_.fetch_add(1); }
  void pictureEnded(bool ok);
  void pictureDropped();  // taken, but no download happened
  // Body bytes as they arrive.
  [[nodiscard]] std::atomic<std::uint64_t>& bytesReceived() { return bytes_; }
  // The run loop has ended: `allHandedOut` when it ended because no row was
  // left (not on a stop). The run ends when its loops have ended and its
  // last picture has: whichever comes last.
  void endRun(bool allHandedOut);

  [[nodiscard]] RunSnapshot snapshot() const;

private:
  enum : std::int32_t { kIdle, kListed, kFinished };
  void tryFinish();
  void setStage(std::int32_t stage) { stage_.store(stage); }

  std::atomic<std::int32_t> stage_{kIdle};  // which of listing and run ended last
  std::atomic<std::int32_t> listings_{0};
  std::atomic<std::int32_t> daysFound_{0};
  std::atomic<std::int32_t> daysListed_{0};
  std::atomic<bool> listingFailed_{false};
  std::atomic<bool> listingStopped_{false};
  std::atomic<std::uint32_t> listingsEnded_{0};
  std::atomic<std::int32_t> picturesListed_{0};

  std::atomic<std::int32_t> runActive_{0};  // 1 from the first beginRun until the run ends
  std::atomic<std::int32_t> loops_{0};      // run loops still going
  std::atomic<std::int32_t> inFlight_{0};   // taken rows not yet ended
  std::atomic<std::int32_t> firstRow_{0};
  std::atomic<std::int32_t> rowCount_{0};
  std::atomic<std::int32_t> done_{0};
  std::atomic<std::int32_t> failed_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::int64_t> startMs_{0};
  std::atomic<std::int32_t> mode_{0};
  std::atomic<bool> stopped_{false};  // a loop of the run ended on a stop
  std::atomic<std::uint32_t> runsEnded_{0};
};

// UTF-8 status of the window: "Lumbrin" while idle, otherwise "Lumbrin - "
// and the stage with its counts (days and pictures listed; done/total,
// failed and the rate of a run; "完成" or "已停止" with the counts after it).
// A failed listing reads "获取失败". `nowMs` is of RunCounters::NowMs().
[[nodiscard]] std::string FormatRunStatus(const RunSnapshot& snapshot, std::int64_t nowMs);

// UTF-8 note at the end of a run that handed out every row: the counts and
// `folderUtf8`, where the pictures went.
[[nodiscard]] std::string FormatRunEnd(const RunSnapshot& snapshot, const std::string& folderUtf8);

// UTF-8 note at the end of a listing: "获取完毕：共 N 张图片", "已暂停获取：共
// N 张图片", or "获取失败".
[[nodiscard]] std::string FormatListingEnd(const RunSnapshot& snapshot);

// A byte rate as FormatBytes writes a count, with "/s": "0 B/s", "512 B/s",
// "1.5 KB/s", "12.3 MB/s".
[[nodiscard]] std::string FormatRate(double bytesPerSecond);

}  // namespace lumbrin
