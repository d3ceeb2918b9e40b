/*
 * Wraps SQLite's C calls into owned handles and plain results. SqliteOpen and SqlitePrepare return
 * unique_ptr-owned connections and statements, and the bind helpers report success as a bool. The
 * column readers copy a column's bytes into a std::string, so the result outlives the next step or
 * reset.
 */
#include "data/sqlite_db.h"

namespace lumbrin {

SqliteOpened SqliteOpen(const std::string& file, int flags) {
  sqlite3* raw = nullptr;
  SqliteOpened opened;
  opened.rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // Taken into the owner whatever rc says, so even a failed open's handle is closed by
  // SqliteCloser.
  opened.db.reset(raw);
  return opened;
}

SqliteStatement SqlitePrepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return SqliteStatement(statement);
}

bool SqliteExec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool SqliteBindText(sqlite3_stmt* statement, int index, std::string_view text) {
  return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
         SQLITE_OK;
}

bool SqliteBindTextInPlace(sqlite3_stmt* statement, int index, std::string_view text) {
  return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) ==
         SQLITE_OK;
}

std::string SqliteColumnText(sqlite3_stmt* statement, int column) {
  // The pointer first, then the size: the order SQLite asks for.
  const unsigned char* text = sqlite3_column_text(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  // A NULL column gives a null pointer and an empty text gives size 0; both become an empty
  // string, so callers cannot tell NULL from ''.
  if (text == nullptr || size <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::string SqliteColumnBlob(sqlite3_stmt* statement, int column) {
  const void* blob = sqlite3_column_blob(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  if (blob == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(blob), static_cast<std::size_t>(size));
}

}  // namespace lumbrin
