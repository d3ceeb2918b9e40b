#pragma once
// What an export did, as the engine hands it to a front end: the summary,
// the exit code it maps to, and the failures file kept in the export folder.
// Names and reasons come from the service and are untrusted: whatever shows
// them escapes them (Printable) so they cannot break a line or a terminal.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumbrin::exporter {

// Exit codes of lumbrin-export, the same for every way it is run.
inline constexpr int kExitOk = 0;
inline constexpr int kExitSomeFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCookie = 3;
inline constexpr int kExitFolder = 4;
inline constexpr int kExitUnreachable = 5;
// A fault of lumbrin-export itself (out of memory, a bug): never a verdict
// on the pictures. 70 is sysexits' EX_SOFTWARE.
inline constexpr int kExitInternal = 70;
inline constexpr int kExitInterrupted = 130;

inline constexpr const char* kFailuresFileName = "lumbrin-export-failures.txt";

struct FailedPicture {
  std::string id;    // UTF-8
  std::string name;  // UTF-8, the file name it was to be saved under
  std::string reason;
};

// A saved picture the service no longer lists; its file is kept.
struct KeptPicture {
  std::string id;    // UTF-8
  std::string path;  // relative to the export folder
};

struct FailedDay {
  std::string day;
  std::string reason;
};

struct Summary {
  std::int64_t listed = 0;
  std::int64_t saved = 0;
  std::int64_t alreadyThere = 0;
  std::vector<FailedPicture> failed;
  std::vector<FailedDay> unlistedDays;
  std::int64_t notAttempted = 0;            // left when the run was cut short
  std::vector<KeptPicture> noLongerListed;  // saved before, gone from the service, kept on disk
  std::uint64_t bytes = 0;                  // saved by this run
  double seconds = 0;
  double checkSeconds = 0;        // session check and folder set-up
  double listingSeconds = 0;      // listing of the days
  double firstSavedSeconds = -1;  // start to the first saved picture; -1 when none was
  bool interrupted = false;
  bool sessionExpired = false;      // the run stopped: the session has expired
  std::string unreachable;          // why the run stopped as the service cannot be reached; empty when not
  std::string folder;               // UTF-8
  std::int64_t sessionExpires = 0;  // Unix seconds the session cookie expires; 0: unknown
};

// The exit code a run that got as far as its summary ends with: cut short
// (interrupted, session expired, unreachable, in that order) before any
// failure, then some failed, else all saved.
[[nodiscard]] int ExitCodeOf(const Summary& summary);

// UTF-8 text with control characters (and, for `field`, tab and backslash)
// written as \t, \n, \r, \\ or \xNN.
[[nodiscard]] std::string Printable(const std::string& text, bool field = false);

// Writes the failures (pictures and days) into the folder, replacing an
// older file whole; removes the file when there are none. False when the
// file could not be written.
bool UpdateFailuresFile(const std::filesystem::path& folder, const Summary& summary);

// One picture of --list-only (UTF-8).
struct ListLine {
  std::string day;
  std::string id;
  std::string fileName;  // the name (relative path) it is saved under
  std::string thumbnail;
};

// One picture of --dry-run: one a run would fetch.
struct FetchLine {
  ListLine picture;
  std::string change;                 // "new" or "changed" (see ChangeOf)
  std::optional<std::uint64_t> size;  // as the service states it
};

}  // namespace lumbrin::exporter
