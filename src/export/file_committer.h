#pragma once
// Makes finished downloads durable and records them, in batches, on a
// thread of its own: every file of a batch is written out and synced, then
// all are renamed, each folder they went to is synced once, and the state
// records them in one transaction. A record therefore always names a whole,
// durable file, and a killed run loses at most its last batch's records
// (the next run adopts those files). One thread makes every file, so the
// downloads never contend for a folder's lock, and a batch shares its syncs:
// on the common local file systems one syncfs for the bytes of all its files
// and one for their renames. A file system busy with other programs' writes
// makes those syncs wait for them too, as it makes a single fsync on ext4.
//
// Thread contract: submit() from any thread; finish() and the destructor
// from the owner. Each `ended` runs on the committer's thread (on the
// submitting one when no thread could be started).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "export/export_state.h"
#include "gallery/part_file.h"

namespace lumbrin::exporter {

struct FinishedFile {
  std::unique_ptr<PartFile> file;
  SavedPicture record;  // its path is the file's, relative to the export folder
  // Once the file is saved and recorded (true) or removed (false; the
  // file's diskFull() says whether for want of space).
  std::function<void(bool saved, const PartFile& file)> ended;
};

class FileCommitter {
public:
  // At most `capacity` files wait (submit() blocks meanwhile), at most
  // `maxBatch` go in one batch.
  FileCommitter(std::filesystem::path folder, ExportState& state, std::size_t capacity,
                std::size_t maxBatch = 64);
  ~FileCommitter() { finish(); }
  FileCommitter(const FileCommitter&) = delete;
  FileCommitter& operator=(const FileCommitter&) = delete;

  void submit(FinishedFile finished);
  // Commits what waits, then stops the thread.
  void finish();

private:
  void run();
  void commit(std::vector<FinishedFile>& batch);
  // The folder `relative` below the export folder, kept open a little
  // while: files of one day follow each other. -1 when it cannot be opened
  // (the part file then says why).
  int folder(const std::string& relative);

  const std::filesystem::path folder_;
  ExportState& state_;
  const std::size_t capacity_;
  const std::size_t maxBatch_;
  const bool syncsWhole_;  // syncfs makes the folder's file system durable
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable space_;
  std::deque<FinishedFile> waiting_;
  bool closing_ = false;
  std::thread thread_;
  struct OpenFolder {
    UniqueFd fd;
    std::chrono::steady_clock::time_point opened;
  };
  std::map<std::string, OpenFolder> folders_;  // the committer thread's
};

}  // namespace lumbrin::exporter
