/*
 * Runs a notify command after an export. SplitCommand turns a command string into words using
 * shell-like quoting. NotifyEvents picks event names from the exit code, the summary and the
 * session expiry time. NotifyEnvironment builds the LUMBRIN_ variables that describe the run.
 * RunNotifyCommand spawns the command with those variables in its own process group, waits within
 * a time limit, stops the group if the limit passes, and returns a short problem text that is
 * empty on success.
 */
#include "cli/notify.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "export/run_record.h"

extern char** environ;

namespace lumbrin::cli {
namespace {

// Owns a descriptor.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

private:
  int fd_;
};

// Waits up to `limit` for `pid` to end; true (and `status` set) when it did.
bool WaitFor(pid_t pid, std::chrono::milliseconds limit, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return true;  // not ours to wait for any more
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd.get() >= 0) {
      pollfd p{pidfd.get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      // Kernels before 5.3 have no process descriptors.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
  }
}

std::string Word(const std::string& text) {
  return exporter::Printable(text);
}

}  // namespace

// Splits the way a POSIX shell does, but without expansion. Blanks separate words, and a backslash
// takes the next character as it is. Single quotes take everything up to the next single quote.
// Double quotes drop a backslash only before ", \, $ or a backquote. For example, a 'b c' "d\"e"
// gives a, b c and d"e, while '' gives one empty word. An unclosed quote or a trailing backslash
// gives nullopt.
std::optional<std::vector<std::string>> SplitCommand(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\\') {
      if (++i >= command.size()) return std::nullopt;
      word.push_back(command[i]);
    } else if (c == '\'') {
      const auto close = command.find('\'', i + 1);
      if (close == std::string::npos) return std::nullopt;
      word.append(command, i + 1, close - i - 1);
      i = close;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= command.size()) return std::nullopt;
        if (command[i] == '"') break;
        if (command[i] == '\\' && i + 1 < command.size() && std::strchr("\"\\$`", command[i + 1]) != nullptr)
          ++i;
        word.push_back(command[i]);
      }
    } else {
      word.push_back(c);
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> NotifyEvents(int exitCode, const exporter::Summary* summary,
                                      std::int64_t sessionExpires, std::time_t now, bool always) {
  std::vector<std::string> events;
  const bool expired = exitCode == exporter::kExitCookie || (summary != nullptr && summary->sessionExpired);
  if (expired)
    events.emplace_back("session-expired");
  else if (exitCode == exporter::kExitFolder)
    events.emplace_back("folder-error");
  else if (exitCode == exporter::kExitUnreachable)
    events.emplace_back("unreachable");
  else if (exitCode != exporter::kExitOk)
    events.emplace_back("failed");
  else if (always)
    events.emplace_back("done");
  // This event is added next to any other one, but not when the session has already expired. An
  // expiry time not later than now adds nothing.
  if (!expired && sessionExpires > now && sessionExpires - now <= kExpiringSoonSeconds) {
    events.emplace_back("session-expiring");
  }
  return events;
}

std::vector<std::string> NotifyEnvironment(const NotifyFacts& facts) {
  std::vector<std::string> env = {
      "LUMBRIN_EVENT=" + facts.event,
      "LUMBRIN_EXIT=" + std::to_string(facts.exitCode),
      "LUMBRIN_SAVED=" + std::to_string(facts.saved),
      "LUMBRIN_FAILED=" + std::to_string(facts.failed),
      "LUMBRIN_OUT=" + Word(facts.out),
      "LUMBRIN_PROFILE=" + Word(facts.profile),
  };
  // An expiry of zero or less leaves this variable out.
  if (facts.sessionExpires > 0)
    env.push_back("LUMBRIN_SESSION_EXPIRES=" + exporter::IsoLocalDate(facts.sessionExpires));
  return env;
}

std::string RunNotifyCommand(const std::vector<std::string>& argv, const NotifyFacts& facts,
                             std::chrono::milliseconds limit) {
  if (argv.empty()) return "the notify command is empty";
  const std::string shownName = Word(argv[0]);
  std::vector<std::string> env;
  // Inherited variables that start with LUMBRIN_ are dropped, so the command sees only the values
  // for this run, appended after them.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "LUMBRIN_", 8) != 0) env.emplace_back(*entry);
  }
  for (std::string& fact : NotifyEnvironment(facts)) env.push_back(std::move(fact));
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  // These pointers point into env and args, which live until after posix_spawnp. args is a copy
  // because a const string gives no writable char pointer.
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  argp.reserve(args.size() + 1);
  for (std::string& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The command's standard input is /dev/null, so it never reads this process's input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Our standard output may carry --json: the command's goes to stderr.
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  // The stop signals are blocked in this process (signal_stop.cc) and
  // SIGPIPE ignored: the command starts with the usual ones.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Process group 0 puts the child in a new group whose id is its pid, which lets kill(-pid) below
  // reach the whole group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  // posix_spawnp searches PATH for the first word. It returns an error number instead of setting
  // errno, hence strerror(rc).
  const int rc = posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return "the notify command " + shownName + " cannot be started: " + std::strerror(rc);

  int status = 0;
  // On timeout the group gets SIGTERM and two more seconds. After that it gets SIGKILL, followed
  // by a blocking wait so the child is always reaped.
  if (!WaitFor(pid, limit, status)) {
    // Its whole group: a shell's children go with it.
    ::kill(-pid, SIGTERM);
    if (!WaitFor(pid, std::chrono::seconds(2), status)) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    return "the notify command " + shownName + " took longer than " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
           " s and was stopped";
  }
  // Only a normal exit with status 0 counts as success. A signal, or any other exit status, is
  // reported with its number.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) {
    return "the notify command " + shownName + " was ended by signal " + std::to_string(WTERMSIG(status));
  }
  return "the notify command " + shownName + " failed (exit " + std::to_string(WEXITSTATUS(status)) + ")";
}

}  // namespace lumbrin::cli
