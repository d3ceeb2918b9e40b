// The shared SQLite steps: bytes go in and come out whole, and a statement
// that does not fit the database is refused, not half made.

#include "data/sqlite_db.h"

#include <gtest/gtest.h>

#include <string>

namespace lumbrin {
namespace {

// Works on an in-memory database; statements that do not fit the schema fail in SqliteExec and
// come back null from SqlitePrepare.
TEST(SqliteDb, TextAndBlobsRoundTripWithZeroBytes) {
  const SqliteOpened opened = SqliteOpen(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_EQ(opened.rc, SQLITE_OK);
  sqlite3* db = opened.db.get();
  ASSERT_TRUE(SqliteExec(db, "CREATE TABLE t(a TEXT, b BLOB); INSERT INTO t VALUES(NULL, x'00ff')"));
  EXPECT_FALSE(SqliteExec(db, "INSERT INTO nowhere VALUES(1)"));
  EXPECT_EQ(SqlitePrepare(db, "SELECT c FROM t"), nullptr);

  // Six bytes with a NUL at index 1 and a three-byte UTF-8 character; the explicit length stops
  // the constructor from cutting the text at the NUL.
  const std::string text("a\0b\xE4\xB8\xAD", 6);
  // ?1 appears twice, so one binding fills both columns with the same bytes.
  const SqliteStatement insert = SqlitePrepare(db, "INSERT INTO t VALUES(?1, ?1)");
  ASSERT_NE(insert, nullptr);
  ASSERT_TRUE(SqliteBindText(insert.get(), 1, text));
  ASSERT_EQ(sqlite3_step(insert.get()), SQLITE_DONE);

  const SqliteStatement select = SqlitePrepare(db, "SELECT a, b FROM t ORDER BY rowid");
  ASSERT_NE(select, nullptr);
  ASSERT_EQ(sqlite3_step(select.get()), SQLITE_ROW);
  // A NULL column is read back as an empty string.
  EXPECT_EQ(SqliteColumnText(select.get(), 0), "");
  EXPECT_EQ(SqliteColumnBlob(select.get(), 1), std::string("\0\xff", 2));
  ASSERT_EQ(sqlite3_step(select.get()), SQLITE_ROW);
  EXPECT_EQ(SqliteColumnText(select.get(), 0), text);
  EXPECT_EQ(SqliteColumnBlob(select.get(), 1), text);
}

TEST(SqliteDb, AFailedOpenStillSaysWhy) {
  const SqliteOpened opened = SqliteOpen("/nonexistent/dir/x.sqlite", SQLITE_OPEN_READWRITE);
  EXPECT_NE(opened.rc, SQLITE_OK);
  // The handle is kept on a failed open, so sqlite3_errmsg can still explain the code.
  ASSERT_NE(opened.db, nullptr);
  EXPECT_NE(std::string(sqlite3_errmsg(opened.db.get())), "");
}

}  // namespace
}  // namespace lumbrin
