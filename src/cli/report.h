#pragma once
// What an export tells its user: the summary (text or one JSON object) and
// the picture list of --list-only.
// Names and reasons come from the service and are untrusted: they are
// escaped so they cannot break a line, a field or the terminal.

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "export/summary.h"
#include "export/verify.h"
#include "text/json_text.h"

namespace lumbrin::cli {

using exporter::ListLine;
using exporter::Summary;
using lumbrin::JsonString;

// At most this many failed pictures are named in the text summary; the
// failures file holds them all.
inline constexpr std::size_t kFailuresShown = 10;

void WriteSummaryText(std::ostream& out, const Summary& summary);
void WriteSummaryJson(std::ostream& out, const Summary& summary);

void WriteListLine(std::ostream& out, const ListLine& line, bool json);

// --dry-run: one line per picture a run would fetch, then the totals.
struct DryRunTotals {
  std::int64_t pictures = 0;
  std::uint64_t bytes = 0;   // of those whose size the service states
  std::int64_t unsized = 0;  // pictures whose size it does not state
};
void WriteDryRunLine(std::ostream& out, const exporter::FetchLine& line, bool json);
void WriteDryRunTotal(std::ostream& out, const DryRunTotals& totals, bool json);

// --verify: one line per file found missing or changed, as it is found,
// then the report (text, or one JSON object that also lists them).
void WriteBadFileLine(std::ostream& out, const exporter::BadFile& bad);
void WriteVerifyReport(std::ostream& out, const std::string& folder, const exporter::VerifyReport& report,
                       bool json);

}  // namespace lumbrin::cli
