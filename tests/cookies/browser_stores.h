#pragma once
// Browser stores as the browsers write them, made here for tests: Firefox's
// cookies.sqlite and its session store (JSON in Mozilla's LZ4 framing,
// compressed with liblz4), Chromium's Cookies database (values in the
// clear, as versions before encryption and some builds keep them) and its
// "Local State".

#include <gtest/gtest.h>
#include <lz4.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lumbrin::test::stores {

namespace fs = std::filesystem;

struct Cookie {
  Cookie(std::string h, std::string n, std::string v, std::string p = "/", std::int64_t e = 0,
         std::string attributes = {}, std::string session = {})
      : host(std::move(h)),
        name(std::move(n)),
        value(std::move(v)),
        path(std::move(p)),
        expiry(e),
        originAttributes(std::move(attributes)),
        sessionAttributes(std::move(session)) {}
  std::string host;
  std::string name;
  std::string value;
  std::string path;
  std::int64_t expiry;            // Unix seconds; 0: a session cookie
  std::string originAttributes;   // Firefox's text form, "^userContextId=2"
  std::string sessionAttributes;  // the session store's JSON object members, "\"userContextId\":2"
};

inline void WriteBytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

inline void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
}

inline std::string Quoted(const std::string& text) {
  return "'" + text + "'";
}

// Firefox's cookies.sqlite table as current versions make it, without rows.
inline void CreateFirefoxTables(sqlite3* db) {
  Exec(
      db,
      "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT '', name "
      "TEXT, "
      "value TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, "
      "isSecure INTEGER, isHttpOnly INTEGER, inBrowserElement INTEGER DEFAULT 0, sameSite INTEGER DEFAULT 0, "
      "rawSameSite INTEGER DEFAULT 0, schemeMap INTEGER DEFAULT 0, isPartitionedAttributeSet INTEGER DEFAULT "
      "0, "
      "CONSTRAINT moz_uniqueid UNIQUE (name, host, path, originAttributes))");
}

inline void WriteFirefoxStore(const fs::path& file, const std::vector<Cookie>& cookies) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  CreateFirefoxTables(db);
  for (const Cookie& c : cookies) {
    Exec(db,
         "INSERT INTO moz_cookies (originAttributes, name, value, host, path, expiry, isSecure) VALUES (" +
             Quoted(c.originAttributes) + "," + Quoted(c.name) + "," + Quoted(c.value) + "," +
             Quoted(c.host) + "," + Quoted(c.path) + "," + std::to_string(c.expiry) + ",0)");
  }
  sqlite3_close(db);
}

// Mozilla's framing: "mozLz40\0", the decoded size (4 bytes, little
// endian), one LZ4 block.
inline std::string MozLz4(const std::string& text) {
  std::string block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(text.size()))), '\0');
  const int size = LZ4_compress_default(text.data(), block.data(), static_cast<int>(text.size()),
                                        static_cast<int>(block.size()));
  EXPECT_GT(size, 0);
  block.resize(static_cast<std::size_t>(size));
  std::string file("mozLz40\0", 8);
  for (int shift = 0; shift < 32; shift += 8) file += static_cast<char>((text.size() >> shift) & 0xff);
  return file + block;
}

// The session store's JSON as Firefox writes it: windows, then the session
// cookies at the top level.
inline std::string SessionJson(const std::vector<Cookie>& cookies) {
  std::string json =
      "{\"version\":[\"sessionrestore\",1],\"windows\":[{\"tabs\":[{\"entries\":[{\"url\":\"about:blank\","
      "\"title\":\"x\"}]}],\"cookies\":[{\"host\":\"inner.invalid\",\"name\":\"n\",\"value\":\"v\"}]}],"
      "\"session\":{\"lastUpdate\":1},\"cookies\":[";
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    const Cookie& c = cookies[i];
    json +=
        std::string(i ? "," : "") + "{\"host\":\"" + c.host + "\",\"value\":\"" + c.value + "\",\"path\":\"" +
        c.path + "\",\"name\":\"" + c.name + "\",\"httponly\":true,\"sameSite\":0,\"schemeMap\":1," +
        (c.expiry ? "\"expiry\":" + std::to_string(c.expiry) + "," : "") +
        "\"originAttributes\":{\"firstPartyDomain\":\"\",\"geckoViewSessionContextId\":\"\","
        "\"inIsolatedMozBrowser\":false,\"partitionKey\":\"\",\"privateBrowsingId\":0,\"userContextId\":0" +
        (c.sessionAttributes.empty() ? "" : "," + c.sessionAttributes) + "}}";
  }
  return json + "],\"global\":{}}";
}

inline void WriteSessionStore(const fs::path& file, const std::vector<Cookie>& cookies) {
  WriteBytes(file, MozLz4(SessionJson(cookies)));
}

inline std::int64_t ChromiumTime(std::int64_t unixSeconds) {
  return unixSeconds == 0 ? 0 : (unixSeconds + 11644473600LL) * 1000000;
}

// Chromium's cookie database as its version 24 makes it, without rows.
inline void CreateChromiumTables(sqlite3* db) {
  Exec(db, "CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR)");
  Exec(db, "INSERT INTO meta VALUES ('version', '24'), ('last_compatible_version', '24')");
  Exec(
      db,
      "CREATE TABLE cookies(creation_utc INTEGER NOT NULL,host_key TEXT NOT NULL,top_frame_site_key TEXT NOT "
      "NULL,name TEXT NOT NULL,value TEXT NOT NULL,encrypted_value BLOB NOT NULL,path TEXT NOT "
      "NULL,expires_utc "
      "INTEGER NOT NULL,is_secure INTEGER NOT NULL,is_httponly INTEGER NOT NULL,last_access_utc INTEGER NOT "
      "NULL,has_expires INTEGER NOT NULL,is_persistent INTEGER NOT NULL,priority INTEGER NOT NULL,samesite "
      "INTEGER NOT NULL,source_scheme INTEGER NOT NULL,source_port INTEGER NOT NULL,last_update_utc INTEGER "
      "NOT "
      "NULL,source_type INTEGER NOT NULL,has_cross_site_ancestor INTEGER NOT NULL)");
}

inline void WriteChromiumStore(const fs::path& file, const std::vector<Cookie>& cookies) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  CreateChromiumTables(db);
  for (const Cookie& c : cookies) {
    Exec(db, "INSERT INTO cookies VALUES (13370000000000000," + Quoted(c.host) + ",''," + Quoted(c.name) +
                 "," + Quoted(c.value) + ",x''," + Quoted(c.path) + "," +
                 std::to_string(ChromiumTime(c.expiry)) + ",0,1,0,1,1,1,0,1,80,0,0,0)");
  }
  sqlite3_close(db);
}

// "Local State": the profile used last and each profile's name.
inline void WriteLocalState(const fs::path& dataDir, const std::string& lastUsed,
                            const std::vector<std::pair<std::string, std::string>>& names) {
  std::string json = "{\"browser\":{\"enabled_labs_experiments\":[]},\"profile\":{";
  if (!lastUsed.empty()) json += "\"last_used\":\"" + lastUsed + "\",";
  json += "\"info_cache\":{";
  for (std::size_t i = 0; i < names.size(); ++i) {
    json += std::string(i ? "," : "") + "\"" + names[i].first + "\":{\"name\":\"" + names[i].second +
            "\",\"is_using_default_name\":false}";
  }
  WriteBytes(dataDir / "Local State", json + "}}}");
}

}  // namespace lumbrin::test::stores
