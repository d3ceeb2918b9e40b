// The exporter's own pieces, in-process: name planning over recorded names,
// cookie text, backoff, part-file clean-up and escaping of untrusted text.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <set>
#include <sstream>

#include "cli/cli_harness.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/run.h"
#include "cookies/cookie_formats.h"
#include "cookies/cookie_input.h"
#include "export/export_folder.h"
#include "export/export_state.h"
#include "export/exporter.h"
#include "export/name_plan.h"
#include "export/retry.h"
#include "gallery/part_file.h"
#include "gallery/service.h"
#include "support/temp_dir.h"
#include "text/charset.h"

namespace lumbrin::test {
namespace {

using cli::Layout;
using exporter::NameRequest;
using exporter::SavedPicture;

TEST(NamePlan, RecordedNamesWinAndNewNamesNeverTakeThem) {
  const std::vector<NameRequest> list = {{"a", "IMG.jpg", "20210301"},
                                         {"b", "IMG.jpg", "20210301"},
                                         {"c", "../IMG.jpg", "20210302"},
                                         {"d", "", "20210302"},
                                         {"e", "lumbrin-export-failures.txt", "20210302"}};
  const auto fresh = exporter::PlanPaths(list, {}, Layout::Flat);
  EXPECT_EQ(fresh, exporter::PlanPaths(list, {}, Layout::Flat)) << "names are stable run to run";
  EXPECT_EQ(std::set<std::string>(fresh.begin(), fresh.end()).size(), list.size());
  EXPECT_EQ(fresh[0], "IMG.jpg");
  EXPECT_NE(fresh[4], exporter::kFailuresFileName) << "the failures list would overwrite the picture";
  for (const std::string& path : fresh) EXPECT_TRUE(exporter::IsExportPath(path)) << path;

  // An earlier run saved "b" as IMG.jpg (say "a" was not listed then): "b"
  // keeps it, and "a" must not overwrite that file.
  std::unordered_map<std::string, SavedPicture> recorded;
  recorded["b"] = {"b", "IMG.jpg", 10, "20210301", "IMG.jpg", "", ""};
  recorded["gone"] = {"gone", "IMG_a.jpg", 10, "20210301", "IMG.jpg", "", ""};  // no longer listed, file kept
  recorded["evil"] = {"evil", "../../etc/passwd", 10, "20210301", "x", "",
                      ""};  // a tampered record is ignored
  const auto kept = exporter::PlanPaths(list, recorded, Layout::Flat);
  EXPECT_EQ(kept[1], "IMG.jpg");
  EXPECT_NE(kept[0], "IMG.jpg");
  EXPECT_NE(kept[0], "IMG_a.jpg");
  EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()).size(), list.size());

  const auto byDay = exporter::PlanPaths(list, {}, Layout::Day);
  EXPECT_EQ(byDay[0], "2021/03/01/IMG.jpg");
  EXPECT_EQ(byDay[2].rfind("2021/03/02/", 0), 0U);
  EXPECT_TRUE(exporter::IsExportPath(byDay[3])) << byDay[3];
  for (const char* bad : {"../x.jpg", "/etc/passwd", "2021/03/01/../x", "a/b.jpg", "", ".hidden"}) {
    EXPECT_FALSE(exporter::IsExportPath(bad)) << bad;
  }
}

