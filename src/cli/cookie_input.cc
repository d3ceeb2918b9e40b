#include "cli/cookie_input.h"

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include "cli/browser_cookies.h"
#include "cli/cookie_formats.h"
#include "text/charset.h"

namespace lumbrin::cli {
namespace {

std::optional<std::string> ReadBounded(std::istream& stream) {
  std::string text;
  char buffer[4096];
  while (stream) {
    stream.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<std::size_t>(stream.gcount()));
    if (text.size() > kMaxCookieFileBytes) return std::nullopt;
  }
  if (stream.bad()) return std::nullopt;
  return text;
}

// Puts the terminal back as it was, whatever way the prompt ends.
class EchoOff {
public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    // Not line by line: a terminal's line buffer holds 4 KiB, less than a
    // long cookie. Ctrl-C still signals (ISIG).
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL | ICANON));
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) (void)::tcsetattr(fd_, TCSADRAIN, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  [[nodiscard]] bool active() const { return active_; }

private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

struct PromptRead {
  std::optional<std::string> line;
  std::string problem;
  bool interrupted = false;
};

// One line typed or pasted at the terminal on standard input, not shown.
PromptRead ReadHiddenLine(std::ostream& err, const CancelToken* stop) {
  PromptRead result;
  std::string line;
  {
    // The echo goes off before the prompt shows, so nothing pasted at once
    // is shown.
    const EchoOff echoOff(STDIN_FILENO);
    if (!echoOff.active()) {
      result.problem = "the terminal's echo cannot be turned off";
      return result;
    }
    err << "Paste the cookie and press Enter (it will not be shown): " << std::flush;
    while (true) {
      if (stop != nullptr && stop->cancelled()) {
        result.interrupted = true;
        break;
      }
      pollfd watch{STDIN_FILENO, POLLIN, 0};
      const int ready = ::poll(&watch, 1, 100);
      if (ready < 0 && errno != EINTR) {
        result.problem = std::strerror(errno);
        break;
      }
      if (ready <= 0) continue;
      char c = 0;
      const ssize_t got = ::read(STDIN_FILENO, &c, 1);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0 || (c == 0x04 && line.empty())) break;  // end of input, or Ctrl-D
      if (c == '\n' || c == '\r') {
        result.line = std::move(line);
        break;
      }
      if (c == 0x7f || c == '\b') {
        if (!line.empty()) line.pop_back();
      } else if (c == 0x15) {  // Ctrl-U
        line.clear();
      } else {
        line.push_back(c);
      }
      if (line.size() > kMaxCookieBytes) {
        result.problem = "longer than " + std::to_string(kMaxCookieBytes / 1024) + " KiB";
        break;
      }
    }
  }
  err << "\n" << std::flush;
  if (!result.line && result.problem.empty() && !result.interrupted) result.line = std::move(line);
  std::fill(line.begin(), line.end(), '\0');
  return result;
}

ObtainedCookie Failed(std::string problem) {
  ObtainedCookie result;
  result.problem = std::move(problem);
  return result;
}

ObtainedCookie FromRecords(const std::vector<CookieRecord>& records, const CookieTarget& target,
                           const std::string& where) {
  const std::string header =
      CookieHeaderFor(records, target, static_cast<std::int64_t>(std::time(nullptr)));
  if (header.empty()) return Failed("no cookie for " + target.host + " in " + where);
  if (header.size() > kMaxCookieBytes) {
    return Failed("the cookies for " + target.host + " in " + where + " are larger than " +
                  std::to_string(kMaxCookieBytes / 1024) + " KiB together");
  }
  ObtainedCookie result;
  result.cookie = Utf8ToLocal(header);
  return result;
}

}  // namespace

std::string UnreadableFileProblem(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    switch (errno) {
      case ENOENT: return "no such file";
      case EACCES: return "permission denied";
      case ENOTDIR: return "no such file";
      default: return std::strerror(errno);
    }
  }
  if (S_ISDIR(info.st_mode)) return "it is a folder";
  if (::access(path.c_str(), R_OK) != 0) return "permission denied";
  return {};
}

ObtainedCookie ObtainCookie(const CookieSource& source, std::istream& in, std::ostream& err) {
  const std::optional<CookieTarget> target = CookieTargetOf(source.serviceUrl);
  if (!target) return Failed("the service address names no host to take cookies for");

  if (!source.browser.empty()) {
    const std::string browser = source.browser.substr(0, source.browser.find(':'));
    const BrowserCookies found = ReadBrowserCookies(source.browser, *target);
    if (!found.problem.empty()) return Failed(found.problem);
    ObtainedCookie result = FromRecords(found.records, *target, "the cookies of " + browser);
    if (result.cookie.empty()) result.problem += "; sign in to the service in " + browser + " first";
    return result;
  }

  // The value of --cookie-file is never printed: a cookie pasted there by
  // mistake would be shown back.
  const bool fromInput = source.file == "-";
  const std::string what = fromInput ? "standard input" : "the cookie file";
  std::optional<std::string> raw;
  if (fromInput && source.inIsTerminal) {
    PromptRead typed = ReadHiddenLine(err, source.stop);
    if (typed.interrupted) {
      ObtainedCookie result = Failed("interrupted");
      result.interrupted = true;
      return result;
    }
    if (!typed.line) return Failed("the cookie cannot be read from the terminal (" + typed.problem + ")");
    raw = std::move(typed.line);
  } else if (fromInput) {
    raw = ReadBounded(in);
  } else {
    if (std::string why = UnreadableFileProblem(source.file); !why.empty()) {
      return Failed("the cookie file cannot be read (" + why + ")");
    }
    std::ifstream file(source.file, std::ios::binary);
    if (!file) return Failed("the cookie file cannot be read (it cannot be opened)");
    raw = ReadBounded(file);
  }
  if (!raw) {
    return Failed((fromInput ? "the cookie cannot be read from standard input" : "the cookie file cannot be read") +
                  std::string(" (larger than ") + std::to_string(kMaxCookieFileBytes / (1024 * 1024)) +
                  " MiB, or unreadable)");
  }

  const ParsedCookieText parsed = ParseCookieText(*raw);
  std::fill(raw->begin(), raw->end(), '\0');
  switch (parsed.format) {
    case CookieFormat::Unknown: return Failed("not a cookie format lumbrin-export understands: " + parsed.seen);
    case CookieFormat::CookiesTxt:
    case CookieFormat::DevToolsTable: return FromRecords(parsed.records, *target, what);
    case CookieFormat::HeaderText: break;
  }
  if (parsed.header.empty()) {
    return Failed("no cookie given: put the cookie text the browser holds for the service into " +
                  std::string(fromInput ? "standard input" : "the cookie file"));
  }
  if (parsed.header.size() > kMaxCookieBytes) {
    return Failed("the cookie in " + what + " is larger than " + std::to_string(kMaxCookieBytes / 1024) + " KiB");
  }
  ObtainedCookie result;
  result.cookie = Utf8ToLocal(parsed.header);
  return result;
}

}  // namespace lumbrin::cli
