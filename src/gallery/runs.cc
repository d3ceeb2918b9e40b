/*
 * Drives the download runs over the picture list. A dispatcher reads the download mode and then
 * either runs the ten-worker loop on its own thread or starts the single-worker loop on a new one.
 * Both loops take rows through the shared nextRow counter, so runs working at once never take the
 * same row. Each loop turns a taken row into an id and a save name through a RunRows cache.
 * CountedLoop ties each loop's begin and end to the shared RunCounters, while activeWorkers counts
 * the downloads in flight. A loop stops when its cancel token fires, when a stop is requested, or
 * when nextRow reaches the current row count.
 */
#include "gallery/runs.h"

#include <exception>
#include <span>

#include "base/cancel.h"
#include "gallery/picture_download.h"
#include "gallery/timestamp.h"
#include "text/charset.h"
#include "threads/pumping_wait.h"
#include "threads/thread_start.h"

namespace lumbrin {
namespace {

// True only when the calling thread has a cancel token and that token is cancelled; a thread with
// no token never ends this way.
bool Ended() {
  const CancelToken* token = CurrentCancelToken();
  return token != nullptr && token->cancelled();
}

LocalText TimeText(Host& host) {
  return FormatDateTime(NowOleDate(host.clock()), "-", ":", 3);
}

// Gives empty text when the index is past the end or the argument there holds another alternative,
// so a worker started with too few or other arguments gets an empty id or name instead of
// throwing.
LocalText TextArgAt(std::span<const ThreadArg> args, std::size_t index) {
  if (index >= args.size()) return {};
  const auto* text = std::get_if<LocalText>(&args[index]);
  return text != nullptr ? *text : LocalText();
}

// A run loop's share in the counters, ended on every way out of the loop.
class CountedLoop {
public:
  // beginRun is called here and endRun at most once, from end() or the destructor, so early
  // returns and exceptions still close the loop's share.
  CountedLoop(RunCounters& counters, std::int32_t mode, std::int32_t firstRow) : counters_(counters) {
    counters_.beginRun(mode, firstRow);
  }
  ~CountedLoop() { end(); }
  CountedLoop(const CountedLoop&) = delete;
  CountedLoop& operator=(const CountedLoop&) = delete;

  // Ends the loop's share now (the run may end with it); later calls do nothing.
  void end() {
    if (ended_) return;
    ended_ = true;
    // Stays false unless the loop set it before leaving, so endRun reads it as a stop.
    counters_.endRun(allHandedOut);
  }

