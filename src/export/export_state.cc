#include "export/export_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <utility>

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

// Whether `table` has `column` (false when there is no such table).
bool HasColumn(sqlite3* db, const char* table, const char* column) {
  const SqliteStatement statement =
      SqlitePrepare(db, std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?1");
  return statement && SqliteBindText(statement.get(), 1, column) &&
         sqlite3_step(statement.get()) == SQLITE_ROW;
}

// Brings a state of any earlier version to the current one, in one
// transaction with its version number: a process killed half way leaves
// the file as it was. What a column's presence tells wins over the version
// number, so a state whose upgrade an older build left half done (columns
// added, version not yet set) is mended too.
bool Migrate(sqlite3* db) {
  if (!SqliteExec(db, "BEGIN IMMEDIATE")) return false;
  bool ok =
      SqliteExec(db,
                 "CREATE TABLE IF NOT EXISTS pictures("
                 " id TEXT PRIMARY KEY NOT NULL, path TEXT NOT NULL, size INTEGER NOT NULL,"
                 " day TEXT NOT NULL, name TEXT NOT NULL,"
                 " sha256 TEXT NOT NULL DEFAULT '', sha1 TEXT NOT NULL DEFAULT '',"
                 " bad INTEGER NOT NULL DEFAULT 0)") &&
      SqliteExec(db, "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)");
  // Version 1 lacks the digests; versions 1 and 2 the bad mark and the meta
  // table. Older records keep empty digests.
  for (const auto& [column, definition] : {std::pair{"sha256", "TEXT NOT NULL DEFAULT ''"},
                                           {"sha1", "TEXT NOT NULL DEFAULT ''"},
                                           {"bad", "INTEGER NOT NULL DEFAULT 0"}}) {
    if (ok && !HasColumn(db, "pictures", column)) {
      ok = SqliteExec(db,
                      (std::string("ALTER TABLE pictures ADD COLUMN ") + column + " " + definition).c_str());
    }
  }
  ok = ok && SqliteExec(db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str()) &&
       SqliteExec(db, "COMMIT");
  if (!ok) (void)SqliteExec(db, "ROLLBACK");
  return ok;
}

// The state's file is made by us, readable by the owner only: it names
// every picture of the account. SQLite gives its journal files the same
// rights. False when the file cannot be made.
bool CreatePrivate(const std::string& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) return ::close(fd) == 0;
  return errno == EEXIST;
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

// The address a read-only connection opens `file` (in `folder`) by. A
// reader of a WAL database makes its -shm (and -wal) files, which a
// read-only connection leaves behind. Without a -wal file no writer has the
// state open (a writer keeps one while it runs): the file is read as
// immutable then, which makes none. A writer starting meanwhile can at
// worst make this read fail or see older records.
std::string ReadOnlyUri(const std::filesystem::path& folder, const std::string& file) {
  std::string uri = "file:";
  for (const char c : file) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      uri += c;
    }
  }
  struct stat wal {};
  if (::lstat((folder / (std::string(kStateFileName) + "-wal")).c_str(), &wal) != 0) uri += "?immutable=1";
  return uri;
}

}  // namespace

FolderTrouble TroubleOfSqlite(int extendedCode, int systemErrno) {
  switch (extendedCode & 0xff) {
    case SQLITE_FULL:
      return FolderTrouble::DiskFull;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return FolderTrouble::Damaged;
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_PERM:
      return TroubleOfErrno(systemErrno);
    default:
      return FolderTrouble::Other;
  }
}