TEST(NamePlan, NamesOneFileOnACaseOrNormalisationBlindFileSystemGoToOnePicture) {
  const std::vector<NameRequest> list = {{"a", "IMG.JPG", "20210301"},
                                         {"b", "img.jpg", "20210301"},
                                         {"c", Utf8ToLocal("\u00e9.jpg"), "20210301"},
                                         {"d", Utf8ToLocal("e\u0301.jpg"), "20210301"},
                                         {"e", "LUMBRIN-EXPORT-FAILURES.TXT", "20210302"}};
  const auto fresh = exporter::PlanPaths(list, {}, Layout::Flat);
  EXPECT_EQ(fresh, (std::vector<std::string>{"IMG.JPG", "img_b.jpg", "\u00e9.jpg", "e\u0301_d.jpg",
                                             "LUMBRIN-EXPORT-FAILURES_e.TXT"}));
  const auto byDay = exporter::PlanPaths(list, {}, Layout::Day);
  EXPECT_EQ(byDay[1], "2021/03/01/img_b.jpg");
  EXPECT_EQ(byDay[4], "2021/03/02/LUMBRIN-EXPORT-FAILURES.TXT")
      << "the failures list lives in the top folder only";

  // Recorded names never change, and a new twin of one gets its id.
  std::unordered_map<std::string, SavedPicture> recorded;
  recorded["b"] = {"b", "img.jpg", 10, "20210301", "img.jpg", "", ""};
  recorded["d"] = {"d", "e\u0301.jpg", 10, "20210301", "e\u0301.jpg", "", ""};
  const auto kept = exporter::PlanPaths(list, recorded, Layout::Flat);
  EXPECT_EQ(kept[1], "img.jpg");
  EXPECT_EQ(kept[3], "e\u0301.jpg");
  EXPECT_EQ(kept[0], "IMG_a.JPG");
  EXPECT_EQ(kept[2], "\u00e9_c.jpg");
}

TEST(CookieInput, LineBreaksSeparatePairsAndTrailingOnesGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"a=1\n", "a=1"},
      {"a=1\r\n\r\n", "a=1"},
      {"\xEF\xBB\xBF"
       "a=1; b=2\r\n",
       "a=1; b=2"},
      {"a=1\nb=2\n", "a=1; b=2"},
      {"a=1;\r\n  b=2 \n\n c=3", "a=1; b=2; c=3"},
      {"Cookie: a=1; b=2", "a=1; b=2"},
      {"\n\r\n", ""},
  };
  for (const auto& [raw, expected] : cases) {
    const auto parsed = cookies::ParseCookieText(raw);
    EXPECT_EQ(parsed.format, cookies::CookieFormat::HeaderText) << raw;
    EXPECT_EQ(parsed.header, expected) << raw;
  }

  TempDir dir;
  WriteFileText(dir.path() / "big", "a=" + std::string(cookies::kMaxCookieBytes, 'x'));
  std::istringstream none;
  std::ostringstream err;
  const auto source = [](std::string file) {
    return cookies::CookieSource{std::move(file), {}, "http://127.0.0.1:1", {}};
  };
  EXPECT_FALSE(cookies::ObtainCookie(source((dir.path() / "big").string()), none).problem.empty())
      << "an over-long cookie is refused";
  EXPECT_EQ(cookies::ObtainCookie(source((dir.path() / "missing").string()), none).problem,
            "the cookie file cannot be read (no such file)");
  std::istringstream in("s=1\n");
  EXPECT_EQ(cookies::ObtainCookie(source("-"), in).cookie, "s=1");
}

