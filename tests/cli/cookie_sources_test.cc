// Where the cookie comes from: the formats a cookie file may have, the
// browsers' own stores (built here with the browsers' schemas and, for
// Chromium, its encryption), and the hidden prompt on a terminal. Each
// export runs the real exporter against the fake service, which accepts
// the export only when the right cookies arrive.

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "cli/export_fixture.h"
#include "cli/options.h"
#include "cookies/browser_stores.h"
#include "cookies/cookie_formats.h"
#include "cookies/cookie_input.h"
#include "support/spawn_child.h"

namespace lumbrin::test {
namespace {

// Who the fake lets in; the values are distinctive so a leak shows.
constexpr char kServiceCookie[] = "sid=Zq7-session-secret; tok=Zq7-token-secret";

std::string ExpectedHeader() {
  return kServiceCookie;
}

std::int64_t Now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// The child's environment: ours with `extra` ("NAME=value") replacing.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) all.push_back(entry);
  }
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Under a sanitizer build a child reports on its stderr, and not every
// report changes its exit code.
void ExpectNoSanitizerReport(const std::string& err) {
  for (const char* report :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
    EXPECT_EQ(err.find(report), std::string::npos) << "lumbrin-export: " << err;
  }
}

CliRun Finish(pid_t pid, const fs::path& work) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  CliRun run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!work.empty()) {
    run.out = ReadFileText(work / "stdout.txt");
    run.err = ReadFileText(work / "stderr.txt");
    ExpectNoSanitizerReport(run.err);
  }
  return run;
}

// The real exporter with `env` added to the environment (the test process's
// own is never changed: the fake's threads read it).
CliRun RunWithEnvironment(const fs::path& work, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
  const std::vector<std::string> environment = EnvironmentWith(env);
  const pid_t pid = SpawnWithFiles(LUMBRIN_EXPORT_PATH, args, "/dev/null", work / "stdout.txt",
                                   work / "stderr.txt", &environment);
  if (pid < 0) return {};
  return Finish(pid, work);
}

class CookieSourceTest : public ExportTest {
protected:
  void SetUp() override {
    FakeGalleryOptions options;
    options.picturesOfDay = {2};
    options.cookie = kServiceCookie;
    startFake(options);
    fs::create_directories(home());
  }
  fs::path home() const { return tmp_.path() / "home"; }

  // Every request that carried a cookie carried exactly the service's.
  void expectOnlyServiceCookies() {
    std::size_t withCookie = 0;
    for (const auto& r : fake_->requests()) {
      if (r.header("Cookie").empty()) continue;
      ++withCookie;
      // Compared without printing: the header holds cookie values.
      EXPECT_TRUE(r.header("Cookie") == ExpectedHeader())
          << "other cookies than the service's went to " << r.path;
    }
    EXPECT_GT(withCookie, 0U);
  }
  void expectNoSecretShown(const CliRun& result) {
    for (const char* secret : {"Zq7", "leak"}) {
      EXPECT_FALSE(AppearsAnywhere(secret, out(), {result.out, result.err}))
          << "a cookie value was shown or stored";
    }
  }
};

