#include "export/file_committer.h"

#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "gallery/safe_folder.h"

namespace lumbrin::exporter {
namespace {

// How long a folder's handle is used before it is opened anew: long enough
// for a day's files, short enough that a folder moved or replaced meanwhile
// is soon seen as it now is.
constexpr std::chrono::seconds kFolderHandleLife{2};
constexpr std::size_t kMostOpenFolders = 16;
// How long the committer waits for more files to share a batch's syncs once
// one has come: half a second of saved work is what a crash may cost (those
// files are adopted or fetched again), and the progress shows files as
// saved that much later. At one job a picture takes a few round trips, so
// a shorter wait made a sync and a transaction of nearly every file.
constexpr std::chrono::milliseconds kGatherFor{500};

// Whether syncfs() on the file system of `folder` makes every file's bytes
// and every rename on it durable, as it does on the common local file
// systems; elsewhere (network and FUSE file systems, whose syncfs may not
// reach the server) each file and folder is synced by itself.
bool SyncsWhole(const std::filesystem::path& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // XFS
    case 0x9123683EUL:  // Btrfs
    case 0x01021994UL:  // tmpfs
    case 0xF2F52010UL:  // F2FS
      return true;
    default:
      return false;
  }
}

}  // namespace

FileCommitter::FileCommitter(std::filesystem::path folder, ExportState& state, std::size_t capacity,
                             std::size_t maxBatch)
    : folder_(std::move(folder)),
      state_(state),
      capacity_(capacity < 1 ? 1 : capacity),
      maxBatch_(maxBatch < 1 ? 1 : maxBatch),
      syncsWhole_(SyncsWhole(folder_)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // submit() commits on the caller's thread.
  }
}

void FileCommitter::submit(FinishedFile finished) {
  if (!thread_.joinable()) {
    std::vector<FinishedFile> one;
    one.push_back(std::move(finished));
    std::lock_guard lock(mutex_);  // callers may be many
    commit(one);
    return;
  }
  std::unique_lock lock(mutex_);
  space_.wait(lock, [this] { return waiting_.size() < capacity_; });
  waiting_.push_back(std::move(finished));
  // The committer waits for the first file, then for a full batch or the
  // end of its gathering time: waking it for every file in between only
  // cost a switch to a thread that went back to sleep.
  if (waiting_.size() == 1 || waiting_.size() == std::min(maxBatch_, capacity_)) work_.notify_one();
}

void FileCommitter::finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
  folders_.clear();
}

void FileCommitter::run() {
  std::vector<FinishedFile> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    const std::size_t full = std::min(maxBatch_, capacity_);
    work_.wait_for(lock, kGatherFor, [&] { return closing_ || waiting_.size() >= full; });
    // Whatever waits goes in one batch: the slower the disk, the more
    // files share each sync.
    while (!waiting_.empty() && batch.size() < maxBatch_) {
      batch.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    space_.notify_all();
    lock.unlock();
    commit(batch);
    batch.clear();
    lock.lock();
  }
}

int FileCommitter::folder(const std::string& relative) {
  const auto now = std::chrono::steady_clock::now();
  auto it = folders_.find(relative);
  if (it != folders_.end() && now - it->second.opened < kFolderHandleLife) return it->second.fd.get();
  if (it != folders_.end()) folders_.erase(it);
  if (folders_.size() >= kMostOpenFolders) folders_.clear();
  FolderBelow below = OpenFolderBelow(folder_, relative, true);
  if (!below.ok()) return -1;
  return folders_.insert_or_assign(relative, OpenFolder{std::move(below.fd), now}).first->second.fd.get();
}

void FileCommitter::commit(std::vector<FinishedFile>& batch) {
  // Bytes, then names, then records: each step made durable for the whole
  // batch before the next begins. Where the file system allows, one syncfs
  // does for all the files of a batch what a sync each would (on a virtual
  // disk a quarter of the CPU and a sixth of the time at ten files).
  std::vector<char> ok(batch.size(), 0);
  int anyFolder = -1;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    PartFile& file = *batch[i].file;
    const int made = file.folderFd();
    // A file made now goes without a name until it is published where the
    // whole file system is synced after the renames.
    ok[i] = file.prepare(made >= 0 ? -1 : folder(FolderOf(batch[i].record.path)), syncsWhole_);
    if (ok[i]) anyFolder = file.folderFd();
  }
  // A failed syncfs (a write-back error anywhere on the file system) leaves
  // it to each file's own sync to say which failed.
  const bool bytesDurable = syncsWhole_ && anyFolder >= 0 && ::syncfs(anyFolder) == 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (ok[i]) ok[i] = batch[i].file->sync(!bytesDurable);
  }
  std::map<std::string, int> renamedIn;  // folder -> a handle of it
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (ok[i]) ok[i] = batch[i].file->publish();
    if (ok[i]) renamedIn.emplace(FolderOf(batch[i].record.path), batch[i].file->folderFd());
  }
  // One sync a folder, after all its renames, makes them all durable.
  if (!renamedIn.empty() && !(bytesDurable && ::syncfs(renamedIn.begin()->second) == 0)) {
    for (const auto& [name, fd] : renamedIn) (void)::fsync(fd);
  }
  std::vector<SavedPicture> records;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!ok[i]) continue;
    batch[i].record.size = batch[i].file->written();
    records.push_back(std::move(batch[i].record));
  }
  // A state that cannot be written loses records, never files: the next run
  // adopts them.
  if (!records.empty()) (void)state_.recordAll(records);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].ended) batch[i].ended(ok[i] != 0, *batch[i].file);
  }
}

}  // namespace lumbrin::exporter