  bool allHandedOut = false;  // else the loop ended on a stop

private:
  RunCounters& counters_;
  bool ended_ = false;
};

// Each pass reads the row count again, because the list can change during the run. While fewer
// than kMaxPictureWorkers downloads are active, the pass takes one row and starts one thread for
// it. At most one thread starts per pass, so with kDispatchPassMs of 50 that is at most 20 starts
// a second.
void RunTenWorkers(Host& host) {
  SharedState& state = host.state();
  host.appendLog(TimeText(host) + Utf8ToLocal(" 请稍等 正在启动现在线程\r\n"));
  host.appendLog(TimeText(host) + Utf8ToLocal("以开启十个线程下载\r\n"));
  RunRows rows(host);
  RunCounters& counters = host.counters();
  CountedLoop loop(counters, 2, state.nextRow.load());
  while (!Ended()) {
    const int n = host.rowCount();
    counters.rowsSeen(n);
    // Every row has been handed out, so the loop ends as finished rather than stopped.
    if (state.nextRow.load() >= n) {
      loop.allHandedOut = true;
      return;
    }
    if (state.runState.load() == kRunStopRequested) return;
    if (state.activeWorkers.load() < kMaxPictureWorkers) {
      // Checked again just before the take, so a stop or cancel that arrives during the pass takes
      // no row.
      if (state.runState.load() == kRunStopRequested || Ended()) return;
      // Another run may have taken the last row since the test above; -1 then also counts as all
      // handed out.
      const int row = TakeNextRow(state, n);
      if (row < 0) {
        loop.allHandedOut = true;
        return;
      }
      // The slot is counted before any thread starts, so the next pass's limit check already
      // includes it.
      state.activeWorkers.fetch_add(1);
      counters.pictureTaken();
      const std::optional<RunRows::Picture> picture = rows.at(row);
      ThreadHandle worker;
      if (picture && !Ended()) {
        worker = StartThreadWithArgs(
            [&host, keep = host.keepAlive()](std::span<const ThreadArg> args) {
              return PictureWorker(host, TextArgAt(args, 0), TextArgAt(args, 1));
            },
            std::nullopt, nullptr, ThreadArg(picture->id), ThreadArg(picture->fileName));
      }
      // No thread will download it, so no one else gives the slot back.
      if (!worker) {
        state.activeWorkers.fetch_sub(1);
        counters.pictureDropped();
      }
    }
    PumpingWait(kDispatchPassMs);
  }
}

}  // namespace

// On failure compare_exchange_weak loads the current value into row, so the loop tests it against
// rowCount again. A spurious failure just retries. Example: two runs both read 4 with rowCount 5.
// One swaps 4 to 5 and gets 4. The other's exchange fails, its row becomes 5, and it returns -1.
int TakeNextRow(SharedState& state, int rowCount) {
  int row = state.nextRow.load();
  while (row < rowCount) {
    if (state.nextRow.compare_exchange_weak(row, row + 1)) return row;
  }
  return -1;
}

// Rows past those already seen are read in one batch, from the first unseen row up to `row`, and
// their names are registered in row order. Example: seen_ holds 3 and row is 7, so readRows(3, 5)
// reads rows 3 to 7.
std::optional<RunRows::Picture> RunRows::at(int row) {
  if (row < 0) return std::nullopt;
  const auto first = static_cast<int>(seen_.size());
  if (row >= first) {
    for (std::vector<LocalText>& cells : host_.readRows(first, row - first + 1)) {
      // Pads a short row with empty cells before its id and file-name columns are read.
      cells.resize(3);
      const std::string name = names_.add(cells[kColumnId], cells[kColumnFileName]);
      seen_.push_back({std::move(cells[kColumnId]), Utf8ToLocal(name)});
    }
  }
  // The host may return fewer rows than asked for when the list shrank, and the requested row is
  // then missing.
  if (row >= static_cast<int>(seen_.size())) return std::nullopt;
  return seen_[static_cast<std::size_t>(row)];
}

// Takes one row at a time by compare-exchange on nextRow and downloads it on this thread before
// taking the next. A failed exchange re-reads the row count and tries again.
void RunSingleWorker(Host& host) {
  try {
    SharedState& state = host.state();
    host.appendLog(TimeText(host) + Utf8ToLocal(" 请稍等 正在启动单线程下载\r\n"));
    host.appendLog(TimeText(host) + Utf8ToLocal("正在以一个线程下载\r\n"));
    RunRows rows(host);
    RunCounters& counters = host.counters();
    CountedLoop loop(counters, 1, state.nextRow.load());
    while (!Ended()) {
      const int n = host.rowCount();
      counters.rowsSeen(n);
      int row = state.nextRow.load();
      if (row >= n) {
        loop.allHandedOut = true;
        loop.end();  // the run is over while its message is still open
        host.showMessage(Utf8ToLocal("已下载完毕 文件保存在：") + Utf8ToLocal(host.saveFolder().string()));
        return;
      }
      if (state.runState.load() == kRunStopRequested) return;
      if (!state.nextRow.compare_exchange_strong(row, row + 1)) continue;  // another run took it
      state.activeWorkers.fetch_add(1);
      counters.pictureTaken();
      const std::optional<RunRows::Picture> picture = rows.at(row);
      if (picture) {
        DownloadPicture(host, picture->id, picture->fileName);
      } else {
        // When the row is gone the slot and the counters are given back here, as the ten-worker
        // loop does when no thread starts.
        state.activeWorkers.fetch_sub(1);
        counters.pictureDropped();
      }
    }
  } catch (const std::exception&) {
    // Nothing escapes a worker; the run just ends.
  }
}

// The mode is read once. In one-worker mode the new thread's handle is dropped and this call
// returns at once; in ten-worker mode it returns only when the loop ends.
void DownloadDispatcher(Host& host) {
  try {
    const std::int32_t mode = host.state().downloadMode.load();
    if (mode == kDownloadTenWorkers) {
      RunTenWorkers(host);
    } else if (mode == kDownloadOneWorker && !Ended()) {
      (void)StartThread(
          [&host, keep = host.keepAlive()](std::int32_t) {
            RunSingleWorker(host);
            return std::int32_t{0};
          },
          0);
    }
  } catch (const std::exception&) {
    // Nothing escapes a worker; the run just ends.
  }
}

}  // namespace lumbrin