TEST_F(CookieSourceTest, EachCookieFileFormatSendsOnlyTheServiceCookies) {
  const std::string future = std::to_string(Now() + 86400 * 30);
  const std::string past = std::to_string(Now() - 3600);
  const std::string cookiesTxt =
      "# Netscape HTTP Cookie File\n"
      "# This is a generated file! Do not edit.\n\n"
      ".example.com\tTRUE\t/\tFALSE\t" +
      future +
      "\tother\tleak-other-host\n"
      "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tZq7-session-secret\n"
      "127.0.0.1\tFALSE\t/\tFALSE\t" +
      past +
      "\told\tleak-expired\n"
      "#HttpOnly_127.0.0.1\tFALSE\t/gallery\tFALSE\t" +
      future +
      "\ttok\tZq7-token-secret\n"
      "127.0.0.12\tFALSE\t/\tFALSE\t0\tnear\tleak-similar-host\n"
      ".0.0.1\tTRUE\t/\tFALSE\t0\tsuffix\tleak-address-suffix\n"
      "127.0.0.1\tFALSE\t/elsewhere\tFALSE\t0\tpathed\tleak-other-path\n";
  const std::string table =
      "Name\tValue\tDomain\tPath\tExpires / Max-Age\tSize\tHttpOnly\tSecure\tSameSite\tPartition "
      "Key\tPriority\n"
      "sid\tZq7-session-secret\t127.0.0.1\t/\tSession\t21\t\xE2\x9C\x93\t\t\t\tMedium\n"
      "other\tleak-other-host\t.example.com\t/\t2099-01-01T00:00:00.000Z\t20\t\t\t\t\tMedium\n"
      "old\tleak-expired\t127.0.0.1\t/\t2001-02-03T04:05:06.000Z\t15\t\t\t\t\tMedium\n"
      "tok\tZq7-token-secret\t127.0.0.1\t/\t2099-01-01T00:00:00.000Z\t19\t\t\xE2\x9C\x93\tLax\t\tMedium\n";
  const std::pair<const char*, std::string> cases[] = {
      {"header text", "Cookie: sid=Zq7-session-secret; tok=Zq7-token-secret\r\n"},
      {"cookies.txt", cookiesTxt},
      {"developer-tools table", table},
      {"table rows only, fewer columns",
       "sid\tZq7-session-secret\t127.0.0.1\t/\ntok\tZq7-token-secret\t127.0.0.1\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    fake_->clearRequests();
    fs::remove_all(out());
    WriteFileText(cookieFile(), text);
    const CliRun result = run();
    ASSERT_EQ(result.exitCode, 0) << result.err;
    expectOnlyServiceCookies();
    expectNoSecretShown(result);
    expectComplete();
  }
}

TEST_F(CookieSourceTest, FilesWithoutTheServiceCookieOrInNoFormatAreRefusedBeforeAnyRequest) {
  const std::pair<std::string, std::string> cases[] = {
      {"# Netscape HTTP Cookie File\n.example.com\tTRUE\t/\tFALSE\t0\tother\tleak-other-host\n",
       "no cookie for 127.0.0.1 in the cookie file"},
      {"127.0.0.1\tFALSE\t/\tFALSE\t1000\told\tleak-expired\n",
       "the cookie file's session cookie expired on 1970-01-01 00:16 UTC: sign in to the service again"},
      {std::string("SQLite format 3\0leak", 20),
       "not a cookie format lumbrin-export understands: an SQLite database"},
      {std::string("\x89PNG\r\n\x1a\n\0\0leak", 14),
       "not a cookie format lumbrin-export understands: a binary file"},
      {"leak\tleak\tleak\nmore\tleak\n",
       "not a cookie format lumbrin-export understands: tab-separated lines that are neither cookies.txt nor "
       "a "
       "cookie table"},
      {"leak-token-without-a-name\n",
       "not a cookie format lumbrin-export understands: text with no name=value pair"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(message);
    fake_->clearRequests();
    WriteFileText(cookieFile(), text);
    const CliRun result = run();
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_NE(result.err.find("lumbrin-export: " + message), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("rejected"), std::string::npos) << result.err;
    expectNoSecretShown(result);
    EXPECT_TRUE(fake_->requests().empty());
    EXPECT_FALSE(fs::exists(out()));
  }
}

TEST(CookieText, FormatsAndTheCookiesTheyGive) {
  struct Case {
    std::string text;
    cookies::CookieFormat format;
    std::string header;  // for http://gallery.example.com
  };
  const auto T = cookies::CookieFormat::CookiesTxt;
  const auto D = cookies::CookieFormat::DevToolsTable;
  const auto H = cookies::CookieFormat::HeaderText;
  const Case cases[] = {
      {"Cookie:\ta=1; b=2\t\r\n", H, "a=1; b=2"},
      {"a=1;\nb=2;\n", H, "a=1; b=2"},
      // An empty value ends the line in a tab; a secure cookie needs https.
      {"gallery.example.com\tFALSE\t/\tFALSE\t0\tempty\t\n"
       ".example.com\tTRUE\t/\tTRUE\t0\tsecure\tx\n",
       T, "empty="},
      {"# Netscape HTTP Cookie File\n# nothing else\n", T, ""},
      // Firefox's table shows HTTP dates.
      {"a\t1\t.example.com\t/\tSat, 01 Jan 2000 00:00:00 GMT\t2\tfalse\tfalse\n"
       "b\t2\t.example.com\t/\tFri, 01 Jan 2100 00:00:00 GMT\t2\tfalse\tfalse\n"
       "c\t3\tgallery.example.com\t/\tSession\t2\tfalse\ttrue\n"
       "d\t4\tother.example.com\t/\tSession\n",
       D, "b=2"},
  };
  const auto target = cookies::CookieTargetOf("http://gallery.example.com");
  ASSERT_TRUE(target);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = cookies::ParseCookieText(c.text);
    EXPECT_EQ(parsed.format, c.format) << parsed.seen;
    EXPECT_EQ(c.format == H ? parsed.header : cookies::CookieHeaderFor(parsed.records, *target, Now()),
              c.header);
  }
}

TEST(CookieDomains, MatchAsBrowsersDo) {
  struct Case {
    const char* host;
    const char* domain;
    bool hostOnly;
    bool matches;
  };
  const Case cases[] = {
      {"gallery.example.com", "gallery.example.com", true, true},
      {"gallery.example.com", "GALLERY.Example.com", true, true},
      {"gallery.example.com", ".example.com", false, true},
      {"gallery.example.com", "example.com", false, true},
      {"gallery.example.com", "example.com", true, false},
      {"gallery.example.com", ".gallery.example.com", false, true},
      {"gallery.example.com", "ample.com", false, false},
      {"gallery.example.com", "www.gallery.example.com", false, false},
      {"example.com", ".example.com", false, true},
      {"127.0.0.1", "127.0.0.1", true, true},
      {"127.0.0.1", ".0.0.1", false, false},
      {"::1", "[::1]", true, true},
      {"gallery.example.com", "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cookies::CookieDomainMatches(c.host, c.domain, c.hostOnly), c.matches)
        << c.host << " / " << c.domain << (c.hostOnly ? " host-only" : "");
  }
  // Secure cookies go over https and to loopback only.
  cookies::CookieRecord secure;
  secure.domain = ".example.com";
  secure.secure = true;
  secure.name = "s";
  EXPECT_FALSE(cookies::CookieApplies(secure, *cookies::CookieTargetOf("http://gallery.example.com"), Now()));
  EXPECT_TRUE(
      cookies::CookieApplies(secure, *cookies::CookieTargetOf("https://gallery.example.com:8443"), Now()));
  secure.domain = "localhost";
  EXPECT_TRUE(cookies::CookieApplies(secure, *cookies::CookieTargetOf("http://LOCALHOST:8080"), Now()));
  // An IPv6 host keeps its brackets, as in the address; stores may hold it
  // either way.
  const auto v6 = cookies::CookieTargetOf("http://[::1]:8080/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[::1]");
  for (const char* domain : {"[::1]", "::1"}) {
    secure.domain = domain;
    EXPECT_TRUE(cookies::CookieApplies(secure, *v6, Now())) << domain;
  }
  for (const char* refused :
       {"ftp://gallery.example.com", "https://user@gallery.example.com", "gallery.example.com", "https://"}) {
    EXPECT_FALSE(cookies::CookieTargetOf(refused)) << refused;
  }
}

TEST(CookieOptions, OneSourceOfAKnownBrowser) {
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"--out", "o"}, "--cookie-file or --cookies-from-browser is required"},
      {{"--out", "o", "--cookie-file", "c", "--cookies-from-browser", "firefox"},
       "--cookie-file and --cookies-from-browser cannot be used together"},
      {{"--out", "o", "--cookies-from-browser", "opera"},
       "--cookies-from-browser must be firefox, chromium or chrome, optionally with :PROFILE, got opera"},
  };
  for (const auto& [args, error] : bad) {
    const auto parsed = cli::ParseOptions(args, "https://default.invalid");
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.error, error);
  }
  for (const char* choice :
       {"firefox", "chromium:Profile 2", "chrome:/home/me/.config/google-chrome/Default"}) {
    const auto parsed =
        cli::ParseOptions({"--out", "o", "--cookies-from-browser", choice}, "https://default.invalid");
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->cookiesFromBrowser, choice);
  }
}

