#pragma once
// Progress of an export on stderr: one live line redrawn in place on a
// terminal (cut to its width, so it never wraps), a plain line every
// interval otherwise, nothing when quiet.
//
// Thread contract: workers only touch the atomic counters; the reporter's
// own thread does all the printing while it runs. Between start() and stop()
// nobody else writes to the stream except through message().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "export/progress_counters.h"
#include "gallery/monotonic_clock.h"

namespace lumbrin::cli {

using exporter::ProgressCounters;
using exporter::RunPhase;

// "0:07", "12:34", "1:02:03".
[[nodiscard]] std::string HumanDuration(std::chrono::seconds duration);

// The longest start of UTF-8 `text` that takes at most `columns` terminal
// columns (wide characters take two, combining marks none). Never cuts
// inside a character; a byte that is not UTF-8 counts as one column.
[[nodiscard]] std::string FitColumns(const std::string& text, int columns);
// Columns of the terminal on `fd`; 0 when it is none or does not say.
[[nodiscard]] int TerminalColumns(int fd);

class ProgressReporter {
public:
  enum class Mode { Off, Live, Plain };
  // `clock` (outlives the reporter) times the redraws, the rate and the ETA.
  ProgressReporter(std::ostream& out, Mode mode, std::chrono::milliseconds plainInterval,
                   const ProgressCounters& counters, const MonotonicClock& clock = SteadyMonotonicClock());
  ~ProgressReporter();  // stops
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  void start();
  // Joins the thread; a live line is cleared.
  void stop();
  // Prints a whole line (with its "\n") without garbling the live line.
  void message(const std::string& line);
  // Runs `write` (which prints on another stream of the same terminal)
  // with the live line cleared; the next redraw puts it back.
  void interject(const std::function<void()>& write);
  // Marks the start of the download phase (the rate counts from here).
  void downloadsStarted();

  // Where the live line reads the terminal's width before each redraw
  // (a resize is picked up at the next one); by default the terminal on
  // standard error. Call before start().
  void setColumns(std::function<int()> columns);

  // The text of the progress line right now.
  [[nodiscard]] std::string line() const;
  // The line in at most `columns` terminal columns: the least important
  // parts are left out first (failed and the ETA last), then it is cut.
  [[nodiscard]] std::string lineFor(int columns) const;

private:
  // The progress itself (no outage note) in at most `columns` columns.
  [[nodiscard]] std::string progressLine(int columns) const;
  void run();
  void draw(bool final);

  std::ostream& out_;
  const Mode mode_;
  const std::chrono::milliseconds interval_;
  const ProgressCounters& counters_;
  const MonotonicClock& clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool drawn_ = false;
  std::function<int()> columns_;
  std::atomic<std::int64_t> downloadStartNs_{0};
  std::thread thread_;
};

}  // namespace lumbrin::cli
