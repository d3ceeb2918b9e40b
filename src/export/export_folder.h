#pragma once
// The export folder: its exclusive lock, and the places pictures go in it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/cancel.h"

namespace lumbrin::exporter {

inline constexpr const char* kLockFileName = ".lumbrin-export.lock";

// Holds flock(LOCK_EX) on the folder's lock file for its lifetime, so two
// exports never write into one folder. The lock ends with the process too,
// so a killed export never leaves the folder locked.
class FolderLock {
public:
  enum class Result { Locked, Busy, Failed };
  // Creates the lock file when missing; a link in its place is not followed.
  [[nodiscard]] Result acquire(const std::filesystem::path& folder);
  // Why acquire() failed, for a message.
  [[nodiscard]] const std::string& problem() const { return problem_; }
  ~FolderLock();
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

private:
  int fd_ = -1;
  std::string problem_;
};

// Why the folder's storage failed: each trouble has its own remedy, so each
// has its own message (a full disk must never read as a damaged state, which
// would make a user throw the state away).
enum class FolderTrouble { DiskFull, ReadOnly, NotPermitted, Damaged, Other };

// The trouble an errno of a file operation in the folder names; Other for
// anything without a remedy of its own.
[[nodiscard]] FolderTrouble TroubleOfErrno(int error);

// What to tell the user about `trouble`, to follow "DIR: ". `detail` (the
// system's own words) is said for Other.
[[nodiscard]] std::string FolderTroubleText(FolderTrouble trouble, const std::string& detail);

// Creates `folder` (and its parents) when missing; an error text when it
// cannot be used as an export folder.
[[nodiscard]] std::optional<std::string> PrepareFolder(const std::filesystem::path& folder);

// A saved file read whole, as a check of it needs: its bytes' digests, or
// why it could not be read. Nothing on the way is followed through a link.
struct ReadFile {
  enum class Outcome { Read, Missing, Link, NotPlain, Unreadable, Interrupted };
  Outcome outcome = Outcome::Read;
  std::string error;  // the system's words, for Unreadable
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex; empty when it could not be computed
  std::string sha1;
};

// Reads the plain file at `relativePath` below `folder` (opened without
// blocking, so a fifo swapped in is no hang), calling `done` with each
// block's size; stops at `stop`.
[[nodiscard]] ReadFile ReadFileBelow(const std::filesystem::path& folder, const std::string& relativePath,
                                     const CancelToken* stop = nullptr,
                                     const std::function<void(std::uint64_t)>& done = {});

}  // namespace lumbrin::exporter