// ---- browser stores ----

using stores::ChromiumTime;
using stores::Exec;

std::string SqlBlob(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "x'";
  for (const char c : bytes) {
    text += kHex[static_cast<unsigned char>(c) >> 4];
    text += kHex[static_cast<unsigned char>(c) & 15];
  }
  return text + "'";
}

sqlite3* Create(const fs::path& file) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  return db;
}

// `open`: the store is left open in write-ahead-log mode, as a running
// Firefox keeps it, with the rows in the -wal file only; the caller closes it.
void WriteFirefoxStore(const fs::path& file, std::int64_t expiryUnit, sqlite3** open = nullptr) {
  sqlite3* db = Create(file);
  if (open != nullptr) Exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0");
  stores::CreateFirefoxTables(db);
  const std::int64_t future = (Now() + 86400 * 30) * expiryUnit;
  const std::int64_t past = (Now() - 3600) * expiryUnit;
  const std::string rows[] = {
      "('', 'other', 'leak-other-host', '.example.com', '/', " + std::to_string(future) + ", 0)",
      "('', 'sid', 'Zq7-session-secret', '127.0.0.1', '/', " + std::to_string(future) + ", 0)",
      "('^userContextId=2', 'sid', 'leak-container', '127.0.0.1', '/', " + std::to_string(future) + ", 0)",
      "('', 'old', 'leak-expired', '127.0.0.1', '/', " + std::to_string(past) + ", 0)",
      "('', 'tok', 'Zq7-token-secret', '127.0.0.1', '/gallery/', " + std::to_string(future) + ", 1)",
  };
  for (const std::string& row : rows) {
    Exec(db, "INSERT INTO moz_cookies (originAttributes, name, value, host, path, expiry, isSecure) VALUES " +
                 row);
  }
  if (open != nullptr) {
    *open = db;
  } else {
    sqlite3_close(db);
  }
}

