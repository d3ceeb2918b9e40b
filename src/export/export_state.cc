#include "export/export_state.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace lumbrin::exporter {

void ExportState::DbClose::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
void ExportState::StmtFinalize::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

namespace {

constexpr int kSchemaVersion = 3;

std::string Column(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Runs one statement with text parameters ?1, ?2, ...; true when done.
bool Run(sqlite3* db, const char* sql, std::initializer_list<std::string> texts) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return false;
  int index = 0;
  bool bound = true;
  for (const std::string& text : texts) {
    bound = bound && sqlite3_bind_text(raw, ++index, text.data(), static_cast<int>(text.size()),
                                       SQLITE_TRANSIENT) == SQLITE_OK;
  }
  const bool done = bound && sqlite3_step(raw) == SQLITE_DONE;
  sqlite3_finalize(raw);
  return done;
}

int UserVersion(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &raw, nullptr) != SQLITE_OK) return -1;
  const int version = sqlite3_step(raw) == SQLITE_ROW ? sqlite3_column_int(raw, 0) : -1;
  sqlite3_finalize(raw);
  return version;
}

// The trouble behind the last failure on `db`; where SQLite's code alone
// cannot tell (a file it quietly opened read-only), the folder is asked.
FolderTrouble TroubleOf(sqlite3* db, const std::filesystem::path& folder) {
  const int code = db == nullptr ? SQLITE_CANTOPEN : sqlite3_extended_errcode(db);
  const FolderTrouble trouble = TroubleOfSqlite(code, db == nullptr ? 0 : sqlite3_system_errno(db));
  const int primary = code & 0xff;
  if (trouble != FolderTrouble::Other ||
      (primary != SQLITE_READONLY && primary != SQLITE_CANTOPEN && primary != SQLITE_IOERR)) {
    return trouble;
  }
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) return FolderTrouble::ReadOnly;
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return TroubleOfErrno(errno);
  return FolderTrouble::Other;
}

}  // namespace

FolderTrouble TroubleOfSqlite(int extendedCode, int systemErrno) {
  switch (extendedCode & 0xff) {
    case SQLITE_FULL: return FolderTrouble::DiskFull;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return FolderTrouble::Damaged;
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_PERM: return TroubleOfErrno(systemErrno);
    default: return FolderTrouble::Other;
  }
}

