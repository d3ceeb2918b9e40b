/*
 * Keeps the listing and run counts in separate atomics and derives a display stage from them. A
 * listing counts itself in listings_ from beginListing to endListing. A run is active from its
 * first beginRun until each run loop has called endRun and each taken picture has ended or been
 * dropped, whichever comes last; tryFinish then clears runActive_ and records the Finished stage.
 * snapshot() reads the atomics one by one and picks the stage: a running run first, then a
 * listing, then whichever of the two ended last. The Format functions turn a snapshot into UTF-8
 * status texts.
 */
#include "gallery/run_counters.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "gallery/size_text.h"

namespace lumbrin {

std::int64_t RunCounters::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RunCounters::beginListing() {
  // A second, overlapping listing zeroes the counts of the one already under way. listingsEnded_
  // is left alone.
  daysFound_.store(0);
  daysListed_.store(0);
  picturesListed_.store(0);
  listingFailed_.store(false);
  listingStopped_.store(false);
  listings_.fetch_add(1);
}

void RunCounters::endListing(bool stopped) {
  if (stopped) listingStopped_.store(true);
  // fetch_sub returns the old value, so only the last of several overlapping listings to end
  // records kListed.
  if (listings_.fetch_sub(1) == 1) setStage(kListed);
  listingsEnded_.fetch_add(1);
}

void RunCounters::beginRun(std::int32_t mode, std::int32_t firstRow) {
  // The loop counts before the run is marked active, so a run that is just
  // ending cannot end under the new loop: either it ends first and this
  // starts a fresh run, or it sees this loop and stays active.
  loops_.fetch_add(1);
  mode_.store(mode);
  // Only a beginRun that finds no run active resets the counts; one that joins a running run keeps
  // them, though mode_ is overwritten either way.
  if (runActive_.exchange(1) == 0) {
    done_.store(0);
    failed_.store(0);
    bytes_.store(0);
    // A negative firstRow clamps to 0. rowCount_ starts equal to it, so picturesTotal reads 0
    // until rowsSeen.
    firstRow_.store(std::max(firstRow, 0));
    rowCount_.store(std::max(firstRow, 0));
    startMs_.store(NowMs());
    stopped_.store(false);
  }
}

void RunCounters::rowsSeen(std::int32_t rowCount) {
  rowCount_.store(rowCount);
}

void RunCounters::pictureEnded(bool ok) {
  (ok ? done_ : failed_).fetch_add(1);
  inFlight_.fetch_sub(1);
  tryFinish();
}

void RunCounters::pictureDropped() {
  inFlight_.fetch_sub(1);
  tryFinish();
}

void RunCounters::endRun(bool allHandedOut) {
  if (!allHandedOut) stopped_.store(true);
  loops_.fetch_sub(1);
  tryFinish();
}

// Called after each decrement: the last of the loop and the pictures to end
// sees both at zero (the counters are sequentially consistent), and the
// exchange lets only one caller say so.
void RunCounters::tryFinish() {
  if (loops_.load() != 0 || inFlight_.load() != 0) return;
  std::int32_t active = 1;
  // Goes from 1 to 0 only once, so Finished is recorded and runsEnded_ counted once per run.
  if (!runActive_.compare_exchange_strong(active, 0)) return;
  setStage(kFinished);
  runsEnded_.fetch_add(1);
}

RunSnapshot RunCounters::snapshot() const {
  RunSnapshot s;
  s.runsEnded = runsEnded_.load();
  if (runActive_.load() != 0) {
    s.stage = RunSnapshot::Stage::Running;
  } else if (listings_.load() > 0) {
    s.stage = RunSnapshot::Stage::Listing;
  } else {
    switch (stage_.load()) {
      case kListed:
        s.stage = RunSnapshot::Stage::Listed;
        break;
      case kFinished:
        s.stage = RunSnapshot::Stage::Finished;
        break;
      default:
        s.stage = RunSnapshot::Stage::Idle;
        break;
    }
  }
  s.listingsEnded = listingsEnded_.load();
  s.listingFailed = listingFailed_.load();
  s.listingStopped = listingStopped_.load();
  s.daysFound = daysFound_.load();
  s.daysListed = daysListed_.load();
  s.picturesListed = picturesListed_.load();
  s.picturesDone = done_.load();
  s.picturesFailed = failed_.load();
  // Clamped at 0: a rowCount of 5 against a firstRow of 8 gives 0, not -3.
  s.picturesTotal = std::max(0, rowCount_.load() - firstRow_.load());
  s.bytes = bytes_.load();
  s.runStartMs = startMs_.load();
  s.runMode = mode_.load();
  s.runCompleted = !stopped_.load();
  return s;
}

namespace {

std::string Printed(const char* format, auto... values) {
  char text[256];
  const int n = std::snprintf(text, sizeof text, format, values...);
  // snprintf returns the length it wanted. The clamp to 255 cuts a longer text to what fits in the
  // buffer, and an error (negative) gives an empty string.
  return std::string(text, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof text) - 1)));
}

}  // namespace

std::string FormatRate(double bytesPerSecond) {
  return FormatBytes(bytesPerSecond) + "/s";
}

std::string FormatRunStatus(const RunSnapshot& s, std::int64_t nowMs) {
  std::string name = "Lumbrin";
  switch (s.stage) {
    case RunSnapshot::Stage::Idle:
      return name;
    case RunSnapshot::Stage::Listing:
      return name + Printed(" - 正在获取：%d 天，%d 张图片", s.daysListed, s.picturesListed);
    case RunSnapshot::Stage::Listed:
      if (s.listingFailed) return name + " - 获取失败";
      return name + Printed(" - 获取完毕：共 %d 张图片", s.picturesListed);
    case RunSnapshot::Stage::Running: {
      const std::int32_t ended = s.picturesDone + s.picturesFailed;
      // Elapsed time is at least 1 ms, so the rate never divides by zero. For example, 3,000,000
      // bytes over 1500 ms gives 2,000,000 bytes per second.
      const double seconds = static_cast<double>(std::max<std::int64_t>(nowMs - s.runStartMs, 1)) / 1000.0;
      return name +
             Printed(" - 正在下载：%d/%d，失败 %d，", ended, std::max(s.picturesTotal, ended),
                     s.picturesFailed) +
             FormatRate(static_cast<double>(s.bytes) / seconds);
    }
    case RunSnapshot::Stage::Finished:
      // A completed run that ended no picture gets a text of its own instead of zero counts.
      if (s.runCompleted && s.picturesDone + s.picturesFailed == 0) return name + " - 完成：没有待下载的图片";
      return name +
             Printed(s.runCompleted ? " - 完成：成功 %d 张，失败 %d 张" : " - 已停止：成功 %d 张，失败 %d 张",
                     s.picturesDone, s.picturesFailed);
  }
  return name;
}

std::string FormatListingEnd(const RunSnapshot& s) {
  if (s.listingFailed) return "获取失败";
  return Printed(s.listingStopped ? "已暂停获取：共 %d 张图片" : "获取完毕：共 %d 张图片", s.picturesListed);
}

std::string FormatRunEnd(const RunSnapshot& s, const std::string& folderUtf8) {
  // Every row had been handed out before (nothing is reset between runs).
  if (s.picturesDone + s.picturesFailed == 0) return "下载完成：没有待下载的图片，文件保存在：" + folderUtf8;
  return Printed("下载完成：成功 %d 张，失败 %d 张，文件保存在：", s.picturesDone, s.picturesFailed) +
         folderUtf8;
}

}  // namespace lumbrin