// What Chromium on Linux stores without a keyring: "v10", then AES-128-CBC
// (PKCS#7 padding) under PBKDF2-HMAC-SHA1("peanuts", "saltysalt", 1) with
// an IV of 16 spaces, of SHA-256(host_key) followed by the value.
std::string ChromiumV10(const std::string& hostKey, const std::string& value) {
  unsigned char key[16];
  EXPECT_EQ(PKCS5_PBKDF2_HMAC_SHA1("peanuts", 7, reinterpret_cast<const unsigned char*>("saltysalt"), 9, 1,
                                   16, key),
            1);
  unsigned char iv[16];
  std::memset(iv, ' ', sizeof iv);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(hostKey.data()), hostKey.size(), digest);
  const std::string plain = std::string(reinterpret_cast<const char*>(digest), sizeof digest) + value;
  std::string sealed(plain.size() + 32, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  int last = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(sealed.data()) + n, &last);
  EVP_CIPHER_CTX_free(ctx);
  sealed.resize(static_cast<std::size_t>(n + last));
  return "v10" + sealed;
}

// `tokenPrefix`: how the token's value is stored ("v10" as Chromium without
// a keyring does, "v11" as with one).
void WriteChromiumStore(const fs::path& file, const std::string& tokenPrefix) {
  sqlite3* db = Create(file);
  stores::CreateChromiumTables(db);
  const auto insert = [db](const std::string& host, const std::string& name, const std::string& encrypted,
                           const std::string& path, std::int64_t expires, int secure) {
    Exec(db, "INSERT INTO cookies VALUES (13370000000000000, '" + host + "', '', '" + name + "', '', " +
                 SqlBlob(encrypted) + ", '" + path + "', " + std::to_string(expires) + ", " +
                 std::to_string(secure) + ", 1, 0, 1, 1, 1, 0, 1, 80, 0, 0, 0)");
  };
  const std::int64_t future = ChromiumTime(Now() + 86400 * 30);
  insert(".example.com", "other", ChromiumV10(".example.com", "leak-other-host"), "/", future, 0);
  insert("127.0.0.1", "sid", ChromiumV10("127.0.0.1", "Zq7-session-secret"), "/", future, 0);
  insert("127.0.0.1", "old", ChromiumV10("127.0.0.1", "leak-expired"), "/", ChromiumTime(Now() - 60), 0);
  std::string token = ChromiumV10("127.0.0.1", "Zq7-token-secret");
  token.replace(0, 3, tokenPrefix);
  insert("127.0.0.1", "tok", token, "/gallery", 0, 1);
  sqlite3_close(db);
}

