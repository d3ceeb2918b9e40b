#pragma once
// Owned SQLite handles and the few steps every user of a database repeats:
// open, prepare, run a statement without rows, bind text, read a column
// whole. Shared by the export state and the browser cookie stores, which
// call sqlite3_* directly for everything else.
//
// Thread contract: a handle is used by one thread at a time, or guarded by
// its owner; statements are finalised before their connection closes
// (SqliteDb closes with close_v2, which otherwise defers the close).

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

namespace lumbrin {

struct SqliteCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct SqliteFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

struct SqliteOpened {
  // Held also when opening failed (SQLite hands out a handle that knows why,
  // sqlite3_errmsg), null only when it was out of memory.
  SqliteDb db;
  int rc = SQLITE_CANTOPEN;
};
// sqlite3_open_v2 of `file` with `flags`.
[[nodiscard]] SqliteOpened SqliteOpen(const std::string& file, int flags);

// The statement of `sql`; null when it does not compile (no such table or
// column: a database of another shape).
[[nodiscard]] SqliteStatement SqlitePrepare(sqlite3* db, std::string_view sql);
// Runs `sql` (statements without rows); true when every one succeeded.
[[nodiscard]] bool SqliteExec(sqlite3* db, const char* sql);
// Binds a copy of `text` to parameter `index` (1-based).
[[nodiscard]] bool SqliteBindText(sqlite3_stmt* statement, int index, std::string_view text);
// The same without a copy: `text` must stay as it is until the statement's
// bindings are cleared or bound anew.
[[nodiscard]] bool SqliteBindTextInPlace(sqlite3_stmt* statement, int index, std::string_view text);

// A column of the current row, all its bytes (zero bytes too) as text or
// as a blob; empty for NULL.
[[nodiscard]] std::string SqliteColumnText(sqlite3_stmt* statement, int column);
[[nodiscard]] std::string SqliteColumnBlob(sqlite3_stmt* statement, int column);

}  // namespace lumbrin
