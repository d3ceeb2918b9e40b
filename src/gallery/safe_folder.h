#pragma once
// Files and folders inside a save folder, reached without following symbolic
// links: every component below the save folder is opened relative to the one
// before with O_NOFOLLOW, so a link planted at any level, even while a run is
// under way, is refused instead of leading outside. The save folder itself is
// the user's choice and is opened as named.
//
// Pure functions over file descriptors; any thread.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbrin {

// An owned file descriptor, closed when it goes.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_ = -1;
};

// The folder part of a "/"-separated relative path ("" when it has none)
// and its last component: the path split at its last "/".
[[nodiscard]] std::string FolderOf(std::string_view relativePath);
[[nodiscard]] std::string LeafOf(std::string_view relativePath);

// "a/b/c" split at "/"; empty when any component is empty, "." or "..".
[[nodiscard]] std::vector<std::string> PathComponents(std::string_view relative);

struct FolderBelow {
  UniqueFd fd;          // O_DIRECTORY, when the folder could be reached
  std::string problem;  // otherwise why not, naming the component, for a message
  [[nodiscard]] bool ok() const { return static_cast<bool>(fd); }
};

// Opens the folder `relative` ("" for `root` itself, else "/"-separated plain
// components) below `root`. With `create`, missing folders are made (0755,
// before the umask). A component that is a link or no folder is refused.
[[nodiscard]] FolderBelow OpenFolderBelow(const std::filesystem::path& root, std::string_view relative,
                                          bool create);

// What lies at `relativePath` below `root`, the links on the way (and the
// last component) not followed; nullopt when nothing can be reached there.
[[nodiscard]] std::optional<struct stat> StatBelow(const std::filesystem::path& root,
                                                   std::string_view relativePath);

// Why `name` in the folder `folderFd` must not be replaced by a saved
// picture; nullopt when it may be: nothing is there, or a plain file no one
// can execute (a picture saved before). The window saves into the program's
// own folder, where a picture named like the program, a library, a link or
// a folder beside it must leave them as they are.
[[nodiscard]] std::optional<std::string> ReplaceRefusal(int folderFd, const std::string& name);

}  // namespace lumbrin
