/*
 * Checks every file the export state records against its record and marks the bad ones for
 * fetching again. RunVerify opens the folder session, keeps only records whose paths the exporter
 * would use, sorts them by path and hands each to CheckFile. CheckFile stats the file without
 * following links and reads and hashes it only when a SHA-256 is recorded. Each missing or changed
 * file goes to the front end at once. Only after the loop is the state reopened for writing, and
 * only when something was found, so that each bad record can be marked.
 */
#include "export/verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "export/export_folder.h"
#include "export/export_state.h"
#include "export/folder_session.h"
#include "export/name_plan.h"
#include "export/summary.h"
#include "gallery/safe_folder.h"

namespace lumbrin::exporter {
namespace fs = std::filesystem;
namespace {

enum class Finding { Holds, HoldsBySize, Missing, Changed, Interrupted };

struct Checked {
  Finding finding = Finding::Holds;
  std::string what;  // for Changed
};

// Checks one recorded file; links are never followed, not on the way and
// not at the file itself. `done` counts the bytes read.
Checked CheckFile(const fs::path& folder, const SavedPicture& saved, CancelToken* stop,
                  const std::function<void(std::uint64_t)>& done) {
  // The stat settles a missing file, a link or a size mismatch without reading any bytes.
  const std::optional<struct stat> info = StatBelow(folder, saved.path);
  if (!info) return {Finding::Missing, {}};
  if (S_ISLNK(info->st_mode)) return {Finding::Changed, "a link, not a file"};
  if (!S_ISREG(info->st_mode)) return {Finding::Changed, "not a plain file"};
  const auto size = static_cast<std::uint64_t>(info->st_size);
  if (size != saved.size) {
    return {Finding::Changed, "size " + std::to_string(size) + ", recorded " + std::to_string(saved.size)};
  }
  // With no recorded digest, a matching size is all there is to compare, so the file holds by size
  // only.
  if (saved.sha256.empty()) return {Finding::HoldsBySize, {}};
  // The file can change between the stat and this read, so the read's outcomes repeat the stat's
  // cases.
  const ReadFile read = ReadFileBelow(folder, saved.path, stop, done);
  switch (read.outcome) {
    case ReadFile::Outcome::Read:
      break;
    case ReadFile::Outcome::Missing:
      return {Finding::Missing, {}};
    case ReadFile::Outcome::Link:
      return {Finding::Changed, "a link, not a file"};
    case ReadFile::Outcome::NotPlain:
      return {Finding::Changed, "not a plain file"};
    case ReadFile::Outcome::Unreadable:
      return {Finding::Changed, "cannot be read (" + read.error + ")"};
    case ReadFile::Outcome::Interrupted:
      return {Finding::Interrupted, {}};
  }
  // The size is checked again for the same reason: a file written after the stat can read shorter
  // or longer.
  if (read.size != saved.size) {
    return {Finding::Changed,
            "size " + std::to_string(read.size) + ", recorded " + std::to_string(saved.size)};
  }
  if (read.sha256.empty()) return {Finding::Changed, "cannot be read (no digest)"};
  if (read.sha256 != saved.sha256) return {Finding::Changed, "content differs from the recorded SHA-256"};
  return {Finding::Holds, {}};
}

}  // namespace

std::size_t VerifyReport::missing() const {
  return static_cast<std::size_t>(
      std::count_if(bad.begin(), bad.end(), [](const BadFile& b) { return b.missing; }));
}

VerifyResult RunVerify(const ExportOptions& options, VerifyEvents& events, CancelToken* stop) {
  std::string problem;
  const std::unique_ptr<FolderSession> session = OpenFolderSession(
      options, FolderUse::Verify, [&](const std::string& note) { events.warn(note); }, &problem);
  if (!session) {
    if (!problem.empty()) events.warn(problem);
    return {kExitFolder, {}};
  }
  ExportState& state = *session->state;
  const fs::path folder(options.outDir);

  // Records of paths the exporter would not use are ignored by it too.
  std::vector<SavedPicture> records = state.all();
  // The failures file and paths the exporter would not use are dropped before counting, so files
  // and filesTotal leave them out.
  records.erase(std::remove_if(records.begin(), records.end(),
                               [](const SavedPicture& saved) {
                                 return !IsExportPath(saved.path) || saved.path == kFailuresFileName;
                               }),
                records.end());
  // Sorting by path makes the check and the order of found() calls the same from run to run.
  std::sort(records.begin(), records.end(),
            [](const SavedPicture& a, const SavedPicture& b) { return a.path < b.path; });
  ProgressCounters counters;
  counters.phase = RunPhase::Verifying;
  counters.filesTotal = static_cast<std::int64_t>(records.size());
  for (const SavedPicture& saved : records) counters.bytesTotal += saved.size;

  VerifyReport report;
  report.files = records.size();
  events.progressStarted(counters);
  for (const SavedPicture& saved : records) {
    const std::uint64_t before = report.bytes;
    const Checked result = CheckFile(folder, saved, stop, [&](std::uint64_t n) { counters.bytesDone += n; });
    // An interrupted file is not counted as checked and adds no bytes; the loop ends there.
    if (result.finding == Finding::Interrupted) {
      report.interrupted = true;
      break;
    }
    // Bytes advance by the recorded size whatever was read. For example, with 5000 bytes checked
    // so far, a missing 1000-byte file gives 6000, and bytesDone is reset to that.
    report.bytes = before + saved.size;  // a short or missing file counts as checked whole
    counters.bytesDone = report.bytes;
    ++report.checked;
    ++counters.filesDone;
    if (result.finding == Finding::HoldsBySize) ++report.bySizeOnly;
    // HoldsBySize counts as holding; only Missing and Changed become bad.
    if (result.finding != Finding::Missing && result.finding != Finding::Changed) continue;
    report.bad.push_back({saved.id, saved.path, result.finding == Finding::Missing, result.what});
    events.found(report.bad.back());
  }
  events.progressEnded();
  // The check reads the state only; what it found is marked afterwards, so
  // the next run fetches exactly those pictures again.
  if (!report.bad.empty()) {
    const std::unique_ptr<ExportState> writable = ExportState::Open(folder, nullptr);
    for (const BadFile& bad : report.bad) {
      // If the writable state cannot be opened, every bad record leaves unmarked set.
      if (!writable || !writable->markBad(bad.id)) report.unmarked = true;
    }
  }
  if (report.unmarked) {
    events.warn(options.outDir + ": " + kStateFileName +
                " cannot be written; changed files of the same size are not fetched again");
  }
  // An interruption wins over bad files, so a cut-short check never reports kExitSomeFailed.
  const int code = report.interrupted ? kExitInterrupted : report.bad.empty() ? kExitOk : kExitSomeFailed;
  return {code, std::move(report)};
}

}  // namespace lumbrin::exporter
