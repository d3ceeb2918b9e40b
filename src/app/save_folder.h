#pragma once
// Where the window saves pictures: the program's directory, or the user's
// pictures folder when the program is installed: its directory cannot be
// written, or is a folder of programs ("bin", which root or a user's
// ~/.local/bin can write, but which is no place for pictures).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace lumbrin {

struct SaveFolderChoice {
  std::filesystem::path folder;
  bool fallback = false;  // not the program's directory: the log says so
};

// Whether files can be created in `folder` (access(2) with W_OK).
[[nodiscard]] bool IsWritableFolder(const std::filesystem::path& folder);

// `programDir` when `isWritable` says so and it is not named "bin" or
// "sbin"; otherwise `picturesDir` (the value
// of $XDG_PICTURES_DIR; empty when unset), else `homeDir` + "/Pictures", with
// "Lumbrin" under it, created if missing. Any thread.
[[nodiscard]] SaveFolderChoice ChooseSaveFolder(
    const std::filesystem::path& programDir, const std::string& picturesDir, const std::string& homeDir,
    const std::function<bool(const std::filesystem::path&)>& isWritable);

// Part files of another process (a second window saving into the same
// folder) are taken for left behind only once untouched this long: a
// download in flight writes into its part file as the bytes come, and a
// stalled one is cut off long before by the request time-outs.
inline constexpr std::chrono::minutes kForeignPartMinAge{10};

// Removes the window's own temporary files left in `folder` by a run that
// ended before it could (a crash, a kill): only names of the part-file
// pattern, only plain files, never through a link; never the part files of
// downloads this process has in flight (a second run may start while the
// first is under way), nor those of other processes younger than
// kForeignPartMinAge. Returns how many went. Any thread.
std::size_t RemoveWindowLeftovers(const std::filesystem::path& folder);

}  // namespace lumbrin
