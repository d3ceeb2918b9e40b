/*
 * Opens an export folder for one of three uses and returns a session holding its lock, state and
 * layout, or null with a message. ListOnly only reads a state file that is already there. Export
 * makes the folder and Verify insists it exists with a state; both then take the folder's lock
 * before opening the state, so no other export writes while it is in use. Export then removes
 * leftover part files and, like ListOnly with a state, settles the layout.
 */
#include "export/folder_session.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "gallery/part_file.h"

namespace lumbrin::exporter {
namespace fs = std::filesystem;
namespace {

// Verify creates nothing: a mistyped folder must not read as an empty export.
std::optional<std::string> CheckExisting(const fs::path& folder) {
  struct stat folderInfo {};
  if (::stat(folder.c_str(), &folderInfo) != 0) {
    return errno == ENOENT ? "no such folder"
                           : FolderTroubleText(TroubleOfErrno(errno), std::strerror(errno));
  }
  if (!S_ISDIR(folderInfo.st_mode)) return "not a folder";
  struct stat stateInfo {};
  // Only a missing state file fails the check; any other lstat error passes, left to the later
  // opening of the state to report, and lstat does not follow a link in its place.
  if (::lstat((folder / kStateFileName).c_str(), &stateInfo) != 0 && errno == ENOENT) {
    return std::string("no export state (") + kStateFileName + ") in it; nothing to check";
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<FolderSession> OpenFolderSession(const ExportOptions& options, FolderUse use,
                                                 const Notes& note, std::string* problem) {
  const fs::path folder(options.outDir);
  const auto failed = [&](const std::string& message) -> std::unique_ptr<FolderSession> {
    *problem = message;
    return nullptr;
  };
  auto session = std::make_unique<FolderSession>();
  session->layout = options.layout;
  if (use == FolderUse::ListOnly) {
    std::error_code ec;
    // The error_code form keeps a missing or unreadable folder from throwing: the session simply
    // has no state.
    if (fs::is_regular_file(folder / kStateFileName, ec)) {
      session->state = ExportState::Open(folder, nullptr, ExportState::Access::ReadOnly);
    }
  } else {
    if (use == FolderUse::Export) {
      if (const auto why = PrepareFolder(folder)) return failed(options.outDir + ": " + *why);
    } else if (const auto why = CheckExisting(folder)) {
      return failed(options.outDir + ": " + *why);
    }
    // The lock comes before the state is opened, so a busy folder is refused without reading its
    // state.
    switch (session->lock.acquire(folder)) {
      case FolderLock::Result::Locked:
        break;
      case FolderLock::Result::Busy:
        return failed(use == FolderUse::Export
                          ? "another export is writing into " + options.outDir
                          : options.outDir + ": an export is writing into it; check it when that has ended");
      case FolderLock::Result::Failed:
        return failed(options.outDir + ": " + session->lock.problem());
    }
    std::string error;
    session->state = ExportState::Open(
        folder, &error,
        use == FolderUse::Verify ? ExportState::Access::ReadOnly : ExportState::Access::ReadWrite);
    if (!session->state) return failed(options.outDir + ": " + error);
    // Verify returns before the layout is settled, so it never writes the state.
    if (use == FolderUse::Verify) return session;
    (void)RemoveStaleParts(folder, true, std::chrono::seconds(0));  // no other writer: the folder is locked
  }
  if (session->state) {
    const LayoutChoice layout =
        SettleLayout(*session->state, folder, options, note, use == FolderUse::Export);
    // SettleLayout has already told why through `note`, so no further text goes into `problem`.
    if (layout.failed) return failed({});
    session->layout = layout.layout;
  }
  return session;
}

}  // namespace lumbrin::exporter
