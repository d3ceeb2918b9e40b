#pragma once
// What one export is asked to do: the settings the command line (or a
// configuration) gives a run. Plain data, copied freely.

#include <cstdint>
#include <string>

namespace lumbrin::exporter {

enum class Layout { Flat, Day };

struct ExportOptions {
  std::string cookieFile;          // a path, or "-" for standard input
  std::string cookiesFromBrowser;  // "firefox", "chromium" or "chrome", with ":PROFILE"
  std::string outDir;
  std::string serviceUrl;  // no trailing "/"
  int jobs = 10;
  Layout layout = Layout::Flat;
  int retries = 3;
  int maxRate = 0;  // requests per second at most; 0: no cap
  std::string caFile;
  bool insecure = false;
  bool listOnly = false;
  bool dryRun = false;  // list what a run would fetch; nothing is written
  // When the cookie handed to the run expires (Unix seconds; 0: unknown),
  // kept in the state for a status without a run.
  std::int64_t sessionExpires = 0;
  bool json = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
  int timeoutSeconds = 30;        // per phase of every request
  int retryBaseMs = 500;          // first backoff; doubles per attempt
  int retryCapMs = 10000;         // longest backoff
  int progressIntervalMs = 5000;  // plain progress lines when stderr is no terminal
  int minRate = 1024;             // bytes per second a request must average over minRateWindow; 0: no limit
  int minRateWindow = 30;         // seconds
  int outageLimitSeconds = 120;   // how long a service that does not answer at all is waited for
  bool noMtime = false;           // leave saved files at their download time
  bool verify = false;            // check the saved files against the state; no service, no cookie
  bool relayout = false;          // move the files of an export into --layout
  // The period exported, as day keys "YYYYMMDD", inclusive; empty: open.
  std::string sinceDay;
  std::string untilDay;
};

}  // namespace lumbrin::exporter
