/*
 * Checks and claims the export folder before anything is written into it. PrepareFolder creates
 * the folder and checks that it can be written and entered. FolderLock holds an exclusive advisory
 * lock on a lock file inside the folder for as long as its descriptor stays open. FolderProblem
 * and TargetProblem say in a few words why a subfolder, or a file below one, cannot be used; they
 * rely on the safe-folder helpers and never follow the path by name.
 */
#include "cli/export_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "gallery/safe_folder.h"

namespace lumbrin::cli {
namespace fs = std::filesystem;

FolderLock::Result FolderLock::acquire(const fs::path& folder) {
  // O_NOFOLLOW makes open fail with ELOOP when the lock file name is a symbolic link, and the
  // first message reports that case. O_CREAT makes the first run create the file.
  fd_ = ::open((folder / kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    problem_ = errno == ELOOP ? std::string(kLockFileName) + " is a symbolic link; it is not followed (remove it)"
                              : "cannot create the lock file: " + std::string(std::strerror(errno));
    return Result::Failed;
  }
  // With LOCK_NB the call returns at once instead of waiting. EWOULDBLOCK means another process
  // holds the lock. The descriptor is closed in either failure case, so the destructor closes
  // nothing.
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
  if (!fs::is_directory(folder, ec)) return "cannot create the folder, or it is not a folder";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return "the folder is not writable";
  return std::nullopt;
}

std::optional<std::string> FolderProblem(const fs::path& folder, const std::string& relativeFolder) {
  const FolderBelow below = OpenFolderBelow(folder, relativeFolder, true);
  if (!below.ok()) return below.problem;
  return std::nullopt;
}

std::optional<std::string> TargetProblem(const fs::path& folder, const std::string& relativePath) {
  const std::size_t slash = relativePath.rfind('/');
  const std::string name = slash == std::string::npos ? relativePath : relativePath.substr(slash + 1);
  const FolderBelow below =
      OpenFolderBelow(folder, slash == std::string::npos ? std::string() : relativePath.substr(0, slash), true);
  if (!below.ok()) return below.problem;
  if (auto refused = ReplaceRefusal(below.fd.get(), name)) return *refused + "; it is left as it is";
  return std::nullopt;
}

}  // namespace lumbrin::cli
