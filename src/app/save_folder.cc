/*
 * Picks the folder pictures are saved in and clears stale part files from it. ChooseSaveFolder
 * prefers the program's directory, and otherwise builds a fallback folder under the pictures
 * directory and creates it.
 */
#include "app/save_folder.h"

#include <unistd.h>

#include <system_error>

#include "gallery/part_file.h"

namespace lumbrin {

bool IsWritableFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  // Needs both write and search permission on an existing directory; an error from is_directory
  // counts as not a folder.
  return std::filesystem::is_directory(folder, ec) && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

namespace {

bool IsProgramsFolder(const std::filesystem::path& folder) {
  auto name = folder.filename();
  // Example: "/usr/bin/" has an empty filename, so its parent path "/usr/bin" supplies "bin".
  if (name.empty()) name = folder.parent_path().filename();  // "/usr/bin/"
  return name == "bin" || name == "sbin";
}

}  // namespace

SaveFolderChoice ChooseSaveFolder(const std::filesystem::path& programDir, const std::string& picturesDir,
                                  const std::string& homeDir,
                                  const std::function<bool(const std::filesystem::path&)>& isWritable) {
  const auto writable = isWritable ? isWritable : IsWritableFolder;
  if (!programDir.empty() && !IsProgramsFolder(programDir) && writable(programDir))
    return {programDir, false};
  std::filesystem::path base;
  if (!picturesDir.empty()) {
    base = picturesDir;
  } else {
    // With neither value given, the base becomes /tmp/Pictures.
    base = std::filesystem::path(homeDir.empty() ? std::string("/tmp") : homeDir) / "Pictures";
  }
  auto folder = base / "Lumbrin";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // a failure shows in the downloads' log lines
  return {folder, true};
}

std::size_t RemoveWindowLeftovers(const std::filesystem::path& folder) {
  return RemoveStaleParts(folder, false, kForeignPartMinAge);
}

}  // namespace lumbrin
