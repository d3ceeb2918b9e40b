/*
 * Keeps the run's log: lines are appended to a file with a local-time prefix, and verbose lines
 * are also passed to a terminal callback. RunLog also observes each finished request and turns it
 * into a one-line -v record. ShownRequestTarget decides how much of that request's address
 * appears. Every file write goes through write(), under the mutex that also guards the descriptor.
 */
#include "cli/run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "export/run_record.h"
#include "export/summary.h"
#include "gallery/service.h"
#include "text/charset.h"

namespace lumbrin::cli {

std::string ShownRequestTarget(const std::string& url, const std::string& serviceBase) {
  const auto scheme = url.find("://");
  const auto pathStart = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  const std::string origin = pathStart == std::string::npos ? url : url.substr(0, pathStart);
  const std::string shownOrigin = exporter::Printable(origin.substr(0, 200));
  if (pathStart == std::string::npos) return shownOrigin + "/";
  const auto queryStart = url.find_first_of("?#", pathStart);
  const std::string path =
      url.substr(pathStart, queryStart == std::string::npos ? std::string::npos : queryStart - pathStart);
  bool own = origin == serviceBase;
  bool known = false;
  for (const std::string_view servicePath : kServicePaths) known = known || path == servicePath;
  if (!own || !known) return shownOrigin + "/\xE2\x80\xA6";  // "/…": a handed-out link's path may be signed
  std::string shown = path;
  if (queryStart != std::string::npos && url[queryStart] == '?') {
    // Without a '#' the length wraps to a huge value and substr takes the rest of the address.
    const std::string query = url.substr(queryStart + 1, url.find('#', queryStart) - queryStart - 1);
    char separator = '?';
    // start may reach size, so a trailing pair is read. Empty names, from "&&" or "=v", are
    // skipped.
    for (std::size_t start = 0; start <= query.size();) {
      const auto end = std::min(query.find('&', start), query.size());
      const std::string pair = query.substr(start, end - start);
      const std::string name = pair.substr(0, pair.find('='));
      if (!name.empty()) {
        shown += separator;
        shown += exporter::Printable(name.substr(0, 40));
        separator = '&';
      }
      start = end + 1;
    }
  }
  return shown;
}

RunLog::RunLog(int verbosity, std::string serviceBase, std::function<void(const std::string&)> terminal)
    : verbosity_(verbosity), serviceBase_(std::move(serviceBase)), terminal_(std::move(terminal)) {}

RunLog::~RunLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RunLog::open(const std::string& path) {
  // Mode 0600 applies only when the file is created. O_CLOEXEC keeps the descriptor out of any
  // program the process executes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  // Returns before touching the current descriptor, so a failed reopen keeps the old file.
  if (fd < 0) return std::strerror(errno);
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return {};
}

bool RunLog::isOpen() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

void RunLog::write(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  const std::string line = exporter::IsoLocalTime(std::time(nullptr)) + " " + text + "\n";
  // One write per line: with O_APPEND, lines of runs that overlap stay whole.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    // A write interrupted by a signal is tried again; a partial write continues from where it
    // stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk loses log lines, never the run
    done += static_cast<std::size_t>(n);
  }
}

void RunLog::event(const std::string& text) {
  write(text);
}

// The file gets the line at verbosity level or above; the terminal too, when a callback was given.
void RunLog::detail(int level, const std::string& text) {
  if (verbosity_ < level) return;
  write(text);
  if (terminal_) terminal_("lumbrin-export: " + text + "\n");
}

void RunLog::requestEnded(std::string_view verb, const LocalText& url, const WebResponseInfo& info,
                          std::chrono::milliseconds elapsed) noexcept {
  if (verbosity_ < 1) return;
  try {
    std::string line = std::string(verb) + " " + ShownRequestTarget(LocalToUtf8(url), serviceBase_) + " ";
    if (info.cancelled) {
      line += "cancelled";
    } else if (info.status == 0 || !info.completed) {
      line += info.status == 0 ? "no answer" : std::to_string(info.status) + " broken off";
      if (!info.error.empty()) line += " (" + exporter::Printable(info.error.substr(0, 160)) + ")";
    } else {
      line += std::to_string(info.status);
    }
    line += " " + std::to_string(info.bodyBytes) + " B " + std::to_string(elapsed.count()) + " ms";
    detail(1, line);
  } catch (...) {
    // Out of memory: the line is lost, the request is not.
  }
}

}  // namespace lumbrin::cli
