#pragma once
// Writes a file so that readers only ever see the old content or the whole
// new content: the bytes go to a temporary file beside the target, created
// exclusively, and replace the target by rename only after fsync (or, made
// only at commit, may have no name at all until it is linked in under the
// target's: see prepare()). A part file that is not committed is removed
// when the object goes.
//
// Everything below the save folder is reached without following symbolic
// links (see safe_folder.h): a link planted there is refused, never written
// through.
//
// Used by one thread at a time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "gallery/safe_folder.h"
#include "http/web_request.h"

namespace lumbrin {

class PartFile final : public BodySink {
public:
  // When the temporary file is made: at once, or only once bytes must go to
  // disk (a picture larger than kHeldBytes, or slow) or at commit, so that a
  // small picture costs its downloading thread no file system call at all
  // and files are made by whoever commits them.
  enum class Create { Now, WhenNeeded };

  // `name` is a relative path below `folder`: one safe component (see
  // SafeFileName), or safe components joined by "/", the last one naming the
  // file; missing folders on the way are made. The temporary file is
  // ".<last component>.<16 hex>.part" beside the target, mode 0644 (before
  // the umask). A target that exists and is not a plain file without execute
  // permission (the program, a library, a link, a folder) is never replaced,
  // and a link or a non-folder on the way is never followed: the file does
  // not open, and refusal() says why.
  PartFile(const std::filesystem::path& folder, const std::string& name, std::uint64_t maxBytes,
           Create create = Create::Now);
  ~PartFile() override;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // False when the temporary file could not be created (or, made when
  // needed, cannot be: the name is refused).
  [[nodiscard]] bool isOpen() const { return fd_ >= 0 || (deferred_ && refusal_.empty()); }
  // Why the file did not open, for a message; empty when it did.
  [[nodiscard]] const std::string& refusal() const { return refusal_; }

  // Only a 200 answer is taken in; anything else aborts the transfer early.
  bool begin(int status, const LocalText& headers) override;
  bool write(const std::uint8_t* data, std::size_t size) override;

  // The modification time the file gets at commit(), before the rename, so
  // the file never shows under its name with another time. Unset: the time
  // of writing stays.
  void setModificationTime(std::time_t when) { mtime_ = when; }

  // Writes what is still held in memory, then fsync, close and rename over
  // the target. False (and the temporary file removed) when any of them
  // failed, the file was not open or the target has become one that is never
  // replaced.
  [[nodiscard]] bool commit();

  // commit() in stages, for a caller that commits many files at once and
  // makes each stage durable for all of them together: prepare() makes the
  // temporary file if it was not yet (in `folderFd`, the target's folder,
  // when given, else opened anew), writes what is held and sets the time;
  // sync() makes the bytes durable (unless the caller already has, for the
  // whole file system: `fsyncFile` false) and closes (an unnamed file, see
  // below, stays open until publish()); publish() renames over the target.
  // The rename is durable once the target's folder is synced (folderFd()).
  // Each false means the file was removed and is not to be used further.
  //
  // `unnamed`: a file made by prepare() may have no name at all until
  // publish() links it in under the target's (O_TMPFILE, where the file
  // system has it), for a caller that syncs the whole file system after
  // publishing: the file's link count, which a sync of the folder alone
  // may leave behind, is then durable with its name.
  [[nodiscard]] bool prepare(int folderFd = -1, bool unnamed = false);
  [[nodiscard]] bool sync(bool fsyncFile = true);
  [[nodiscard]] bool publish();
  // The target's folder, once the file has been made; -1 before.
  [[nodiscard]] int folderFd() const { return folderFd_.get(); }

  [[nodiscard]] int status() const { return status_; }
  // Bytes taken by write(); up to kHeldBytes of them may still be held in
  // memory, to go to disk at the next write past that or at commit().
  [[nodiscard]] std::uint64_t written() const { return written_; }
  // A write to disk failed (for held bytes that shows only at commit()).
  [[nodiscard]] bool writeFailed() const { return writeFailed_; }
  // A write, fsync or close failed for want of space (ENOSPC, EDQUOT): the
  // failure is the disk's, not the picture's, and a message says so.
  [[nodiscard]] bool diskFull() const { return diskFull_; }
  [[nodiscard]] bool tooLarge() const { return tooLarge_; }
  // The Content-Type value of the answer headers given to begin(), if any.
  [[nodiscard]] const LocalText& contentType() const { return contentType_; }

  // Small writes are gathered in memory: a picture of a few hundred
  // kilobytes then reaches the disk in one write, on the thread that commits
  // it, not in a write per network read on the thread that downloads it.
  // Held bytes older than kHoldAtMost go out with the next write, so the
  // file of a slow download still grows and looks alive.
  static constexpr std::size_t kHeldBytes = std::size_t{128} << 10;
  static constexpr std::chrono::seconds kHoldAtMost{1};

private:
  // Makes the temporary file in `folderFd` (or the target's folder, opened
  // anew, when -1); false with refusal_ set when it cannot.
  // `unnamed`: the file may be made without a name (O_TMPFILE) and get
  // only the target's, at publish().
  bool create(int folderFd, bool unnamed);
  void discard();
  // Removes the temporary file after sync() closed it.
  void unpublished();
  bool publishUnnamed();
  bool writeOut(const std::uint8_t* data, std::size_t size);
  bool flushHeld();

  std::string root_;        // the save folder, as given
  std::string folderName_;  // the target's folder below root_, "" for root_ itself
  UniqueFd folderFd_;       // the target's folder
  std::string leaf_;        // the target's name in it
  std::string temporary_;
  std::string refusal_;
  std::uint64_t maxBytes_;
  int fd_ = -1;
  int status_ = 0;
  std::uint64_t written_ = 0;
  std::vector<std::uint8_t> held_;
  std::chrono::steady_clock::time_point heldSince_;
  bool writeFailed_ = false;
  bool diskFull_ = false;
  bool tooLarge_ = false;
  bool committed_ = false;
  bool deferred_ = false;  // not made yet, to be made when needed
  bool closed_ = false;    // synced and closed (an unnamed file: synced), not yet published
  bool unnamed_ = false;   // made without a name, linked in at publish()
  // While the file is there under its temporary name: its key in the live set.
  std::optional<std::pair<dev_t, ino_t>> liveKey_;
  std::optional<std::time_t> mtime_;
  LocalText contentType_;
};

// True for the temporary name PartFile gives ".<name>.<16 hex>.part".
[[nodiscard]] bool IsPartFileName(const std::string& name);

// Removes the part files that runs killed before they could remove their own
// left in `folder` and, with `dayFolders`, in its YYYY/MM/DD folders. Only
// plain files named like a part file go, and only those at least `minAge`
// old (by modification time: a download in flight keeps touching its part
// file); the part files of this process that are still open are never
// removed, whatever their age. Links are neither followed nor removed.
// Returns how many were removed. Any thread.
std::size_t RemoveStaleParts(const std::filesystem::path& folder, bool dayFolders,
                             std::chrono::seconds minAge);

}  // namespace lumbrin