TEST(Retry, BackoffDoublesUpToTheCapWithJitterInItsUpperHalf) {
  const exporter::RetryPolicy policy{5, 500, 10000};
  for (std::uint64_t draw : {0ULL, 1ULL, 123456789ULL, ~0ULL}) {
    const std::pair<int, int> bounds[] = {{1, 500}, {2, 1000}, {3, 2000}, {5, 8000}, {6, 10000}, {40, 10000}};
    for (const auto& [retry, full] : bounds) {
      const auto delay = exporter::BackoffDelay(policy, retry, draw).count();
      EXPECT_GE(delay, full / 2) << retry;
      EXPECT_LE(delay, full) << retry;
    }
  }
  EXPECT_EQ(exporter::BackoffDelay({3, 0, 0}, 4, 99).count(), 0);

  CancelToken token;
  token.cancel();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(exporter::WaitOrCancel(std::chrono::seconds(30), token));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ExportFolder, StalePartFilesGoAndNothingElse) {
  TempDir dir;
  const auto root = dir.path();
  std::filesystem::create_directories(root / "2021/03/01");
  std::filesystem::create_directories(root / "notes");
  const char* parts[] = {".IMG.jpg.0123456789abcdef.part", "2021/03/01/.x.fedcba9876543210.part"};
  const char* kept[] = {"IMG.jpg", ".IMG.jpg.part", "notes/.x.0123456789abcdef.part",
                        ".x.0123456789ABCDEF.part", "2021/03/01/keep.part"};
  for (const char* name : parts) WriteFileText(root / name, "partial");
  for (const char* name : kept) WriteFileText(root / name, "mine");
  EXPECT_EQ(RemoveStaleParts(root, true, std::chrono::seconds(0)), 2U);
  for (const char* name : parts) EXPECT_FALSE(std::filesystem::exists(root / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(std::filesystem::exists(root / name)) << name;
}

TEST(Report, UntrustedTextCannotBreakLinesFieldsOrTheTerminal) {
  EXPECT_EQ(exporter::Printable("a\tb\nc\x1b[2J"), "a\tb\\nc\\x1B[2J");
  EXPECT_EQ(exporter::Printable("a\tb\\c", true), "a\\tb\\\\c");
  EXPECT_EQ(cli::JsonString("q\"b\\\n\x01é"), "\"q\\\"b\\\\\\n\\u0001é\"");
  std::ostringstream line;
  cli::WriteListLine(line, {"20210301", "id\t1", "a\nb.jpg", "http://t"}, false);
  EXPECT_EQ(line.str(), "20210301\tid\\t1\ta\\nb.jpg\thttp://t\n");
}

TEST(Report, TextSummaryNamesTenFailuresThenCountsTheRest) {
  exporter::Summary summary;
  summary.folder = "/exports/photos";
  for (int i = 0; i < 13; ++i)
    summary.failed.push_back({"id" + std::to_string(i), "p" + std::to_string(i) + ".jpg", "HTTP 500"});
  std::ostringstream out;
  cli::WriteSummaryText(out, summary);
  const std::string text = out.str();
  EXPECT_NE(text.find("p9.jpg"), std::string::npos);
  EXPECT_EQ(text.find("p10.jpg"), std::string::npos) << text;
  EXPECT_NE(text.find("and 3 more, listed in /exports/photos/lumbrin-export-failures.txt"), std::string::npos)
      << text;
  EXPECT_NE(text.substr(text.rfind('\n', text.size() - 2) + 1)
                .find("re-run the same command to retry the 13 failed"),
            std::string::npos)
      << "the next step is the last line";
}

// The first line gives the bytes as the live line does and the folder; the
// last says what a re-run retries, counted right.
TEST(Report, TextSummaryNamesTheFolderAndWhatARerunRetries) {
  struct Case {
    int failed;
    int unlistedDays;
    std::string lastLine;  // empty: no next step
  };
  const Case cases[] = {
      {0, 0, ""},
      {1, 0, "re-run the same command to retry the 1 failed picture."},
      {3, 0, "re-run the same command to retry the 3 failed pictures."},
      {0, 2, "re-run the same command to retry the 2 days that could not be listed."},
      {2, 1,
       "re-run the same command to retry the 2 failed pictures and the 1 day that could not be listed."},
  };
  for (const Case& c : cases) {
    exporter::Summary summary;
    summary.folder = "/exports/photos/";
    summary.listed = 12;
    summary.saved = 12 - c.failed;
    summary.bytes = 47088915;
    for (int i = 0; i < c.failed; ++i)
      summary.failed.push_back({"id" + std::to_string(i), "p.jpg", "HTTP 500"});
    for (int i = 0; i < c.unlistedDays; ++i)
      summary.unlistedDays.push_back({"2021030" + std::to_string(i), "HTTP 500"});
    std::ostringstream out;
    cli::WriteSummaryText(out, summary);
    const std::string text = out.str();
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_NE(first.find("; 44.9 MB saved to /exports/photos"), std::string::npos) << first;
    EXPECT_EQ(first.find("47088915"), std::string::npos) << first;
    const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    if (c.lastLine.empty()) {
      EXPECT_EQ(text.find("re-run"), std::string::npos) << text;
    } else {
      EXPECT_NE(last.find("/exports/photos/lumbrin-export-failures.txt; " + c.lastLine), std::string::npos)
          << text;
    }
  }
  // A folder given relative to where the command ran is shown whole; the
  // JSON keeps it as given, with the raw byte count.
  exporter::Summary relative;
  relative.folder = "photos";
  relative.bytes = 1536;
  std::ostringstream text;
  cli::WriteSummaryText(text, relative);
  EXPECT_NE(
      text.str().find("; 1.5 KB saved to " + (std::filesystem::current_path() / "photos").string() + "\n"),
      std::string::npos)
      << text.str();
  std::ostringstream json;
  cli::WriteSummaryJson(json, relative);
  EXPECT_EQ(json.str().rfind("{\"folder\":\"photos\",", 0), 0U) << json.str();
  EXPECT_NE(json.str().find("\"bytes\":1536,"), std::string::npos) << json.str();
}

TEST(Options, ValuesDefaultsAndTheServiceAddress) {
  const auto parsed = cli::ParseOptions(
      {"--cookie-file=-", "--out", "o", "--jobs", "32", "--layout=day", "--service", "http://h:1/", "--json"},
      "https://default.invalid");
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->jobs, 32);
  EXPECT_EQ(parsed.options->layout, Layout::Day);
  EXPECT_EQ(parsed.options->serviceUrl, "http://h:1");
  EXPECT_EQ(parsed.options->retries, 3);
  const auto defaults = cli::ParseOptions({"--cookie-file", "c", "--out", "o"}, "https://default.invalid");
  ASSERT_TRUE(defaults.options);
  EXPECT_EQ(defaults.options->serviceUrl, "https://default.invalid");
  EXPECT_EQ(defaults.options->jobs, 10);
  EXPECT_EQ(defaults.options->minRate, 1024);
  EXPECT_EQ(defaults.options->minRateWindow, 30);
  const auto rate =
      cli::ParseOptions({"--cookie-file", "c", "--out", "o", "--min-rate", "0", "--min-rate-window=2"},
                        "https://default.invalid");
  ASSERT_TRUE(rate.options) << rate.error;
  EXPECT_EQ(rate.options->minRate, 0);
  EXPECT_EQ(rate.options->minRateWindow, 2);
  for (const char* bad :
       {"--min-rate=-1", "--min-rate=1048577", "--min-rate-window=0", "--min-rate-window=601"}) {
    EXPECT_FALSE(
        cli::ParseOptions({"--cookie-file", "c", "--out", "o", bad}, "https://default.invalid").options)
        << bad;
  }
  EXPECT_FALSE(
      cli::ParseOptions({"--cookie-file", "c", "--out", "o", "--service", "file:///etc"}, "").options);
}

// Each bad usage names the option, the value and what is allowed, and
// shows nothing that may be a secret.
TEST(Options, UsageErrorsSayWhatIsWrongAndWhatIsAllowed) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--jobs", "1000"}, "--jobs must be 1 to 64, got 1000"},
      {{"--jobs=0"}, "--jobs must be 1 to 64, got 0"},
      {{"--jobs", "ten"}, "--jobs must be 1 to 64, got ten"},
      {{"--jobs="}, "--jobs must be 1 to 64, got nothing"},
      {{"--retries", "21"}, "--retries must be 0 to 20, got 21"},
      {{"--max-rate", "1001"}, "--max-rate must be 0 to 1000, got 1001"},
      {{"--timeout", "0"}, "--timeout must be 1 to 600, got 0"},
      {{"--retry-base-ms", "60001"}, "--retry-base-ms must be 0 to 60000, got 60001"},
      {{"--retry-cap-ms", "-1"}, "--retry-cap-ms must be 0 to 600000, got -1"},
      {{"--progress-interval-ms", "9"}, "--progress-interval-ms must be 10 to 3600000, got 9"},
      {{"--min-rate", "1048577"}, "--min-rate must be 0 to 1048576, got 1048577"},
      {{"--min-rate-window", "601"}, "--min-rate-window must be 1 to 600, got 601"},
      {{"--layout", "diagonal"}, "--layout must be flat or day, got diagonal"},
      {{"--since", "2021-02-29"}, "--since must be a date YYYY-MM-DD, got 2021-02-29"},
      {{"--until", "2021-13-01"}, "--until must be a date YYYY-MM-DD, got 2021-13-01"},
      {{"--until", "20210101"}, "--until must be a date YYYY-MM-DD, got 20210101"},
      {{"--since", "2021-05-02", "--until", "2021-05-01"}, "--since must not be after --until"},
      {{"--jobs", "s3cret=1"}, "--jobs must be 1 to 64, got a value not shown (it may be a secret)"},
      {{"--layout", "abc123"}, "--layout must be flat or day, got a value not shown (it may be a secret)"},
      {{"foo"}, "unexpected argument 'foo'"},
      {{"sid=1; token=2"}, "unexpected argument #5 (not shown: it may be a secret)"},
      {{std::string(65, 'a')}, "unexpected argument #5 (not shown: it may be a secret)"},
      {{"--job", "4"}, "unknown option --job; did you mean --jobs?"},
      {{"--jbos=4"}, "unknown option --jbos; did you mean --jobs?"},
      {{"--retires", "4"}, "unknown option --retires; did you mean --retries?"},
      {{"--cookie=x"}, "unknown option --cookie; did you mean --cookie-file?"},
      {{"--lay", "day"}, "unknown option --lay; did you mean --layout?"},
      {{"--no-mtimes"}, "unknown option --no-mtimes; did you mean --no-mtime?"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--json=1"}, "--json takes no value"},
      {{"--out="}, "--out needs a non-empty value"},
      {{"--timeout"}, "--timeout needs a value"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--cookie-file", "c", "--out", "o"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto parsed = cli::ParseOptions(args, "https://default.invalid");
    EXPECT_FALSE(parsed.options) << c.error;
    EXPECT_EQ(parsed.error, c.error);
  }
}

TEST(Options, APeriodOfDaysAndTheFileTimeSwitch) {
  const auto parsed = cli::ParseOptions(
      {"--cookie-file", "c", "--out", "o", "--since", "2020-02-29", "--until=2020-02-29", "--no-mtime"},
      "https://default.invalid");
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->sinceDay, "20200229");
  EXPECT_EQ(parsed.options->untilDay, "20200229");
  EXPECT_TRUE(parsed.options->noMtime);
  const auto open = cli::ParseOptions({"--cookie-file", "c", "--out", "o"}, "https://default.invalid");
  ASSERT_TRUE(open.options);
  EXPECT_TRUE(open.options->sinceDay.empty());
  EXPECT_TRUE(open.options->untilDay.empty());
  EXPECT_FALSE(open.options->noMtime);
}