std::unique_ptr<ExportState> ExportState::Open(const std::filesystem::path& folder, std::string* error) {
  std::unique_ptr<ExportState> state(new ExportState());
  const auto failed = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  // The state and its journal files are opened without following links
  // (SQLite opens every file with O_NOFOLLOW, and NOFOLLOW refuses a link
  // as the database name): a link planted in their place could otherwise
  // make an export write or truncate a file anywhere. Looked at first only
  // to say so plainly.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string name = std::string(kStateFileName) + suffix;
    struct stat info {};
    if (::lstat((folder / name).c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      return failed(name + (S_ISLNK(info.st_mode) ? " is a symbolic link; it is not followed (remove it)"
                                                  : " is not a plain file (move it away)"));
    }
  }
  sqlite3* raw = nullptr;
  const std::string file = (folder / kStateFileName).string();
  const int rc = sqlite3_open_v2(
      file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  state->db_.reset(raw);
  // A failure says what the trouble is, SQLite's own words where it has no
  // remedy of its own.
  const auto troubled = [&](const std::string& what) {
    const FolderTrouble trouble = TroubleOf(raw, folder);
    std::string detail = what;
    if (raw != nullptr) detail += std::string(" (") + sqlite3_errmsg(raw) + ")";
    return failed(FolderTroubleText(trouble, detail));
  };
  if (rc != SQLITE_OK) return troubled("cannot open the export state " + std::string(kStateFileName));
  sqlite3* db = raw;
  sqlite3_busy_timeout(db, 5000);
  const int version = UserVersion(db);
  if (version < 0) return troubled("cannot read the export state " + std::string(kStateFileName));
  if (version > kSchemaVersion) return failed(std::string(kStateFileName) + " was written by a newer version");
  // NORMAL is safe under WAL: a crash may lose the last records, never
  // corrupt the file, and a lost record only means fetching a file again.
  // Version 1 files lack the digests; their records keep empty ones.
  // Versions 1 and 2 lack the bad mark and the meta table.
  const bool created =
      Exec(db, "PRAGMA journal_mode=WAL") && Exec(db, "PRAGMA synchronous=NORMAL") &&
      Exec(db,
           "CREATE TABLE IF NOT EXISTS pictures("
           " id TEXT PRIMARY KEY NOT NULL, path TEXT NOT NULL, size INTEGER NOT NULL,"
           " day TEXT NOT NULL, name TEXT NOT NULL,"
           " sha256 TEXT NOT NULL DEFAULT '', sha1 TEXT NOT NULL DEFAULT '',"
           " bad INTEGER NOT NULL DEFAULT 0)") &&
      Exec(db, "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)") &&
      // Older versions ignore it: the files it names stay theirs.
      Exec(db, "CREATE TABLE IF NOT EXISTS gone(id TEXT PRIMARY KEY NOT NULL)");
  const bool migrated =
      created &&
      (version != 1 || (Exec(db, "ALTER TABLE pictures ADD COLUMN sha256 TEXT NOT NULL DEFAULT ''") &&
                        Exec(db, "ALTER TABLE pictures ADD COLUMN sha1 TEXT NOT NULL DEFAULT ''"))) &&
      (version < 1 || version > 2 ||
       Exec(db, "ALTER TABLE pictures ADD COLUMN bad INTEGER NOT NULL DEFAULT 0"));
  if (!migrated || !Exec(db, "PRAGMA user_version=3")) {
    return troubled(std::string(kStateFileName) + " cannot be written");
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT OR REPLACE INTO pictures(id, path, size, day, name, sha256, sha1, bad)"
                         " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    // A database of another shape (a table of our name with other columns).
    return failed(FolderTroubleText(FolderTrouble::Damaged, {}));
  }
  state->insert_.reset(stmt);
  if (sqlite3_prepare_v2(db, "SELECT id, path, size, day, name, sha256, sha1, bad FROM pictures", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    return failed(FolderTroubleText(FolderTrouble::Damaged, {}));
  }
  state->select_.reset(stmt);
  return state;
}

std::unique_ptr<ExportState> ExportState::OpenReadOnly(const std::filesystem::path& folder, std::string* error) {
  std::unique_ptr<ExportState> state(new ExportState());
  const auto failed = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  struct stat info {};
  const std::filesystem::path file = folder / kStateFileName;
  if (::lstat(file.c_str(), &info) != 0) {
    return failed(errno == ENOENT ? std::string("no export state (") + kStateFileName + ") in it"
                                  : FolderTroubleText(TroubleOfErrno(errno), std::strerror(errno)));
  }
  if (!S_ISREG(info.st_mode)) return failed(std::string(kStateFileName) + " is not a plain file");
  // A reader of a WAL database makes its -shm (and -wal) files, which a
  // read-only connection leaves behind. Without a -wal file no writer has
  // the state open (a writer keeps one while it runs): it is read as an
  // immutable file then, which makes none. A writer starting meanwhile can
  // at worst make this read fail or see older records.
  struct stat wal {};
  const bool writerAbsent = ::lstat((folder / (std::string(kStateFileName) + "-wal")).c_str(), &wal) != 0;
  std::string uri = "file:";
  for (const char c : file.string()) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      uri += c;
    }
  }
  if (writerAbsent) uri += "?immutable=1";
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_URI, nullptr);
  state->db_.reset(raw);
  if (rc != SQLITE_OK) return failed(FolderTroubleText(TroubleOf(raw, folder), "cannot open the export state"));
  sqlite3_busy_timeout(raw, 5000);
  const int version = UserVersion(raw);
  if (version < 0) return failed(FolderTroubleText(TroubleOf(raw, folder), "cannot read the export state"));
  if (version > kSchemaVersion) return failed(std::string(kStateFileName) + " was written by a newer version");
  sqlite3_stmt* stmt = nullptr;
  for (const char* select : {"SELECT id, path, size, day, name, sha256, sha1, bad FROM pictures",
                             "SELECT id, path, size, day, name, '', '', 0 FROM pictures"}) {
    if (sqlite3_prepare_v2(raw, select, -1, &stmt, nullptr) == SQLITE_OK) break;
    stmt = nullptr;
  }
  if (stmt == nullptr) return failed(FolderTroubleText(FolderTrouble::Damaged, {}));
  state->select_.reset(stmt);
  return state;
}

