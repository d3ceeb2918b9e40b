/*
 * Checks and uses the export folder through POSIX calls. PrepareFolder makes sure the folder
 * exists and is writable, and FolderLock holds an exclusive flock on a lock file inside it.
 * ReadFileBelow hashes a saved file without following links at its last step. Failures are sorted
 * by errno into FolderTrouble kinds, which FolderTroubleText turns into remedy-specific messages,
 * falling back to the system's words for Other.
 */
#include "export/export_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "export/export_state.h"
#include "gallery/digest.h"
#include "gallery/safe_folder.h"

namespace lumbrin::exporter {
namespace fs = std::filesystem;

FolderTrouble TroubleOfErrno(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return FolderTrouble::DiskFull;
    case EROFS:
      return FolderTrouble::ReadOnly;
    case EACCES:
    case EPERM:
      return FolderTrouble::NotPermitted;
    default:
      return FolderTrouble::Other;
  }
}

std::string FolderTroubleText(FolderTrouble trouble, const std::string& detail) {
  switch (trouble) {
    case FolderTrouble::DiskFull:
      return "the disk holding the folder is full; free some space and run the same command again";
    case FolderTrouble::ReadOnly:
      return "the folder is read-only (its file system is mounted read-only); export into a writable folder";
    case FolderTrouble::NotPermitted:
      return "the folder is not writable for this user (permission denied); export into a folder of yours";
    case FolderTrouble::Damaged:
      return std::string(kStateFileName) +
             " is damaged or not an export state: move it away to start the state anew (the pictures stay)";
    case FolderTrouble::Other:
      break;
  }
  return detail;
}

FolderLock::Result FolderLock::acquire(const fs::path& folder) {
  // O_NOFOLLOW makes a link in the lock file's place fail with ELOOP, reported on its own below;
  // O_CLOEXEC keeps the descriptor out of programs this process executes.
  fd_ = ::open((folder / kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    const int error = errno;
    problem_ = error == ELOOP
                   ? std::string(kLockFileName) + " is a symbolic link; it is not followed (remove it)"
                   : FolderTroubleText(TroubleOfErrno(error),
                                       "cannot create the lock file: " + std::string(std::strerror(error)));
    return Result::Failed;
  }
  // LOCK_NB answers at once: EWOULDBLOCK means another holder (Busy), anything else is Failed
  // without setting problem_; errno is read before close() can change it.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    ::close(fd_);
    fd_ = -1;
    return busy ? Result::Busy : Result::Failed;
  }
  return Result::Locked;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> PrepareFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Kept because is_directory reuses ec; an error with no remedy of its own gets the generic text
  // below.
  const int createError = ec.value();
  if (!fs::is_directory(folder, ec)) {
    const FolderTrouble trouble = TroubleOfErrno(createError);
    return trouble == FolderTrouble::Other ? "cannot create the folder, or it is not a folder"
                                           : FolderTroubleText(trouble, {});
  }
  // Making files inside a directory needs both write and search permission.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    const int error = errno;
    return FolderTroubleText(TroubleOfErrno(error),
                             "the folder is not writable (" + std::string(std::strerror(error)) + ")");
  }
  return std::nullopt;
}

ReadFile ReadFileBelow(const std::filesystem::path& folder, const std::string& relativePath,
                       const CancelToken* stop, const std::function<void(std::uint64_t)>& done) {
  ReadFile read;
  // Each early return copies `read`, so size may already count the bytes read before an
  // interruption or a read error.
  const auto failed = [&read](ReadFile::Outcome outcome, std::string error = {}) {
    read.outcome = outcome;
    read.error = std::move(error);
    return read;
  };
  const FolderBelow below = OpenFolderBelow(folder, FolderOf(relativePath), false);
  if (!below.ok()) return failed(ReadFile::Outcome::Unreadable, below.problem);
  // O_NONBLOCK keeps open from waiting on a fifo, O_NOCTTY keeps a terminal from becoming the
  // controlling one, and the fstat check then refuses anything not plain.
  const UniqueFd fd(::openat(below.fd.get(), LeafOf(relativePath).c_str(),
                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    const int error = errno;
    if (error == ENOENT) return failed(ReadFile::Outcome::Missing);
    if (error == ELOOP) return failed(ReadFile::Outcome::Link);
    return failed(ReadFile::Outcome::Unreadable, std::strerror(error));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return failed(ReadFile::Outcome::NotPlain);
  // A 600 KiB file is read as 256, 256 and 88 KiB blocks, so `done` is called three times before a
  // read of 0 ends the loop.
  constexpr std::size_t kReadBlock = 256 * 1024;
  StreamDigest digest;
  std::vector<std::uint8_t> buffer(kReadBlock);
  for (;;) {
    // Checked before each block, so a cancel lands within one block, and no digests are returned.
    if (stop != nullptr && stop->cancelled()) return failed(ReadFile::Outcome::Interrupted);
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(ReadFile::Outcome::Unreadable, std::strerror(errno));
    if (got == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(got));
    read.size += static_cast<std::uint64_t>(got);
    if (done) done(static_cast<std::uint64_t>(got));
  }
  read.sha256 = digest.sha256Hex();
  read.sha1 = digest.sha1Hex();
  return read;
}

}  // namespace lumbrin::exporter