TEST(Options, HelpShowsEachDefaultAndRange) {
  const std::string usage = cli::UsageText();
  for (const char* shown : {"1-64 (default 10)", "0-20 (default 3)", "0-1000 (default 0",
                            "1-600 (default 30)", "0-60000 (default 500)", "0-600000 (default 10000)",
                            "10-3600000 (default 5000)", "0-1048576", "(default 1024)", "(default flat)"}) {
    EXPECT_NE(usage.find(shown), std::string::npos) << shown;
  }
  EXPECT_NE(usage.find("(default " + DefaultServiceUrl() + ")"), std::string::npos) << usage;
}

TEST(Options, SecretsAndNearNames) {
  for (const char* secret : {"a=b", "x;y", "s3cret", "abc123", "tab\there"})
    EXPECT_TRUE(cli::MayBeSecret(secret)) << secret;
  for (const char* plain : {"foo", "1000", "-1", "2021-13-01", "diagonal", "/tmp/out", ""}) {
    EXPECT_FALSE(cli::MayBeSecret(plain)) << plain;
  }
  EXPECT_TRUE(cli::MayBeSecret(std::string(65, 'x')));
  EXPECT_FALSE(cli::MayBeSecret(std::string(64, 'x')));
  EXPECT_EQ(cli::EditDistance("--jobs", "--jobs"), 0U);
  EXPECT_EQ(cli::EditDistance("--jbos", "--jobs"), 1U);
  EXPECT_EQ(cli::EditDistance("--job", "--jobs"), 1U);
  EXPECT_EQ(cli::EditDistance("", "abc"), 3U);
}

