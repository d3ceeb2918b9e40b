#pragma once
// The log of an unattended run (--log-file) and its verbose lines (-v, -vv):
// one line per event, headed by the local time in ISO 8601 with its offset.
// The file is opened for appending at the start of each run and closed at
// its end, so logrotate may move or truncate it between runs.
//
// Nothing here ever sees the cookie; texts that come from the service
// (names, reasons) are escaped, and a request's address is shown without
// its query values, a link handed out by the service without its path.
//
// Thread contract: every member may be called from any thread at once.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/text.h"
#include "http/web_request.h"

namespace lumbrin::cli {

// What of request address `url` may be shown: for the service's own paths
// below `serviceBase`, the path and the names of its query parameters
// ("/gallery/storage?ts&id&callBack"); for any other address (a link the
// service handed out, possibly signed), its scheme and host and "/…".
[[nodiscard]] std::string ShownRequestTarget(const std::string& url, const std::string& serviceBase);

class RunLog final : public RequestObserver {
public:
  // `terminal` prints a whole line (with "\n") on stderr without garbling
  // the progress line; called for the verbose lines only.
  RunLog(int verbosity, std::string serviceBase, std::function<void(const std::string&)> terminal);
  ~RunLog() override;
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Opens `path` for appending (created 0600 when missing). Empty on
  // success, else why (the run goes on without a log).
  [[nodiscard]] std::string open(const std::string& path);
  [[nodiscard]] bool isOpen() const;

  // One event line into the file (none when no file is open).
  void event(const std::string& text);
  // A line shown at verbosity `level` or above: into the file and on stderr.
  void detail(int level, const std::string& text);
  [[nodiscard]] int verbosity() const { return verbosity_; }

  void requestEnded(std::string_view verb, const LocalText& url, const WebResponseInfo& info,
                    std::chrono::milliseconds elapsed) noexcept override;

private:
  void write(const std::string& line);

  const int verbosity_;
  const std::string serviceBase_;
  const std::function<void(const std::string&)> terminal_;
  mutable std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace lumbrin::cli
