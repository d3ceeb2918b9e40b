#pragma once
// The export state: which picture was saved where, so that a re-run skips
// what is there and keeps every name it gave before. An SQLite file in the
// export folder (WAL journal), written after the renames of a batch of files
// are durable, so a record always names a whole file, and a killed run loses
// at most the records of its last batch, whose files the next run adopts
// (see TaskPlanner) or fetches again.
//
// Thread contract: every member may be called from any thread; calls are
// serialised on one connection.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "data/sqlite_db.h"
#include "export/export_folder.h"

namespace lumbrin::exporter {

inline constexpr const char* kStateFileName = ".lumbrin-export.sqlite";

struct SavedPicture {
  std::string id;    // UTF-8
  std::string path;  // relative to the export folder, UTF-8, "/" separated
  std::uint64_t size = 0;
  std::string day;     // the day key
  std::string name;    // the service's file name, UTF-8
  std::string sha256;  // hex digest of the saved bytes, computed while they streamed; empty in older records
  std::string sha1;    // hex, likewise (the digest the service may state)
  // Set when a check found the file missing or changed: the next run fetches
  // the picture again under the same path, and saving it clears the mark.
  bool bad = false;
};

// The trouble an SQLite result (extended code) with the system's errno of
// the failing call names. Other where the code alone cannot tell, e.g. a
// file opened read-only without a word why.
[[nodiscard]] FolderTrouble TroubleOfSqlite(int extendedCode, int systemErrno);

class ExportState {
public:
  enum class Access {
    ReadWrite,  // created when missing (owner only), brought to the current schema
    ReadOnly,   // an existing state of any version, never written
  };
  // Opens the state in `folder`; null (and `error` set) when the file
  // cannot be opened, is not an export state of ours, or it or one of its
  // journal files is a link (never followed). A full disk, a read-only or
  // forbidden folder and a damaged file each say so (FolderTroubleText).
  [[nodiscard]] static std::unique_ptr<ExportState> Open(const std::filesystem::path& folder,
                                                         std::string* error,
                                                         Access access = Access::ReadWrite);
  ~ExportState();
  ExportState(const ExportState&) = delete;
  ExportState& operator=(const ExportState&) = delete;

  [[nodiscard]] std::vector<SavedPicture> all();
  // Each record in turn, none held beyond the call, until `each` returns
  // false: for exports too large to hold. `each` must not call back into
  // the state.
  void forEach(const std::function<bool(SavedPicture&&)>& each);
  // The id of every record, as forEach would give them, read alone.
  void forEachId(const std::function<bool(std::string&&)>& each);
  // The record of `id`; nullopt when none (or the state cannot be read).
  [[nodiscard]] std::optional<SavedPicture> find(const std::string& id);
  // Inserts or replaces the record of picture.id; false when not written
  // (always when opened read-only).
  [[nodiscard]] bool record(const SavedPicture& picture);
  // record() for each of `pictures`, in one transaction: all written or
  // none.
  [[nodiscard]] bool recordAll(const std::vector<SavedPicture>& pictures);
  // Marks the record of `id` bad (SavedPicture::bad); false when not written.
  [[nodiscard]] bool markBad(const std::string& id);
  // A value the export keeps about itself (e.g. "layout"); empty when unset.
  [[nodiscard]] std::string meta(const std::string& key);
  [[nodiscard]] bool setMeta(const std::string& key, const std::string& value);
  // The ids of recorded pictures the service no longer lists (their files
  // are kept); setGone replaces the whole set in one transaction.
  [[nodiscard]] std::vector<std::string> gone();
  [[nodiscard]] bool setGone(const std::vector<std::string>& ids);

private:
  ExportState() = default;
  bool insert(const SavedPicture& picture);  // under mutex_

  std::mutex mutex_;
  SqliteDb db_;
  SqliteStatement insert_;
  SqliteStatement select_;
  SqliteStatement selectOne_;
};

}  // namespace lumbrin::exporter
