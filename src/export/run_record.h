#pragma once
// What the export state keeps about its runs, so that a status can be told
// without a run and without the network: when the last run started and
// ended, how it ended, the session cookie's known expiry, and which saved
// pictures the service no longer lists (their files are kept).

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "export/export_state.h"
#include "export/summary.h"

namespace lumbrin::exporter {

// "2024-05-01T22:10:03+02:00": `when` in local time with its UTC offset.
[[nodiscard]] std::string IsoLocalTime(std::time_t when);
// "2024-05-01": the local day of `when`.
[[nodiscard]] std::string IsoLocalDate(std::time_t when);

// One word for how a run ended: "complete", "some failed", "interrupted",
// "session expired", "unreachable", or for runs that got no summary the
// exit code's meaning ("cookie rejected", "folder error", ...).
[[nodiscard]] std::string RunResultWord(int exitCode, const Summary* summary);

struct RunRecord {
  std::string started;  // IsoLocalTime; empty: no run recorded
  std::string ended;    // empty: the run has not ended (it runs, or was killed)
  std::string result;   // RunResultWord
  std::optional<int> exitCode;
  std::int64_t sessionExpires = 0;  // Unix seconds; 0: unknown
};

// Best effort: a state that cannot be written loses the record, never the run.
void RecordRunStart(ExportState& state, std::time_t now, std::int64_t sessionExpires);
void RecordRunEnd(ExportState& state, std::time_t now, int exitCode, const Summary* summary);
[[nodiscard]] RunRecord ReadRunRecord(ExportState& state);

// Marks the recorded pictures the service no longer lists. `listed` says
// whether this run listed an id (UTF-8); `complete` says it listed the whole
// account, so a recorded picture missing from it is gone from the service.
// An incomplete listing only clears the marks of pictures it did list. The
// pictures marked afterwards, by id, with their paths.
[[nodiscard]] std::vector<KeptPicture> MarkNoLongerListed(
    ExportState& state, const std::function<bool(const std::string&)>& listed, bool complete);
// The pictures marked, without a run.
[[nodiscard]] std::vector<KeptPicture> NoLongerListed(ExportState& state);

}  // namespace lumbrin::exporter