TEST(FileTime, NoonOfTheDayInLocalTime) {
  const auto noon = exporter::NoonOfDay("20210301");
  ASSERT_TRUE(noon);
  std::tm local{};
  ASSERT_NE(::localtime_r(&*noon, &local), nullptr);
  EXPECT_EQ(local.tm_year, 121);
  EXPECT_EQ(local.tm_mon, 2);
  EXPECT_EQ(local.tm_mday, 1);
  EXPECT_EQ(local.tm_hour, 12);
  EXPECT_EQ(local.tm_min, 0);
  for (const char* bad : {"", "2021030", "2021-3-1", "20210230", "20211301", "20210100"}) {
    EXPECT_FALSE(exporter::NoonOfDay(bad)) << bad;
  }
}

// A full disk, a read-only or forbidden folder and a damaged state each get
// their own diagnosis, from errno and from SQLite alike.
TEST(ExportFolder, StorageTroublesAreToldApart) {
  using exporter::FolderTrouble;
  struct ErrnoCase {
    int error;
    FolderTrouble trouble;
  };
  for (const ErrnoCase c :
       {ErrnoCase{ENOSPC, FolderTrouble::DiskFull}, ErrnoCase{EDQUOT, FolderTrouble::DiskFull},
        ErrnoCase{EROFS, FolderTrouble::ReadOnly}, ErrnoCase{EACCES, FolderTrouble::NotPermitted},
        ErrnoCase{EPERM, FolderTrouble::NotPermitted}, ErrnoCase{EIO, FolderTrouble::Other},
        ErrnoCase{0, FolderTrouble::Other}}) {
    EXPECT_EQ(exporter::TroubleOfErrno(c.error), c.trouble) << c.error;
  }
  struct SqliteCase {
    int code;
    int error;
    FolderTrouble trouble;
  };
  for (const SqliteCase c : {
           SqliteCase{SQLITE_FULL, 0, FolderTrouble::DiskFull},
           SqliteCase{SQLITE_IOERR_WRITE, ENOSPC, FolderTrouble::DiskFull},
           SqliteCase{SQLITE_IOERR_SHMSIZE, ENOSPC, FolderTrouble::DiskFull},
           SqliteCase{SQLITE_CANTOPEN, EROFS, FolderTrouble::ReadOnly},
           SqliteCase{SQLITE_READONLY, EROFS, FolderTrouble::ReadOnly},
           SqliteCase{SQLITE_CANTOPEN, EACCES, FolderTrouble::NotPermitted},
           SqliteCase{SQLITE_READONLY_DIRECTORY, EACCES, FolderTrouble::NotPermitted},
           SqliteCase{SQLITE_NOTADB, 0, FolderTrouble::Damaged},
           SqliteCase{SQLITE_CORRUPT, 0, FolderTrouble::Damaged},
           SqliteCase{SQLITE_CORRUPT_INDEX, 0, FolderTrouble::Damaged},
           SqliteCase{SQLITE_IOERR_READ, EIO, FolderTrouble::Other},
           SqliteCase{SQLITE_READONLY, 0, FolderTrouble::Other},  // the folder is asked then
           SqliteCase{SQLITE_BUSY, 0, FolderTrouble::Other},
       }) {
    EXPECT_EQ(exporter::TroubleOfSqlite(c.code, c.error), c.trouble) << c.code << " " << c.error;
  }
  std::set<std::string> texts;
  for (const FolderTrouble t : {FolderTrouble::DiskFull, FolderTrouble::ReadOnly, FolderTrouble::NotPermitted,
                                FolderTrouble::Damaged}) {
    texts.insert(exporter::FolderTroubleText(t, "detail"));
  }
  EXPECT_EQ(texts.size(), 4U);
  EXPECT_EQ(exporter::FolderTroubleText(FolderTrouble::Other, "detail"), "detail");
  EXPECT_NE(exporter::FolderTroubleText(FolderTrouble::DiskFull, {}).find("full"), std::string::npos);
  EXPECT_NE(exporter::FolderTroubleText(FolderTrouble::Damaged, {}).find("the pictures stay"),
            std::string::npos);
}

}  // namespace
}  // namespace lumbrin::test
