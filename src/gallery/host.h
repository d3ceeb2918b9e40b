#pragma once
// What the gallery core needs of the front end it runs under, in two parts:
// RunContext (every run: cookie, service settings, clock, stop state) and
// WindowSink (only the window: picture list, log, message boxes, save
// folder). The exporter implements the first only; the window and the tests
// implement both (Host). The core never knows which front end it runs under.
//
// Thread contract: every operation may be called from any thread and returns
// when it has been carried out. A front end with a GUI thread carries list,
// log and cookie operations out there. Operations requested by a thread whose
// cancel token (base/cancel.h) is cancelled may be refused: appendRow then
// gives -1, setCell does nothing, reads give empty text or 0.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "gallery/answer_reader.h"
#include "gallery/clock.h"
#include "gallery/run_counters.h"

namespace lumbrin {

class WebSession;       // http/web_request.h
class RequestObserver;  // http/web_request.h

// The values of SharedState::runState. The fields stay plain 32-bit values
// (0 before the window is created), so these are constants, not an enum.
inline constexpr std::int32_t kRunMayGoOn = 1;        // work may go on
inline constexpr std::int32_t kRunStopRequested = 2;  // every loop stops at its next check
// The values of SharedState::downloadMode.
inline constexpr std::int32_t kDownloadOneWorker = 1;   // RunSingleWorker, row after row
inline constexpr std::int32_t kDownloadTenWorkers = 2;  // RunTenWorkers, up to ten at once

// The state through which the commands steer the workers; each field is an
// independent atomic 32-bit value.
struct SharedState {
  std::atomic<std::int32_t> runState{0};       // kRunMayGoOn or kRunStopRequested
  std::atomic<std::int32_t> downloadMode{0};   // kDownloadOneWorker or kDownloadTenWorkers
  std::atomic<std::int32_t> nextRow{0};        // rows handed out to download work
  std::atomic<std::int32_t> activeWorkers{0};  // picture downloads in progress
};

struct ServiceSettings {
  std::string baseUrl;     // scheme and host, no trailing "/"
  std::string caFile;      // extra trusted CA certificates (PEM); empty for none
  bool insecure = false;   // explicit opt-out of certificate verification; never the default
  int timeoutSeconds = 0;  // per-phase time-out of every request; below 1 means 15 s
  // Low-speed limit of every request: fewer bytes than this rate moves over
  // a window of this many seconds ends it as transient ("too slow"), so no
  // trickling server holds a job for good. Either 0: off.
  std::int64_t lowSpeedBytesPerSecond = 1024;
  int lowSpeedSeconds = 30;
  // Connection cache the requests share (not owned; outlives every request);
  // null: the process-wide one.
  WebSession* session = nullptr;
  // How day pages, storage and link answers are read: the window keeps the
  // script engine; the exporter takes the native reader (same results).
  AnswerReader answerReader = AnswerReader::Script;
  // Told of every request to the service (not owned; outlives every
  // request); null: none.
  RequestObserver* observer = nullptr;
};

// Columns of a picture row.
inline constexpr int kColumnId = 0;
inline constexpr int kColumnThumbnail = 1;
inline constexpr int kColumnFileName = 2;

// What every run needs of its environment, in the window and in the
// exporter alike: the cookie, the service settings, the clock, the stop
// state and a share in the environment's life.
class RunContext {
public:
  virtual ~RunContext() = default;

  // The cookie text at the moment of the call (the window: its cookie box).
  [[nodiscard]] virtual LocalText cookieText() = 0;
  [[nodiscard]] virtual const ServiceSettings& service() = 0;
  [[nodiscard]] virtual const Clock& clock() { return SystemClock(); }
  // runState kRunStopRequested asks every loop to stop at its next check.
  [[nodiscard]] virtual SharedState& state() = 0;
  // A share in the context's ownership, which a routine hands to every
  // thread it starts itself, so the context outlives those threads even
  // when the front end lets go of it first (a window closed while pictures
  // still download). Null where the front end guarantees the context's life
  // some other way.
  [[nodiscard]] virtual std::shared_ptr<void> keepAlive() { return nullptr; }
  // Called on the requesting thread before every request to the service;
  // may wait (a pause after the service throttled, a rate cap). False when
  // the wait was cancelled: the request is then not sent.
  [[nodiscard]] virtual bool beforeRequest() { return true; }
};

// What only the window has: the picture list, the log, message boxes and
// the folder its downloads go to.
class WindowSink {
public:
  virtual ~WindowSink() = default;

  virtual void removeAllRows() = 0;
  // Appends a row holding `cells` (column 0 first) in one step; returns its
  // 0-based index, or -1 when refused.
  virtual int appendRow(const std::vector<LocalText>& cells) = 0;
  virtual void setCell(int row, int column, const LocalText& text) = 0;
  [[nodiscard]] virtual int rowCount() = 0;
  // Empty for a row or column that does not exist.
  [[nodiscard]] virtual LocalText cellText(int row, int column) = 0;
  // The three cells of each existing row of [first, first + count), in one
  // step where the front end can (this default reads cell by cell, so rows
  // may change between reads). Fewer rows when the list ends sooner.
  [[nodiscard]] virtual std::vector<std::vector<LocalText>> readRows(int first, int count) {
    std::vector<std::vector<LocalText>> rows;
    const int total = rowCount();
    for (int row = first < 0 ? 0 : first; row < total && row - first < count; ++row) {
      rows.push_back(
          {cellText(row, kColumnId), cellText(row, kColumnThumbnail), cellText(row, kColumnFileName)});
    }
    return rows;
  }

  // Appends `text` at the very end of the log; the caller supplies "\r\n".
  virtual void appendLog(const LocalText& text) = 0;
  // Shows `text` with an OK button and the caption "信息："; blocks the calling
  // thread (only that thread) until it is dismissed.
  virtual void showMessage(const LocalText& text) = 0;

  // The folder pictures are saved into (exists and is writable, or the
  // downloads fail and say so).
  [[nodiscard]] virtual std::filesystem::path saveFolder() = 0;

  // Counts of the listing and the download runs, which the core keeps as it
  // works, for a display of their progress (see gallery/run_counters.h).
  [[nodiscard]] RunCounters& counters() { return counters_; }

private:
  RunCounters counters_;
};

// The window's whole environment: the runs it starts (listing, download
// runs) use both sides.
class Host : public RunContext, public WindowSink {};

}  // namespace lumbrin
