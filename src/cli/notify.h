#pragma once
// --notify-cmd: the user's command run at the end of a run that needs them
// (or of every run with --notify-on always). It runs without a shell, with
// the facts in its environment only (never in its arguments), under a time
// limit; its failure is a warning, never the run's.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "export/summary.h"

namespace lumbrin::cli {

inline constexpr std::chrono::seconds kNotifyTimeLimit{30};
// A session cookie expiring this soon is worth telling.
inline constexpr std::int64_t kExpiringSoonSeconds = 7 * 24 * 3600;

// `command` split into words as a POSIX shell splits them: blanks separate,
// '...' keeps everything, "..." keeps all but \" \\ \$ \`, and a backslash
// outside quotes keeps the next character. Nothing is expanded. Empty when
// a quote is not closed or the command ends in a lone backslash.
[[nodiscard]] std::optional<std::vector<std::string>> SplitCommand(const std::string& command);

// What the command learns, as LUMBRIN_* variables.
struct NotifyFacts {
  std::string event;  // done, failed, session-expired, session-expiring, folder-error, unreachable
  int exitCode = 0;
  std::int64_t saved = 0;
  std::int64_t failed = 0;
  std::string out;                  // the export folder as given
  std::string profile;              // empty: none
  std::int64_t sessionExpires = 0;  // Unix seconds; 0: unknown (LUMBRIN_SESSION_EXPIRES then unset)
};

// The events the end of a run calls for, in order: at most one of the run's
// outcome (done only when `always`) and session-expiring when the session
// cookie expires within kExpiringSoonSeconds of `now` (and it did not expire
// meanwhile). `summary` may be null (a run that got no summary).
[[nodiscard]] std::vector<std::string> NotifyEvents(int exitCode, const exporter::Summary* summary,
                                                    std::int64_t sessionExpires, std::time_t now,
                                                    bool always);

// The LUMBRIN_* variables of `facts`, "NAME=value", values made printable.
[[nodiscard]] std::vector<std::string> NotifyEnvironment(const NotifyFacts& facts);

// Runs `argv` (argv[0] looked up in PATH) in a process group of its own,
// with standard input from /dev/null and its output on our standard error,
// the environment ours (LUMBRIN_* of our own dropped) plus the facts'.
// Waits at most `limit`, then stops its process group. Empty when it ran and
// exited 0, else a warning for the user.
[[nodiscard]] std::string RunNotifyCommand(const std::vector<std::string>& argv, const NotifyFacts& facts,
                                           std::chrono::milliseconds limit = kNotifyTimeLimit);

}  // namespace lumbrin::cli
