#pragma once
// The export engine: one run of an export, from checking the session to the
// summary. It lists the days, plans the names, fetches and saves the
// pictures and keeps the folder's state; what it has to say goes to the
// front end through ExportEvents, and it returns the summary and the exit
// code. The cookie is read by the front end (cookies/) and handed in.
//
// Thread contract: call from one thread; it starts and joins its own
// workers and returns only when all have ended.

#include <ctime>
#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/text.h"
#include "export/export_options.h"
#include "export/progress_counters.h"
#include "export/retry.h"
#include "export/summary.h"

namespace lumbrin {
class WebSession;       // http/web_request.h
class RequestObserver;  // http/web_request.h
}  // namespace lumbrin

namespace lumbrin::exporter {

// What a run tells its front end while it goes. The waits of its retry
// loops (RetryObserver) are for a log and do nothing by default.
class ExportEvents : public RetryObserver {
public:
  ~ExportEvents() override = default;
  // A line for the user (no "\n"): a warning, or why the run cannot go on.
  // Called from any of the run's threads, also at once.
  virtual void warn(const std::string& message) = 0;
  // --list-only: one picture, in list order, from the calling thread.
  virtual void listed(const ListLine& line) = 0;
  // --dry-run: one picture a run would fetch, likewise.
  virtual void wouldFetch(const FetchLine& /*line*/) {}
  // The counters a progress display reads; they live until progressEnded().
  virtual void progressStarted(const ProgressCounters& counters) = 0;
  // The download phase begins (its rate counts from here).
  virtual void downloadsStarted() = 0;
  virtual void progressEnded() = 0;
  // Told of every request to the service (see RequestObserver); null: none.
  // Asked once per run; must outlive it.
  virtual RequestObserver* requestObserver() { return nullptr; }
};

struct ExportResult {
  int exitCode = kExitOk;
  std::optional<Summary> summary;  // set when the run got as far as its summary
};

// Runs the export `options` asks for with `cookie` (the Cookie header, local
// text). Cancelling `stop` ends it early: no new picture is taken, those in
// flight are aborted, the state and the failures file are written.
// `session` is the connection cache for its requests (not owned; outlives
// the run); null: the process-wide one.
[[nodiscard]] ExportResult RunExportEngine(const ExportOptions& options, const LocalText& cookie,
                                           ExportEvents& events, CancelToken& stop, WebSession* session);

// Noon of day key "YYYYMMDD" in local time: the modification time a saved
// picture gets. Empty for a key that names no day.
[[nodiscard]] std::optional<std::time_t> NoonOfDay(const std::string& dayKey);

}  // namespace lumbrin::exporter