ExportState::~ExportState() {
  // Statements go before the connection; close_v2 would defer otherwise.
  insert_.reset();
  select_.reset();
}

std::vector<SavedPicture> ExportState::all() {
  std::lock_guard lock(mutex_);
  std::vector<SavedPicture> pictures;
  sqlite3_stmt* stmt = select_.get();
  sqlite3_reset(stmt);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    SavedPicture picture;
    picture.id = Column(stmt, 0);
    picture.path = Column(stmt, 1);
    const sqlite3_int64 size = sqlite3_column_int64(stmt, 2);
    picture.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    picture.day = Column(stmt, 3);
    picture.name = Column(stmt, 4);
    picture.sha256 = Column(stmt, 5);
    picture.sha1 = Column(stmt, 6);
    picture.bad = sqlite3_column_int(stmt, 7) != 0;
    pictures.push_back(std::move(picture));
  }
  sqlite3_reset(stmt);
  return pictures;
}

bool ExportState::record(const SavedPicture& picture) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* stmt = insert_.get();
  if (stmt == nullptr) return false;  // read-only
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  const auto bind = [stmt](int index, const std::string& text) {
    return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  };
  const bool bound = bind(1, picture.id) && bind(2, picture.path) &&
                     sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(picture.size)) == SQLITE_OK &&
                     bind(4, picture.day) && bind(5, picture.name) && bind(6, picture.sha256) &&
                     bind(7, picture.sha1) && sqlite3_bind_int(stmt, 8, picture.bad ? 1 : 0) == SQLITE_OK;
  const bool done = bound && sqlite3_step(stmt) == SQLITE_DONE;
  sqlite3_reset(stmt);
  return done;
}

bool ExportState::markBad(const std::string& id) {
  std::lock_guard lock(mutex_);
  return Run(db_.get(), "UPDATE pictures SET bad = 1 WHERE id = ?1", {id});
}

std::string ExportState::meta(const std::string& key) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), "SELECT value FROM meta WHERE key = ?1", -1, &raw, nullptr) != SQLITE_OK) {
    return {};
  }
  std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt(raw);
  sqlite3_bind_text(raw, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  return sqlite3_step(raw) == SQLITE_ROW ? Column(raw, 0) : std::string();
}

bool ExportState::setMeta(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  return Run(db_.get(), "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)", {key, value});
}

}  // namespace lumbrin::exporter

namespace lumbrin::exporter {

std::vector<std::string> ExportState::gone() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  sqlite3_stmt* raw = nullptr;
  // A state of an older version has no such table: nothing is marked.
  if (sqlite3_prepare_v2(db_.get(), "SELECT id FROM gone ORDER BY id", -1, &raw, nullptr) != SQLITE_OK) return ids;
  std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt(raw);
  while (sqlite3_step(raw) == SQLITE_ROW) ids.push_back(Column(raw, 0));
  return ids;
}

bool ExportState::setGone(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  sqlite3* db = db_.get();
  if (!Exec(db, "BEGIN IMMEDIATE")) return false;
  bool done = Exec(db, "DELETE FROM gone");
  for (const std::string& id : ids) {
    if (!done) break;
    done = Run(db, "INSERT OR IGNORE INTO gone(id) VALUES(?1)", {id});
  }
  if (!done) {
    Exec(db, "ROLLBACK");
    return false;
  }
  return Exec(db, "COMMIT");
}

}  // namespace lumbrin::exporter
