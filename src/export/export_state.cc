#include "export/export_state.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace lumbrin::exporter {

namespace {

constexpr int kSchemaVersion = 3;

// Runs one statement with text parameters ?1, ?2, ...; true when done.
bool Run(sqlite3* db, const char* sql, std::initializer_list<std::string> texts) {
  const SqliteStatement statement = SqlitePrepare(db, sql);
  if (!statement) return false;
  int index = 0;
  bool bound = true;
  for (const std::string& text : texts) bound = bound && SqliteBindText(statement.get(), ++index, text);
  return bound && sqlite3_step(statement.get()) == SQLITE_DONE;
}

int UserVersion(sqlite3* db) {
  const SqliteStatement statement = SqlitePrepare(db, "PRAGMA user_version");
  if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int(statement.get(), 0);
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
  SqliteOpened opened =
      SqliteOpen((folder / kStateFileName).string(),
                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW);
  state->db_ = std::move(opened.db);
  sqlite3* db = state->db_.get();
  // A failure says what the trouble is, SQLite's own words where it has no
  // remedy of its own.
  const auto troubled = [&](const std::string& what) {
    const FolderTrouble trouble = TroubleOf(db, folder);
    std::string detail = what;
    if (db != nullptr) detail += std::string(" (") + sqlite3_errmsg(db) + ")";
    return failed(FolderTroubleText(trouble, detail));
  };
  if (opened.rc != SQLITE_OK) return troubled("cannot open the export state " + std::string(kStateFileName));
  sqlite3_busy_timeout(db, 5000);
  const int version = UserVersion(db);
  if (version < 0) return troubled("cannot read the export state " + std::string(kStateFileName));
  if (version > kSchemaVersion) return failed(std::string(kStateFileName) + " was written by a newer version");
  // NORMAL is safe under WAL: a crash may lose the last records, never
  // corrupt the file, and a lost record only means fetching a file again.
  // Version 1 files lack the digests; their records keep empty ones.
  // Versions 1 and 2 lack the bad mark and the meta table.
  const bool created =
      SqliteExec(db, "PRAGMA journal_mode=WAL") && SqliteExec(db, "PRAGMA synchronous=NORMAL") &&
      SqliteExec(db,
                 "CREATE TABLE IF NOT EXISTS pictures("
                 " id TEXT PRIMARY KEY NOT NULL, path TEXT NOT NULL, size INTEGER NOT NULL,"
                 " day TEXT NOT NULL, name TEXT NOT NULL,"
                 " sha256 TEXT NOT NULL DEFAULT '', sha1 TEXT NOT NULL DEFAULT '',"
                 " bad INTEGER NOT NULL DEFAULT 0)") &&
      SqliteExec(db, "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)");
  const bool migrated =
      created &&
      (version != 1 || (SqliteExec(db, "ALTER TABLE pictures ADD COLUMN sha256 TEXT NOT NULL DEFAULT ''") &&
                        SqliteExec(db, "ALTER TABLE pictures ADD COLUMN sha1 TEXT NOT NULL DEFAULT ''"))) &&
      (version < 1 || version > 2 ||
       SqliteExec(db, "ALTER TABLE pictures ADD COLUMN bad INTEGER NOT NULL DEFAULT 0"));
  if (!migrated || !SqliteExec(db, "PRAGMA user_version=3")) {
    return troubled(std::string(kStateFileName) + " cannot be written");
  }
  state->insert_ = SqlitePrepare(db,
                                 "INSERT OR REPLACE INTO pictures(id, path, size, day, name, sha256, sha1,"
                                 " bad) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  state->select_ = SqlitePrepare(db, "SELECT id, path, size, day, name, sha256, sha1, bad FROM pictures");
  // A database of another shape (a table of our name with other columns).
  if (!state->insert_ || !state->select_) return failed(FolderTroubleText(FolderTrouble::Damaged, {}));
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
    picture.id = SqliteColumnText(stmt, 0);
    picture.path = SqliteColumnText(stmt, 1);
    const sqlite3_int64 size = sqlite3_column_int64(stmt, 2);
    picture.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    picture.day = SqliteColumnText(stmt, 3);
    picture.name = SqliteColumnText(stmt, 4);
    picture.sha256 = SqliteColumnText(stmt, 5);
    picture.sha1 = SqliteColumnText(stmt, 6);
    picture.bad = sqlite3_column_int(stmt, 7) != 0;
    pictures.push_back(std::move(picture));
  }
  sqlite3_reset(stmt);
  return pictures;
}

bool ExportState::record(const SavedPicture& picture) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* stmt = insert_.get();
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  const auto bind = [stmt](int index, const std::string& text) { return SqliteBindText(stmt, index, text); };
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
  const SqliteStatement statement = SqlitePrepare(db_.get(), "SELECT value FROM meta WHERE key = ?1");
  if (!statement || !SqliteBindText(statement.get(), 1, key)) return {};
  return sqlite3_step(statement.get()) == SQLITE_ROW ? SqliteColumnText(statement.get(), 0) : std::string();
}

bool ExportState::setMeta(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  return Run(db_.get(), "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)", {key, value});
}

}  // namespace lumbrin::exporter