TEST_F(CookieSourceTest, CookiesFromTheBrowsersOwnStores) {
  const fs::path firefox = home() / ".mozilla" / "firefox";
  fs::create_directories(firefox);
  WriteFileText(firefox / "profiles.ini",
                "[Profile1]\nName=work\nIsRelative=1\nPath=abcd.work\n\n"
                "[Profile0]\nName=default\nIsRelative=1\nPath=wxyz.default\nDefault=1\n\n"
                "[General]\nStartWithLastProfile=1\nVersion=2\n\n"
                "[InstallABCDEF]\nDefault=efgh.default-release\nLocked=1\n\n"
                "[Profile2]\nName=default-release\nIsRelative=1\nPath=efgh.default-release\n");
  sqlite3* running = nullptr;
  WriteFirefoxStore(firefox / "efgh.default-release" / "cookies.sqlite", 1, &running);
  ASSERT_TRUE(fs::exists(firefox / "efgh.default-release" / "cookies.sqlite-wal"));
  WriteFirefoxStore(firefox / "abcd.work" / "cookies.sqlite", 1000);  // a version storing milliseconds
  // Newer Chromium keeps the store under Network/; Chrome's older place is
  // the profile folder itself.
  const fs::path config = tmp_.path() / "config";
  WriteChromiumStore(config / "chromium" / "Default" / "Network" / "Cookies", "v10");
  WriteChromiumStore(config / "google-chrome" / "Profile 1" / "Cookies", "v10");

  fs::create_directories(tmp_.path() / "tmp");
  const std::vector<std::string> env = {"HOME=" + home().string(), "XDG_CONFIG_HOME=" + config.string(),
                                        "TMPDIR=" + (tmp_.path() / "tmp").string()};
  for (const std::string browser : {"firefox", "firefox:work", "chromium", "chrome:Profile 1"}) {
    SCOPED_TRACE(browser);
    fake_->clearRequests();
    fs::remove_all(out());
    std::vector<std::string> all = args({"--cookies-from-browser", browser});
    all.erase(all.begin(), all.begin() + 2);  // no --cookie-file
    const CliRun result = RunWithEnvironment(work(), all, env);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    expectOnlyServiceCookies();
    expectNoSecretShown(result);
    expectComplete();
  }
  // The store was read from a copy, which is gone again; the browser's files
  // are as they were.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(firefox / "efgh.default-release")) {
    left.insert(entry.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"cookies.sqlite", "cookies.sqlite-shm", "cookies.sqlite-wal"}));
  sqlite3_close(running);
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "tmp")) << "a copy of the store was left behind";

  // Ubuntu's Firefox is a snap, with the profiles in a folder of its own.
  const fs::path snapHome = tmp_.path() / "snap-home";
  const fs::path snapFirefox = snapHome / "snap" / "firefox" / "common" / ".mozilla" / "firefox";
  fs::create_directories(snapFirefox);
  WriteFileText(snapFirefox / "profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=snap.default\n");
  WriteFirefoxStore(snapFirefox / "snap.default" / "cookies.sqlite", 1);
  {
    fake_->clearRequests();
    fs::remove_all(out());
    std::vector<std::string> all = args({"--cookies-from-browser", "firefox"});
    all.erase(all.begin(), all.begin() + 2);
    const CliRun result = RunWithEnvironment(
        work(), all,
        {"HOME=" + snapHome.string(), "XDG_CONFIG_HOME=", "TMPDIR=" + (tmp_.path() / "tmp").string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    expectOnlyServiceCookies();
  }

  // The key of a keyring-encrypted value cannot be had: said so, nothing sent.
  fs::remove_all(config / "chromium");
  WriteChromiumStore(config / "chromium" / "Default" / "Cookies", "v11");
  fake_->clearRequests();
  fs::remove_all(out());
  std::vector<std::string> all = args({"--cookies-from-browser", "chromium"});
  all.erase(all.begin(), all.begin() + 2);
  CliRun result = RunWithEnvironment(work(), all, env);
  EXPECT_EQ(result.exitCode, 3) << result.err;
  EXPECT_NE(result.err.find("the cookies of chromium are encrypted with a key kept in the desktop keyring"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(fake_->requests().empty());

  // No store at all, and a profile that is not there.
  all = args({"--cookies-from-browser", "firefox:missing"});
  all.erase(all.begin(), all.begin() + 2);
  result = RunWithEnvironment(work(), all, env);
  EXPECT_EQ(result.exitCode, 3) << result.err;
  EXPECT_NE(result.err.find("no Firefox profile named missing"), std::string::npos) << result.err;
  result = RunWithEnvironment(work(), all, {"HOME=" + (tmp_.path() / "nobody").string(), "XDG_CONFIG_HOME="});
  EXPECT_EQ(result.exitCode, 3) << result.err;
  EXPECT_NE(result.err.find("no Firefox profile found"), std::string::npos) << result.err;
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(CookieSourceTest, SessionCookiesOfARunningFirefoxAndJarsWithPortsGetIn) {
  // A running Firefox: the token lasts, in cookies.sqlite; the session id
  // has no expiry and is only in the session store.
  const fs::path profile = home() / ".mozilla" / "firefox" / "s.default-esr";
  stores::WriteBytes(home() / ".mozilla" / "firefox" / "profiles.ini",
                     "[Profile0]\nName=default-esr\nIsRelative=1\nPath=s.default-esr\nDefault=1\n");
  const std::int64_t soon = Now() + 2 * 86400;
  stores::WriteFirefoxStore(profile / "cookies.sqlite",
                            {{"127.0.0.1", "tok", "Zq7-token-secret", "/", soon}});
  stores::WriteSessionStore(profile / "sessionstore-backups" / "recovery.jsonlz4",
                            {{"127.0.0.1", "sid", "Zq7-session-secret"}});
  fs::create_symlink("127.0.0.1:+1", profile / "lock");
  std::vector<std::string> all = args({"--cookies-from-browser", "firefox", "--json"});
  all.erase(all.begin(), all.begin() + 2);
  const CliRun result = RunWithEnvironment(work(), all, {"HOME=" + home().string(), "XDG_CONFIG_HOME="});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The persistent cookie first, then the session one.
  for (const auto& r : fake_->requests()) {
    const std::string header = r.header("Cookie");
    if (header.empty()) continue;
    EXPECT_TRUE(header == "tok=Zq7-token-secret; sid=Zq7-session-secret")
        << "other cookies went to " << r.path;
  }
  expectNoSecretShown(result);
  expectComplete();
  // The session ends within a week: said before the run, and in the summary.
  EXPECT_NE(result.err.find("lumbrin-export: the session cookie expires on " + cookies::ExpiryText(soon) +
                            "; sign in again before then"),
            std::string::npos)
      << result.err;
  char iso[32];
  const auto when = static_cast<std::time_t>(soon);
  std::tm parts{};
  std::strftime(iso, sizeof iso, "\"%Y-%m-%dT%H:%M:%SZ\"", ::gmtime_r(&when, &parts));
  EXPECT_NE(result.out.find(std::string("\"sessionExpires\":") + iso), std::string::npos) << result.out;

  // wget's jar names the fake's port in the domain; a month away is no warning.
  const std::string port = fake_->baseUrl().substr(fake_->baseUrl().rfind(':') + 1);
  const std::string month = std::to_string(Now() + 30 * 86400);
  fake_->clearRequests();
  fs::remove_all(out());
  WriteFileText(cookieFile(),
                "# HTTP Cookie File\n# Generated by Wget on 2026-01-01 00:00:00.\n\n"
                "127.0.0.1:" +
                    port + "\tFALSE\t/\tFALSE\t" + month +
                    "\tsid\tZq7-session-secret\n"
                    "127.0.0.1:" +
                    port + "\tFALSE\t/\tFALSE\t0\ttok\tZq7-token-secret\n");
  const CliRun wget = run({"--json"});
  ASSERT_EQ(wget.exitCode, 0) << wget.err;
  expectOnlyServiceCookies();
  EXPECT_EQ(wget.err.find("expires"), std::string::npos) << wget.err;
  EXPECT_NE(wget.out.find("\"sessionExpires\":\""), std::string::npos) << wget.out;
  // Header text carries no expiry.
  fs::remove_all(out());
  WriteFileText(cookieFile(), std::string(kServiceCookie) + "\n");
  EXPECT_NE(run({"--json"}).out.find("\"sessionExpires\":null"), std::string::npos);
}

// ---- the hidden prompt ----

// Reads what the pty's other end shows until `until` appears or it closes.
bool ReadPty(int master, std::string& shown, const std::string& until, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!until.empty() && shown.find(until) != std::string::npos) return true;
    pollfd watch{master, POLLIN, 0};
    if (::poll(&watch, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got <= 0) return until.empty();  // EIO: the child closed its end
    shown.append(buffer, static_cast<std::size_t>(got));
  }
  return false;
}

// The exporter with "--cookie-file -" on a new pseudo-terminal, at its
// prompt (`master` is -1 when it did not get there).
struct OnTerminal {
  pid_t pid = -1;
  int master = -1;
  std::string shown;  // what the terminal showed so far
};
OnTerminal StartAtPrompt(std::vector<std::string> args) {
  std::vector<std::string> all{LUMBRIN_EXPORT_PATH};
  all.insert(all.end(), args.begin(), args.end());
  all[2] = "-";
  auto argv = Pointers(all);
  OnTerminal child;
  child.pid = ::forkpty(&child.master, nullptr, nullptr, nullptr);
  if (child.pid == 0) {
    ::execv(LUMBRIN_EXPORT_PATH, argv.data());
    ::_exit(127);
  }
  if (child.pid > 0 && !ReadPty(child.master, child.shown, "it will not be shown): ", 20000)) {
    ::close(child.master);
    child.master = -1;
  }
  return child;
}

TEST_F(CookieSourceTest, CookieTypedAtATerminalIsNotShown) {
  OnTerminal child = StartAtPrompt(args());
  ASSERT_GT(child.pid, 0);
  if (child.master >= 0) {
    const std::string typed = std::string(kServiceCookie) + "\r";
    EXPECT_EQ(::write(child.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ReadPty(child.master, child.shown, {}, 60000);
    ::close(child.master);
  }
  const CliRun result = Finish(child.pid, {});
  ExpectNoSanitizerReport(child.shown);
  ASSERT_GE(child.master, 0) << "no prompt";
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(child.shown.find("Zq7"), std::string::npos) << "the typed cookie was shown on the terminal";
  expectOnlyServiceCookies();
  expectComplete();
}

// Every way of ending the prompt gives the terminal its echo back: keys
// that signal (Ctrl-C, Ctrl-\\), the terminal hanging up, and a second
// signal that ends the process at once.
TEST_F(CookieSourceTest, EveryWayOutOfThePromptGivesTheTerminalItsEchoBack) {
  struct Case {
    const char* name;
    std::string keys;  // typed after half a cookie
    int signal;        // sent after the keys, 0: none
    int exitCode;
  };
  const Case cases[] = {
      {"Ctrl-C", "\x03", 0, 130},
      {"Ctrl-\\", "\x1c", 0, 131},
      {"SIGHUP", "", SIGHUP, 129},
      {"Ctrl-C twice", "\x03\x03", 0, 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnTerminal child = StartAtPrompt(args());
    ASSERT_GT(child.pid, 0);
    ASSERT_GE(child.master, 0) << "no prompt";
    termios during{};
    ASSERT_EQ(::tcgetattr(child.master, &during), 0);
    EXPECT_EQ(during.c_lflag & ECHO, 0U) << "the echo is on at the prompt";
    const std::string typed = "Zq7" + c.keys;
    EXPECT_EQ(::write(child.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    if (c.signal != 0) {
      // Once the half cookie was read: the prompt is the one to end.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::kill(child.pid, c.signal);
    }
    // The child is gone once its end of the terminal reads as closed.
    ReadPty(child.master, child.shown, {}, 20000);
    termios after{};
    const bool read = ::tcgetattr(child.master, &after) == 0;
    ::close(child.master);
    const CliRun result = Finish(child.pid, {});
    ExpectNoSanitizerReport(child.shown);
    EXPECT_EQ(result.exitCode, c.exitCode);
    ASSERT_TRUE(read);
    EXPECT_NE(after.c_lflag & ECHO, 0U) << "the echo was left off";
    EXPECT_NE(after.c_lflag & ICANON, 0U);
    EXPECT_EQ(child.shown.find("Zq7"), std::string::npos);
  }
  EXPECT_TRUE(fake_->requests().empty());
}

}  // namespace
}  // namespace lumbrin::test