std::unique_ptr<ExportState> ExportState::Open(const std::filesystem::path& folder, std::string* error,
                                               Access access) {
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
  const std::string file = (folder / kStateFileName).string();
  const bool writable = access == Access::ReadWrite;
  if (writable && !CreatePrivate(file)) {
    return failed(FolderTroubleText(TroubleOfErrno(errno),
                                    "cannot create the export state " + std::string(kStateFileName)));
  }
  SqliteOpened opened =
      writable ? SqliteOpen(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW)
               : SqliteOpen(ReadOnlyUri(folder, file), SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX |
                                                           SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_URI);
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
  if (version > kSchemaVersion)
    return failed(std::string(kStateFileName) + " was written by a newer version");
  if (!writable) {
    // An older state is read as it is: the columns it lacks read as their
    // defaults.
    const auto column = [&](const char* name, const char* otherwise) {
      return HasColumn(db, "pictures", name) ? std::string(name) : std::string(otherwise);
    };
    const std::string columns = "SELECT id, path, size, day, name, " + column("sha256", "''") + ", " +
                                column("sha1", "''") + ", " + column("bad", "0") + " FROM pictures";
    state->select_ = SqlitePrepare(db, columns);
    state->selectOne_ = SqlitePrepare(db, columns + " WHERE id = ?1");
    if (!state->select_ || !state->selectOne_) return failed(FolderTroubleText(FolderTrouble::Damaged, {}));
    return state;
  }
  // The state is ours alone, also when an older build made it readable to
  // others; a file of another owner is left as it is.
  if (const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  // NORMAL is safe under WAL: a crash may lose the last records, never
  // corrupt the file, and a lost record only means fetching a file again.
  if (!SqliteExec(db, "PRAGMA journal_mode=WAL") || !SqliteExec(db, "PRAGMA synchronous=NORMAL") ||
      ((version < kSchemaVersion || !HasColumn(db, "pictures", "bad")) && !Migrate(db))) {
    return troubled(std::string(kStateFileName) + " cannot be written");
  }
  // Older versions ignore this table: the files it names stay theirs.
  if (!SqliteExec(db, "CREATE TABLE IF NOT EXISTS gone(id TEXT PRIMARY KEY NOT NULL)")) {
    return troubled(std::string(kStateFileName) + " cannot be written");
  }
  state->insert_ = SqlitePrepare(db,
                                 "INSERT OR REPLACE INTO pictures(id, path, size, day, name, sha256, sha1,"
                                 " bad) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  state->select_ = SqlitePrepare(db, "SELECT id, path, size, day, name, sha256, sha1, bad FROM pictures");
  state->selectOne_ =
      SqlitePrepare(db, "SELECT id, path, size, day, name, sha256, sha1, bad FROM pictures WHERE id = ?1");
  // A database of another shape (a table of our name with other columns).
  if (!state->insert_ || !state->select_ || !state->selectOne_)
    return failed(FolderTroubleText(FolderTrouble::Damaged, {}));
  return state;
}

ExportState::~ExportState() {
  // Statements go before the connection; close_v2 would defer otherwise.
  insert_.reset();
  select_.reset();
  selectOne_.reset();
}

namespace {

SavedPicture PictureOfRow(sqlite3_stmt* stmt) {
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
  return picture;
}

}  // namespace

std::vector<SavedPicture> ExportState::all() {
  std::vector<SavedPicture> pictures;
  forEach([&pictures](SavedPicture&& picture) {
    pictures.push_back(std::move(picture));
    return true;
  });
  return pictures;
}

void ExportState::forEach(const std::function<bool(SavedPicture&&)>& each) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* stmt = select_.get();
  sqlite3_reset(stmt);
  while (sqlite3_step(stmt) == SQLITE_ROW && each(PictureOfRow(stmt))) {
  }
  sqlite3_reset(stmt);
}

void ExportState::forEachId(const std::function<bool(std::string&&)>& each) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* stmt = select_.get();
  sqlite3_reset(stmt);
  while (sqlite3_step(stmt) == SQLITE_ROW && each(SqliteColumnText(stmt, 0))) {
  }
  sqlite3_reset(stmt);
}

std::optional<SavedPicture> ExportState::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* stmt = selectOne_.get();
  sqlite3_reset(stmt);
  std::optional<SavedPicture> found;
  if (SqliteBindText(stmt, 1, id) && sqlite3_step(stmt) == SQLITE_ROW) found = PictureOfRow(stmt);
  sqlite3_reset(stmt);
  return found;
}

bool ExportState::record(const SavedPicture& picture) {
  std::lock_guard lock(mutex_);
  return insert(picture);
}

bool ExportState::recordAll(const std::vector<SavedPicture>& pictures) {
  std::lock_guard lock(mutex_);
  if (insert_.get() == nullptr) return false;  // read-only
  if (pictures.size() == 1) return insert(pictures.front());
  sqlite3* db = db_.get();
  if (!SqliteExec(db, "BEGIN IMMEDIATE")) return false;
  bool done = true;
  for (const SavedPicture& picture : pictures) done = done && insert(picture);
  if (done && SqliteExec(db, "COMMIT")) return true;
  (void)SqliteExec(db, "ROLLBACK");
  return false;
}

bool ExportState::insert(const SavedPicture& picture) {
  sqlite3_stmt* stmt = insert_.get();
  if (stmt == nullptr) return false;  // read-only
  sqlite3_reset(stmt);
  // Bound in place: `picture` outlives the step, and the bindings go with it.
  const auto bind = [stmt](int index, const std::string& text) {
    return SqliteBindTextInPlace(stmt, index, text);
  };
  const bool bound = bind(1, picture.id) && bind(2, picture.path) &&
                     sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(picture.size)) == SQLITE_OK &&
                     bind(4, picture.day) && bind(5, picture.name) && bind(6, picture.sha256) &&
                     bind(7, picture.sha1) && sqlite3_bind_int(stmt, 8, picture.bad ? 1 : 0) == SQLITE_OK;
  const bool done = bound && sqlite3_step(stmt) == SQLITE_DONE;
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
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

std::vector<std::string> ExportState::gone() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  // A state of an older version has no such table: nothing is marked.
  const SqliteStatement statement = SqlitePrepare(db_.get(), "SELECT id FROM gone ORDER BY id");
  if (!statement) return ids;
  while (sqlite3_step(statement.get()) == SQLITE_ROW) ids.push_back(SqliteColumnText(statement.get(), 0));
  return ids;
}

bool ExportState::setGone(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  sqlite3* db = db_.get();
  if (!SqliteExec(db, "BEGIN IMMEDIATE")) return false;
  bool done = SqliteExec(db, "DELETE FROM gone");
  for (const std::string& id : ids) {
    if (!done) break;
    done = Run(db, "INSERT OR IGNORE INTO gone(id) VALUES(?1)", {id});
  }
  if (!done) {
    (void)SqliteExec(db, "ROLLBACK");
    return false;
  }
  return SqliteExec(db, "COMMIT");
}

}  // namespace lumbrin::exporter
