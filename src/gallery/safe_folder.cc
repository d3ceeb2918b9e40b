/*
 * Reaches folders below a save folder one component at a time with openat and O_NOFOLLOW, so no
 * symbolic link below the root is followed. UniqueFd owns each descriptor and closes it when it is
 * replaced or destroyed. PathComponents rejects any path with an empty, "." or ".." component
 * before anything is opened. OpenFolderBelow creates missing folders on request and names the
 * failing component in its message. StatBelow and ReplaceRefusal build on it to look at a name
 * without following it.
 */
#include "gallery/safe_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lumbrin {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// A self-move leaves the descriptor open; otherwise the old descriptor is closed before the
// other's is taken over.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

// The loop runs while start <= size, so an empty part after a trailing slash is still seen and
// rejects the path; an empty input yields one empty part and returns {}. Example: "a/b" gives
// {"a","b"}, while "a//b" and "a/" give {}.
std::vector<std::string> PathComponents(std::string_view relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    // find returns npos when no slash is left; min turns that into the end, so the last part runs
    // to the end of the text.
    const std::size_t slash = std::min(relative.find('/', start), relative.size());
    const std::string_view part = relative.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return {};
    parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

namespace {

// The first `count` parts joined by "/", naming the path up to the failing component. Example:
// {"a","b","c"} with count 2 gives "a/b".
std::string Joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += (i > 0 ? "/" : "") + parts[i];
  return text;
}

}  // namespace

FolderBelow OpenFolderBelow(const std::filesystem::path& root, std::string_view relative, bool create) {
  FolderBelow result;
  // The root is opened as named, links included; O_DIRECTORY makes a non-folder fail here.
  UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    result.problem = std::string("cannot open the folder: ") + std::strerror(errno);
    return result;
  }
  if (relative.empty()) {
    result.fd = std::move(folder);
    return result;
  }
  const std::vector<std::string> parts = PathComponents(relative);
  if (parts.empty()) {
    result.problem = "not a plain relative path";
    return result;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Opened first and made only when missing: nearly every file goes into
    // folders that exist, and a mkdirat that fails still takes the parent's
    // lock, which every worker writing into the same folder contends for.
    UniqueFd next(::openat(folder.get(), name, kFlags));
    if (!next && errno == ENOENT && create) {
      // EEXIST is accepted because another worker may make the same folder between the openat and
      // the mkdirat; the second openat then opens it.
      if (::mkdirat(folder.get(), name, 0755) != 0 && errno != EEXIST) {
        result.problem = "cannot create " + Joined(parts, i + 1) + ": " + std::strerror(errno);
        return result;
      }
      next = UniqueFd(::openat(folder.get(), name, kFlags));
    }
    if (!next) {
      // errno is saved because fstatat below may overwrite it.
      const int error = errno;
      struct stat info {};
      // The fstatat check finds a link whatever error the open reported, so the message names the
      // link.
      const bool isLink =
          ::fstatat(folder.get(), name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
      if (isLink || error == ELOOP) {
        result.problem = Joined(parts, i + 1) + " is a symbolic link; it is not followed (remove it)";
      } else if (error == ENOTDIR) {
        result.problem = Joined(parts, i + 1) + " is not a folder";
      } else {
        result.problem = "cannot open " + Joined(parts, i + 1) + ": " + std::strerror(error);
      }
      return result;
    }
    // The move closes the parent's descriptor, so at most two descriptors are open at any step.
    folder = std::move(next);
  }
  result.fd = std::move(folder);
  return result;
}

// "a/b/c" gives "a/b"; "c" gives "".
std::string FolderOf(std::string_view relativePath) {
  const std::size_t slash = relativePath.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view() : relativePath.substr(0, slash));
}

// "a/b/c" gives "c"; a trailing slash gives "", which StatBelow rejects.
std::string LeafOf(std::string_view relativePath) {
  const std::size_t slash = relativePath.rfind('/');
  return std::string(slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1));
}

std::optional<struct stat> StatBelow(const std::filesystem::path& root, std::string_view relativePath) {
  const std::string name = LeafOf(relativePath);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // Passing false for create means a look never makes folders.
  const FolderBelow folder = OpenFolderBelow(root, FolderOf(relativePath), false);
  struct stat info {};
  if (!folder.ok() || ::fstatat(folder.fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return info;
}

// Uses AT_SYMLINK_NOFOLLOW, so a link is judged as a link and never by its target. An execute bit
// for any of user, group or others refuses.
std::optional<std::string> ReplaceRefusal(int folderFd, const std::string& name) {
  struct stat info {};
  if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only a missing name means it is free; any other error refuses the replacement.
    if (errno == ENOENT) return std::nullopt;
    return std::string("cannot look at what is there: ") + std::strerror(errno);
  }
  if (S_ISLNK(info.st_mode)) return "a symbolic link has its name; it is not followed";
  if (S_ISDIR(info.st_mode)) return "a folder has its name";
  if (!S_ISREG(info.st_mode)) return "something that is no plain file has its name";
  if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return "an executable file has its name";
  return std::nullopt;
}

}  // namespace lumbrin
