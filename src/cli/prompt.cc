#include "cli/prompt.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace lumbrin::cli {
namespace {

using cookies::kMaxCookieBytes;
using cookies::PromptRead;

// The settings an open prompt put aside, for RestoreTerminal: set while
// `promptOpen` is true.
std::atomic<bool> promptOpen{false};
termios promptSaved{};
int promptFd = -1;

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
    promptSaved = saved_;
    promptFd = fd_;
    promptOpen.store(true);
    active_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
    if (!active_) promptOpen.store(false);
  }
  ~EchoOff() {
    if (active_ && promptOpen.exchange(false)) (void)::tcsetattr(fd_, TCSADRAIN, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  [[nodiscard]] bool active() const { return active_; }

private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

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
        result.line.emplace().swap(line);  // leaves `line` empty: nothing to wipe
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
  if (!result.line && result.problem.empty() && !result.interrupted) result.line.emplace().swap(line);
  // What was typed but not taken (an error, a stop) does not stay in memory.
  std::fill(line.begin(), line.end(), '\0');
  return result;
}

void RestoreTerminal() {
  if (promptOpen.exchange(false)) (void)::tcsetattr(promptFd, TCSANOW, &promptSaved);
}

}  // namespace lumbrin::cli
