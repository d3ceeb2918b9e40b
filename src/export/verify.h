#pragma once
// --verify: re-reads every file the export state records and compares its
// size and SHA-256 with the record. Talks to no service and needs no
// cookie. Records found missing or changed are marked bad, so the next
// normal run fetches exactly those pictures again under their names.
//
// Thread contract: call from one thread; it starts none.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "export/export_options.h"
#include "export/progress_counters.h"

namespace lumbrin::exporter {

struct BadFile {
  std::string id;        // UTF-8
  std::string path;      // relative, UTF-8
  bool missing = false;  // else changed
  std::string what;      // how it changed
};

struct VerifyReport {
  std::size_t files = 0;  // recorded
  std::size_t checked = 0;
  std::size_t bySizeOnly = 0;  // saved before digests were recorded
  std::uint64_t bytes = 0;     // checked
  std::vector<BadFile> bad;
  bool interrupted = false;
  bool unmarked = false;  // a bad record could not be marked in the state
  [[nodiscard]] std::size_t missing() const;
  [[nodiscard]] std::size_t changed() const { return bad.size() - missing(); }
};

struct VerifyResult {
  int exitCode = 0;
  std::optional<VerifyReport> report;  // empty when the folder or its state cannot be used
};

// What a check tells its front end, all from the calling thread.
class VerifyEvents {
public:
  virtual ~VerifyEvents() = default;
  virtual void warn(const std::string& message) = 0;  // a line, no "\n"
  virtual void progressStarted(const ProgressCounters& counters) = 0;
  virtual void progressEnded() = 0;
  virtual void found(const BadFile& bad) = 0;  // as soon as it is found
};

// kExitOk when every file holds, kExitSomeFailed when any is missing or
// changed, kExitFolder when the folder or its state cannot be used,
// kExitInterrupted when `stop` (may be null) was cancelled.
[[nodiscard]] VerifyResult RunVerify(const ExportOptions& options, VerifyEvents& events, CancelToken* stop);

}  // namespace lumbrin::exporter
