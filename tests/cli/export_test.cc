// lumbrin-export end to end: the real executable against the fake service
// on loopback, checking the files it leaves byte for byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "cli/cli_harness.h"
#include "cli/export_fixture.h"
#include "cli/run.h"
#include "export/export_folder.h"
#include "export/export_state.h"
#include "export/exporter.h"
#include "export/name_plan.h"
#include "export/run_record.h"
#include "fake_gallery.h"
#include "gallery/part_file.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace lumbrin::test {
namespace {

TEST_F(ExportTest, FullExportIsCompleteSafeAndARerunFetchesNothing) {
  FakeGalleryOptions options;
  options.seed = 7;
  options.picturesOfDay = {95, 4, 0, 7};  // one day needs four pages; one is empty
  options.unsafeNames = true;             // "../x.jpg", "a/b.jpg", "", control characters, duplicates
  startFake(options);

  const CliRun first = run({"--json"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // One substring match checks four counts in their fixed JSON order; 95+4+0+7 gives the 106.
  EXPECT_NE(first.out.find("\"listed\":106,\"saved\":106,\"alreadyThere\":0,\"failed\":0"), std::string::npos)
      << first.out;
  expectComplete();
  // Nothing was written beside the export folder (no "../x.jpg" escaped).
  std::set<std::string> top;
  // Compared as a set, so any entry written next to cookie.txt, out and run shows up by name.
  for (const auto& entry : fs::directory_iterator(tmp_.path())) top.insert(entry.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"cookie.txt", "out", "run"}));
  std::set<std::string> pages;
  // Collects the distinct pageNum parts of the requests for the first day, the one with 95
  // pictures. Each key runs from pageNum= to the end of the query.
  for (const auto& r : fake_->requests()) {
    if (r.kind == RequestKind::Galleries && r.query.find("startDate=20210301") != std::string::npos) {
      pages.insert(r.query.substr(r.query.find("pageNum=")));
    }
  }
  EXPECT_EQ(pages.size(), 4U) << "a day of 95 pictures takes pages 0 to 3";

  // Requests are cleared so the second run's counts start at zero. That run must find all 106
  // pictures on disk and ask for no storage link and no file.
  fake_->clearRequests();
  const CliRun second = run({"--json"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_NE(second.out.find("\"saved\":0,\"alreadyThere\":106"), std::string::npos) << second.out;
  EXPECT_EQ(requestsOf(RequestKind::Storage), 0U);
  EXPECT_EQ(requestsOf(RequestKind::File), 0U);
  expectComplete();
}

// A cookie file others may read is said, with what mends it; the run goes
// on, and a private one is not mentioned.
TEST_F(ExportTest, ACookieFileOthersCanReadIsNamedWithTheChmodThatMendsIt) {
  FakeGalleryOptions options;
  options.picturesOfDay = {2};
  startFake(options);
  const CliRun private_ = run({"--quiet"});
  ASSERT_EQ(private_.exitCode, 0) << private_.err;
  EXPECT_EQ(private_.err.find("chmod"), std::string::npos) << private_.err;

  // Adding group and others read turns the 0600 mode from startFake into 0644. That must produce
  // the warning, yet the run still exits 0.
  fs::permissions(cookieFile(), fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  const CliRun readable = run({"--quiet"});
  ASSERT_EQ(readable.exitCode, 0) << readable.err;
  EXPECT_NE(
      readable.err.find("can be read by other users of this machine; make it yours alone with: chmod 600 '" +
                        cookieFile().string() + "'"),
      std::string::npos)
      << readable.err;
  EXPECT_EQ(readable.err.find(fake_->validCookie()), std::string::npos) << "the cookie was shown";
  expectComplete();
}

TEST_F(ExportTest, DayLayoutFilesEachPictureUnderItsDay) {
  FakeGalleryOptions options;
  options.picturesOfDay = {3, 2};
  startFake(options);
  // Three jobs save concurrently while the day layout puts each picture under DayFolder of its
  // day.
  const CliRun result = run({"--layout", "day", "--jobs", "3"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  expectComplete();
  const auto paths = recordedPaths();
  for (const auto& picture : fake_->pictures()) {
    // rfind from position 0 is a prefix test: the recorded path must start with the day folder and
    // a slash.
    EXPECT_EQ(paths.at(picture.id).rfind(exporter::DayFolder(picture.day) + "/", 0), 0U)
        << paths.at(picture.id);
  }
}

// Each saved file carries its day (noon, local time) as its modification
// time, set before the rename; a re-run mends a file whose time was changed.
TEST_F(ExportTest, SavedFilesTakeTheirDaysNoonAndARerunMendsOneThatLostIt) {
  FakeGalleryOptions options;
  options.picturesOfDay = {3, 0, 2};
  startFake(options);
  const CliRun first = run({"--layout", "day"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const auto paths = recordedPaths();
  // Uses lstat, so a link itself is examined and not its target. A failed stat reports a non-fatal
  // failure and returns the zeroed time.
  const auto mtimeOf = [&](const std::string& relative) {
    struct stat info {};
    EXPECT_EQ(::lstat((out() / relative).c_str(), &info), 0) << relative;
    return info.st_mtime;
  };
  for (const auto& picture : fake_->pictures()) {
    // NoonOfDay yields an optional; a day it cannot convert stops the test here.
    const auto noon = exporter::NoonOfDay(picture.day);
    ASSERT_TRUE(noon);
    EXPECT_EQ(mtimeOf(paths.at(picture.id)), *noon) << paths.at(picture.id);
  }

  // Touched since: the next run gives it its day's time again, without a download.
  const std::string touched = paths.at(fake_->pictures()[1].id);
  // Both entries are UTIME_NOW, so access and modification time become the current time, as a user
  // touching the file would make them.
  const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (out() / touched).c_str(), now, 0), 0);
  fake_->clearRequests();
  const CliRun second = run({"--layout", "day"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  // No File request: the time is restored without downloading the picture again.
  EXPECT_EQ(requestsOf(RequestKind::File), 0U);
  EXPECT_EQ(mtimeOf(touched), *exporter::NoonOfDay(fake_->pictures()[1].day));

  // With --no-mtime a fresh download keeps the time it was written.
  fs::remove_all(out());
  const auto before = std::time(nullptr);
  const CliRun plain = run({"--no-mtime"});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  // Allows 5 seconds of slack below the run's start. A file stamped with its day's noon would be
  // older than that, because the fake's days lie in the past.
  for (const auto& [id, relative] : recordedPaths()) EXPECT_GE(mtimeOf(relative), before - 5) << relative;
}

// --since and --until: the days outside are never asked for, their pictures
// never saved.
TEST_F(ExportTest, APeriodListsAndSavesOnlyItsDays) {
  FakeGalleryOptions options;
  options.picturesOfDay = {2, 3, 1, 2, 2};  // 2021-03-01 to 2021-03-05
  startFake(options);
  // Both option spellings are used: the value as the next argument, and the value after "=".
  const CliRun result = run({"--since", "2021-03-02", "--until=2021-03-04", "--json"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::set<std::string> asked;
  for (const auto& r : fake_->requests()) {
    if (r.kind != RequestKind::Galleries) continue;
    // The 8 characters after "startDate=" (10 characters) are the day key in compact form.
    const auto at = r.query.find("startDate=");
    ASSERT_NE(at, std::string::npos) << r.query;
    asked.insert(r.query.substr(at + 10, 8));
  }
  EXPECT_EQ(asked, (std::set<std::string>{"20210302", "20210303", "20210304"}));
  const auto paths = recordedPaths();
  std::size_t inside = 0;
  for (const auto& picture : fake_->pictures()) {
    // Day keys are compared as strings; fixed-width compact keys sort like the days they name.
    const bool wanted = picture.day >= "20210302" && picture.day <= "20210304";
    inside += wanted ? 1 : 0;
    EXPECT_EQ(paths.count(picture.id), wanted ? 1U : 0U) << picture.day;
  }
  EXPECT_EQ(paths.size(), inside);
  // 3+1+2 = 6 pictures lie in the middle three days.
  EXPECT_EQ(inside, 6U);

  // An open end: everything from the day on.
  fake_->clearRequests();
  // Only the last day is left, with 2 pictures: one listing request and one output line per
  // picture.
  const CliRun later = run({"--since", "2021-03-05", "--list-only"});
  ASSERT_EQ(later.exitCode, 0) << later.err;
  EXPECT_EQ(CountOf(later.out, "\n"), 2U) << later.out;
  EXPECT_EQ(requestsOf(RequestKind::Galleries), 1U);
}

TEST_F(ExportTest, FailedPicturesAreNamedAndAHealedRerunFetchesOnlyThem) {
  FakeGalleryOptions options;
  options.picturesOfDay = {6, 6};
  startFake(options);
  const auto& pictures = fake_->pictures();
  // Indexes 1 and 4 fall in the first day of six and index 8 in the second. Each gets one fault on
  // a different request kind: a cut file body, a storage answer with no URL, and a 503 on the
  // wrapped request.
  const std::string cut = pictures[1].id, noLink = pictures[4].id, badLink = pictures[8].id;
  Fault truncated;
  truncated.truncate = true;
  truncated.onlyId = cut;
  fake_->setFault(RequestKind::File, truncated);
  Fault withoutUrl;
  withoutUrl.noUrl = true;
  withoutUrl.onlyId = noLink;
  fake_->setFault(RequestKind::Storage, withoutUrl);
  Fault serverError;
  serverError.status = 503;
  serverError.onlyId = badLink;
  fake_->setFault(RequestKind::Wrapped, serverError);
  Fault onceDown;  // the listing gets over one failing page
  onceDown.status = 500;
  // remaining = 1 limits the listing fault to a single request, so with two retries the listing
  // recovers and all 12 pictures are listed.
  onceDown.remaining = 1;
  fake_->setFault(RequestKind::Galleries, onceDown);

  const CliRun failed = run({"--retries", "2", "--json"});
  EXPECT_EQ(failed.exitCode, 1) << failed.err;
  // 12 listed, 12 - 3 = 9 saved, 3 failed. Exit code 1 marks a run with failed pictures.
  EXPECT_NE(failed.out.find("\"listed\":12,\"saved\":9,\"alreadyThere\":0,\"failed\":3"), std::string::npos)
      << failed.out;
  const std::string failures = ReadFileText(out() / "lumbrin-export-failures.txt");
  // Each failed id appears once in the JSON and once as a tab-terminated entry in the failures
  // file, so retries never duplicate it.
  for (const std::string& id : {cut, noLink, badLink}) {
    EXPECT_EQ(CountOf(failed.out, "\"id\":\"" + id + "\""), 1U) << id;
    EXPECT_EQ(CountOf(failures, id + "\t"), 1U) << failures;
  }
  std::size_t storageOfNoLink = 0;
  for (const auto& r : fake_->requests()) {
    // The trailing "&" ends the id, so a longer id that shares the prefix does not count. The bool
    // adds 0 or 1.
    storageOfNoLink +=
        r.kind == RequestKind::Storage && r.query.find("id=" + noLink + "&") != std::string::npos;
  }
  EXPECT_EQ(storageOfNoLink, 1U) << "a picture without a link is not retried";
  const auto saved = recordedPaths();
  EXPECT_EQ(saved.size(), 9U);
  // Own files are skipped. Every other file must be non-empty and final, so no cut download is
  // left under a picture's name.
  for (const auto& [relative, size] : FilesUnder(out())) {
    if (IsOwnFile(relative)) continue;
    EXPECT_GT(size, 0) << relative;
    EXPECT_FALSE(IsPartFileName(fs::path(relative).filename().string())) << relative;
  }

  fake_->clearFaults();
  fake_->clearRequests();
  const CliRun healed = run();
  ASSERT_EQ(healed.exitCode, 0) << healed.err;
  // Only the three failed pictures are downloaded again, and the failures file is removed once
  // nothing fails.
  EXPECT_EQ(requestsOf(RequestKind::File), 3U);
  EXPECT_FALSE(fs::exists(out() / "lumbrin-export-failures.txt"));
  const auto all = recordedPaths();
  // Paths chosen by the first run are unchanged by the second.
  for (const auto& [id, path] : saved) EXPECT_EQ(all.at(id), path) << "names are kept across runs";
  expectComplete();
}

// Waits until `count` picture files lie in the folder, or 20 s.
bool WaitForFiles(const fs::path& folder, std::size_t count) {
  // Counts only finished picture files, leaving out the exporter's own files and part files, and
  // polls through WaitUntil until the count is reached. Returns false on timeout, which callers
  // turn into a fatal assertion.
  return test::WaitUntil(
      [&] {
        std::size_t files = 0;
        for (const auto& [relative, size] : FilesUnder(folder)) {
          files += !IsOwnFile(relative) && !IsPartFileName(fs::path(relative).filename().string());
        }
        return files >= count;
      },
      std::chrono::seconds(20));
}

TEST_F(ExportTest, KilledMidRunLeavesOnlyWholeFilesAndTheNextRunCompletes) {
  FakeGalleryOptions options;
  options.picturesOfDay = {12, 12};
  // Pictures of 1 to 2 MiB and a 40 ms latency make the run slow enough to be killed part-way.
  options.minSize = 1 << 20;
  options.maxSize = 2 << 20;
  options.latencyMs = 40;
  startFake(options);
  {
    // The exporter runs as a separate process so SIGKILL hits it and not the test. The block ends
    // the CliProcess before the checks begin.
    CliProcess export_(work(), args({"--jobs", "3", "--quiet"}));
    ASSERT_TRUE(WaitForFiles(out(), 3));
    export_.signal(SIGKILL);
    // Death by SIGKILL is reported as 128 + 9 = 137.
    EXPECT_EQ(export_.wait().exitCode, 128 + SIGKILL);
  }
  // Whatever lies under a final name is the whole picture.
  const CliRun listed = run({"--list-only", "--json"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  std::size_t checked = 0;
  for (const auto& picture : fake_->pictures()) {
    const auto key = "\"id\":\"" + picture.id + "\",\"fileName\":\"";
    const auto pos = listed.out.find(key);
    ASSERT_NE(pos, std::string::npos);
    // Takes the fileName value from the end of the key up to the next double quote.
    const std::string path =
        listed.out.substr(pos + key.size(), listed.out.find('"', pos + key.size()) - pos - key.size());
    if (!fs::exists(out() / path)) continue;
    const ByteBuffer expected = fake_->contentOf(picture.id);
    const std::string content = ReadFileText(out() / path);
    EXPECT_TRUE(content.size() == expected.size() &&
                std::equal(content.begin(), content.end(), expected.begin(),
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
        << path << " is not the whole picture";
    ++checked;
  }
  // At least the three files waited for must be whole, and fewer than all 24 pictures may be on
  // disk, which shows the kill came part-way through.
  EXPECT_GE(checked, 3U);
  EXPECT_LT(checked, fake_->pictures().size()) << "the kill came too late to test anything";

  // Latency back to zero so the rerun finishes quickly.
  fake_->setLatencyMs(0);
  const CliRun rerun = run({"--quiet"});
  ASSERT_EQ(rerun.exitCode, 0) << rerun.err;
  expectComplete();
}

// A run records its files a batch at a time, after their renames are
// durable: a kill may leave whole files without records. The next run
// adopts them when they are what the day page states and fetches the rest;
// after a run that ended, a file without a record is not taken on trust.
TEST_F(ExportTest, FilesAKilledRunSavedButDidNotRecordAreAdoptedWhenWhole) {
  FakeGalleryOptions options;
  options.picturesOfDay = {4, 4};
  startFake(options);
  struct Case {
    bool killed;
    bool changedByte;
    std::size_t fetched;
  };
  // Killed with the files intact: all 8 are adopted and none is fetched. Killed with one byte
  // changed: only that picture is fetched. After a run that ended normally, no unrecorded file is
  // trusted and all 8 are fetched again.
  for (const Case& c : {Case{true, false, 0}, Case{true, true, 1}, Case{false, false, 8}}) {
    SCOPED_TRACE(std::string(c.killed ? "killed" : "ended") + (c.changedByte ? ", one byte changed" : ""));
    fs::remove_all(out());
    ASSERT_EQ(run({"--quiet"}).exitCode, 0);
    // The first path in id order is the file that the changed-byte case alters.
    const std::string first = recordedPaths().begin()->second;
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((out() / exporter::kStateFileName).c_str(), &db), SQLITE_OK);
      // Deleting every record leaves whole files on disk with no records, as a kill between rename
      // and record would.
      EXPECT_EQ(sqlite3_exec(db, "DELETE FROM pictures", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
      std::string error;
      auto state = exporter::ExportState::Open(out(), &error);
      ASSERT_TRUE(state) << error;
      // Recording a run start with no end afterwards is what distinguishes the killed cases from
      // the ended case.
      if (c.killed) exporter::RecordRunStart(*state, std::time(nullptr), 0);
    }
    if (c.changedByte) {
      std::string content = ReadFileText(out() / first);
      // Flipping the low bit of the middle byte keeps the size, so only a content check can
      // notice.
      content[content.size() / 2] = static_cast<char>(content[content.size() / 2] ^ 1);
      WriteFileText(out() / first, content);
    }
    const std::size_t before = requestsOf(RequestKind::File);
    const CliRun rerun = run({"--quiet"});
    EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
    // Counted as a difference, since requests are not cleared between cases.
    EXPECT_EQ(requestsOf(RequestKind::File) - before, c.fetched);
    expectComplete();
  }
}

// Ctrl-C, a kill, Ctrl-\\ and a closed terminal all stop the same clean
// way; only the exit code tells which it was.
TEST_F(ExportTest, EveryStopSignalEndsInFlightWorkAndWritesTheSummary) {
  // The expected code is 128 plus the signal number (SIGINT 130, SIGQUIT 131, SIGHUP 129), except
  // SIGTERM, which must report 130 as SIGINT does.
  for (const auto& [signal, exitCode] :
       {std::pair{SIGINT, 130}, {SIGTERM, 130}, {SIGQUIT, 131}, {SIGHUP, 129}}) {
    SCOPED_TRACE(signal);
    fs::remove_all(out());
    FakeGalleryOptions options;
    options.picturesOfDay = {15, 15};
    options.latencyMs = 60;
    // Each case calls startFake again, which replaces the fake and rewrites the cookie file.
    startFake(options);
    CliProcess export_(work(), args({"--jobs", "2", "--json"}));
    ASSERT_TRUE(WaitForFiles(out(), 2));
    export_.signal(signal);
    // Waits up to 30000 ms for in-flight work to end.
    const CliRun stopped = export_.wait(30000);
    EXPECT_EQ(stopped.exitCode, exitCode) << stopped.err;
    EXPECT_NE(stopped.out.find("\"interrupted\":true"), std::string::npos) << stopped.out;
    // The first "failed": in the output must be the one followed by 0; a nonzero count there would
    // make the two positions differ.
    EXPECT_EQ(stopped.out.find("\"failed\":0"), stopped.out.find("\"failed\":")) << "a stop is no failure";
    for (const auto& [relative, size] : FilesUnder(out())) {
      EXPECT_FALSE(IsPartFileName(fs::path(relative).filename().string())) << relative;
    }
    // Fewer than all 30 recorded shows the stop came before the end.
    EXPECT_LT(recordedPaths().size(), 30U);

    fake_->setLatencyMs(0);
    const CliRun rerun = run();
    ASSERT_EQ(rerun.exitCode, 0) << rerun.err;
    expectComplete();
  }
}

TEST_F(ExportTest, PagesRightHoweverTheServiceCountsPagesAndNeverHidesAShortDay) {
  FakeGalleryOptions options;
  options.picturesOfDay = {95, 2};
  options.maxSize = 2000;
  startFake(options);
  // dayKeys()[0] is the day with 95 pictures.
  const std::string bigDay = fake_->dayKeys()[0];
  const auto pageRequestsOfBigDay = [&] {
    std::size_t n = 0;
    for (const auto& r : fake_->requests()) {
      n += r.kind == RequestKind::Galleries && r.query.find("startDate=" + bigDay) != std::string::npos ? 1
                                                                                                        : 0;
    }
    return n;
  };

  for (const auto& [paging, requests] :
       {std::pair{FakeGallery::Paging::FromZero, 4U}, std::pair{FakeGallery::Paging::FromOne, 5U}}) {
    SCOPED_TRACE(static_cast<int>(paging));
    fs::remove_all(out());
    fake_->clearRequests();
    fake_->setPaging(paging);
    const CliRun result = run({"--jobs", "4"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(pageRequestsOfBigDay(), requests);
    // 95 + 2 = 97 files, whatever the paging.
    EXPECT_EQ(requestsOf(RequestKind::File), 97U);
    expectComplete();
  }

  // A service that ignores pageNum: three requests, the 30 pictures it gave
  // are saved, and the day is reported as possibly incomplete.
  fs::remove_all(out());
  fake_->clearRequests();
  fake_->setPaging(FakeGallery::Paging::Ignored);
  const CliRun result = run({"--jobs", "4"});
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_EQ(pageRequestsOfBigDay(), 3U);
  // 32 = the 30 pictures the big day gave plus the 2 of the small day. Exit 1 because the big day
  // is reported as possibly incomplete.
  EXPECT_EQ(recordedPaths().size(), 32U);
  EXPECT_NE(result.out.find("day " + bigDay), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("may be incomplete"), std::string::npos) << result.out;
  EXPECT_NE(ReadFileText(out() / "lumbrin-export-failures.txt").find("may be incomplete"), std::string::npos);
}

TEST_F(ExportTest, TheProcessHoldingTheCookieMakesNoCoreDump) {
  FakeGalleryOptions options;
  options.picturesOfDay = {1};
  startFake(options);
  fake_->setLatencyMs(3000);  // holds the child at its first request
  CliProcess child(work(), args());
  // The first request shows the child is running, so its limits are in place before /proc is read.
  ASSERT_TRUE(WaitUntil([&] { return !fake_->requests().empty(); }));
  // Linux lists one limit per line in /proc/<pid>/limits, with the soft and hard values after the
  // name.
  const std::string limits = ReadFileText("/proc/" + std::to_string(child.pid()) + "/limits");
  std::string coreLine;
  // Splits the text into lines; a last line without a newline is still examined.
  for (std::size_t at = 0; at < limits.size();) {
    const auto end = limits.find('\n', at);
    const std::string line = limits.substr(at, end - at);
    if (line.rfind("Max core file size", 0) == 0) coreLine = line;
    at = end == std::string::npos ? limits.size() : end + 1;
  }
  // The text after the limit's name begins with the soft value and then the hard one; both must be
  // 0.
  std::istringstream fields(coreLine.substr(std::string("Max core file size").size()));
  std::string soft;
  std::string hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "0") << coreLine;
  EXPECT_EQ(hard, "0") << coreLine;
  // Kills the child, which is still held by the 3 s latency, so the test does not wait for it.
  child.signal(SIGKILL);
}

TEST_F(ExportTest, UnreadableCookieFileOrCaFileIsNamedNeverEchoed) {
  startFake({});
  const std::string pasted = "uid=4242; session=s3cret";
  std::vector<std::string> all = args();
  // The pasted text is treated as a file name that does not exist. The error must say so without
  // showing the text.
  all[1] = pasted;  // a cookie pasted where the file's name belongs
  CliRun result = RunInProcess(all);
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_NE(result.err.find("the cookie file cannot be read (no such file)"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("s3cret"), std::string::npos) << result.err;

  result = RunInProcess(args({"--ca-file", (tmp_.path() / "missing.pem").string()}));
  // A missing CA file is a usage error, exit 2, unlike the unreadable cookie file above, which
  // exits 3.
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.err.find("--ca-file"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("no such file"), std::string::npos) << result.err;
  // Neither failure reached the service.
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(ExportTest, ASessionExpiringMidRunStopsWithThreeAndAFreshRunFetchesExactlyTheRest) {
  FakeGalleryOptions options;
  options.picturesOfDay = {20, 20, 20};
  options.maxSize = 3000;
  startFake(options);

  // Expiry among the downloads: pictures in flight end without a file, the
  // rest are not attempted, nothing counts as failed.
  fake_->expireSessionAfter(RequestKind::Storage, 21);
  const CliRun expired = run({"--jobs", "4"});
  EXPECT_EQ(expired.exitCode, 3) << expired.err;
  EXPECT_NE(expired.err.find("the session expired after"), std::string::npos) << expired.err;
  EXPECT_NE(expired.out.find(" 0 failed"), std::string::npos) << expired.out;
  EXPECT_NE(expired.out.find("sign in again"), std::string::npos) << expired.out;
  EXPECT_LE(requestsOf(RequestKind::Timeline), 3U) << "the session is checked, not hammered";
  const std::size_t saved = recordedPaths().size();
  // Each File request that completed gave a recorded file, so the two counts match.
  EXPECT_EQ(saved, requestsOf(RequestKind::File)) << "a picture that came whole is kept";
  // The bounds leave room for the pictures that were in flight when the session expired.
  EXPECT_GE(saved, 15U);
  EXPECT_LT(saved, 60U);
  for (const auto& [relative, size] : FilesUnder(out())) {
    EXPECT_FALSE(IsPartFileName(fs::path(relative).filename().string())) << relative;
  }
  EXPECT_FALSE(fs::exists(out() / "lumbrin-export-failures.txt"));

  fake_->restoreSession();
  fake_->clearRequests();
  const CliRun rest = run({"--jobs", "4"});
  ASSERT_EQ(rest.exitCode, 0) << rest.err;
  // The fresh run fetches exactly the 60 minus those already saved.
  EXPECT_EQ(requestsOf(RequestKind::File), 60U - saved) << "exactly the rest";
  expectComplete();

  // Expiry during the listing: no day counts as unlistable, no retries.
  fs::remove_all(out());
  fake_->clearRequests();
  // Expiry after 2 listing requests; with a single job the listing runs one request at a time.
  fake_->expireSessionAfter(RequestKind::Galleries, 2);
  const auto started = std::chrono::steady_clock::now();
  const CliRun listing = run({"--jobs", "1"});
  EXPECT_EQ(listing.exitCode, 3) << listing.err;
  EXPECT_EQ(listing.out.find("could not be listed"), std::string::npos) << listing.out;
  EXPECT_LE(requestsOf(RequestKind::Galleries), 3U);
  // Under 10 seconds, so no retry delays are spent on an expired session.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  fake_->restoreSession();
  ASSERT_EQ(run().exitCode, 0);
  expectComplete();
}

TEST_F(ExportTest, AServiceThatStopsAnsweringEndsTheRunWithFiveAndAShortSummary) {
  FakeGalleryOptions options;
  options.picturesOfDay = {150};
  options.maxSize = 3000;
  startFake(options);
  fake_->setLatencyMs(5);
  CliRun result;
  // The outage is waited for one second only.
  std::thread exporter([&] { result = RunInProcess(args({"--jobs", "4", "--outage-limit", "1"})); });
  // Stops the fake once 10 downloads have been asked for, leaving most of the 150 pending.
  ASSERT_TRUE(WaitUntil([&] { return requestsOf(RequestKind::File) >= 10; }));
  fake_->stop();
  exporter.join();
  // Exit 5 for a service that cannot be reached. stderr holds one line and stdout a summary of at
  // most 14 lines.
  EXPECT_EQ(result.exitCode, 5) << result.err;
  EXPECT_NE(result.err.find("cannot be reached (connection failed)"), std::string::npos) << result.err;
  EXPECT_NE(result.out.find("not attempted"), std::string::npos) << result.out;
  EXPECT_LE(CountOf(result.out, "\n"), 14U) << result.out;
  EXPECT_EQ(CountOf(result.err, "\n"), 1U) << result.err;
}

// The service goes away for a few seconds (every connection refused) and
// comes back on the same port: the run waits, goes on where it was, and
// completes; no picture spends its retries meanwhile.
TEST_F(ExportTest, AServiceThatGoesAwayForSecondsIsWaitedOutAndTheRunCompletes) {
  FakeGalleryOptions options;
  options.picturesOfDay = {150};
  options.maxSize = 3000;
  startFake(options);
  fake_->setLatencyMs(5);
  CliRun result;
  // With --retries 1, a picture that spent its retries during the outage would fail the run, so a
  // clean exit shows none did.
  std::thread exporter([&] { result = RunInProcess(args({"--jobs", "4", "--retries", "1"})); });
  ASSERT_TRUE(WaitUntil([&] { return requestsOf(RequestKind::File) >= 10; }));
  // Keeps the port so the restarted fake listens where the exporter already connects; start fails
  // if the port was taken meanwhile.
  options.port = fake_->port();
  fake_->stop();
  // An outage of real seconds: what is under test is a run over real time.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // A new FakeGallery with the same options and port. Its request log starts empty, so the File
  // count afterwards covers only downloads made after the outage.
  fake_ = std::make_unique<FakeGallery>(options);
  ASSERT_TRUE(fake_->start()) << "port " << options.port << " taken meanwhile";
  exporter.join();
  EXPECT_EQ(result.exitCode, 0) << result.err << result.out;
  expectComplete();
  EXPECT_GT(requestsOf(RequestKind::File), 0U) << "the run went on against the service that came back";
}

TEST_F(ExportTest, OnlyFilesThatMatchWhatTheServiceStatesAreSavedAndBadCopiesAreFetchedAgain) {
  FakeGalleryOptions options;
  options.picturesOfDay = {6};
  options.maxSize = 5000;
  startFake(options);
  const auto& pictures = fake_->pictures();

  // A cut answer that announces the cut length, and one byte changed: each
  // fails its attempt and is fetched again; when it never comes right, the
  // picture fails and nothing lies under its name.
  struct Case {
    bool cutAnnounced;
    bool forever;
    const char* reason;
  };
  // Four cases: a cut announced by its length, or one changed byte. Each happens either on one
  // attempt (remaining 1, which recovers) or on every attempt (remaining -1, which fails with the
  // given reason).
  for (const Case& c : {Case{true, false, ""}, Case{true, true, "not the size the service states"},
                        Case{false, false, ""}, Case{false, true, "SHA-1 differs"}}) {
    SCOPED_TRACE(std::string(c.cutAnnounced ? "cut" : "changed byte") + (c.forever ? ", every attempt" : ""));
    fs::remove_all(out());
    fake_->clearFaults();
    Fault fault;
    fault.cutAnnounced = c.cutAnnounced;
    // malformed is the changed-byte fault, set whenever the cut is not.
    fault.malformed = !c.cutAnnounced;
    fault.onlyId = pictures[1].id;
    fault.remaining = c.forever ? -1 : 1;
    fake_->setFault(RequestKind::File, fault);
    const CliRun result = run({"--jobs", "1"});
    if (!c.forever) {
      EXPECT_EQ(result.exitCode, 0) << result.err;
      expectComplete();
      continue;
    }
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find(c.reason), std::string::npos) << result.out;
    EXPECT_EQ(recordedPaths().count(pictures[1].id), 0U);
    // No file lies under the picture's own name, so a bad copy is never left behind.
    for (const auto& [relative, size] : FilesUnder(out())) EXPECT_NE(relative, pictures[1].fileName);
    // The other 5 of the 6 pictures are saved.
    EXPECT_EQ(recordedPaths().size(), 5U);
  }

  // The state records each file's SHA-256; a file changed on disk (another
  // size) and a record that disagrees with the stated digest are fetched
  // again, and only those.
  fake_->clearFaults();
  fs::remove_all(out());
  ASSERT_EQ(run().exitCode, 0);
  std::string error;
  auto state = exporter::ExportState::Open(out(), &error);
  ASSERT_TRUE(state) << error;
  std::map<std::string, exporter::SavedPicture> saved;
  for (auto& record : state->all()) saved[record.id] = record;
  // 64 hex characters make a SHA-256 digest.
  EXPECT_EQ(saved.at(pictures[0].id).sha256.size(), 64U);
  exporter::SavedPicture stale = saved.at(pictures[3].id);
  // A SHA-1 of 40 zeros makes the record disagree with the digest the service states.
  stale.sha1 = std::string(40, '0');
  ASSERT_TRUE(state->record(stale));
  // Releases the state handle before the exporter runs.
  state.reset();
  // Writing five bytes over picture 4's file changes its size.
  WriteFileText(out() / saved.at(pictures[4].id).path, "short");
  fake_->clearRequests();
  ASSERT_EQ(run().exitCode, 0);
  std::set<std::string> refetched;
  for (const auto& r : fake_->requests()) {
    if (r.kind == RequestKind::Storage)
      refetched.insert(r.query.substr(r.query.find("id=") + 3, pictures[0].id.size()));
  }
  EXPECT_EQ(refetched, (std::set<std::string>{pictures[3].id, pictures[4].id}));
  expectComplete();
}

TEST_F(ExportTest, AThrottlingServiceGetsEverythingSavedInOneDefaultRun) {
  FakeGalleryOptions options;
  options.picturesOfDay = {20, 20};
  options.maxSize = 3000;
  startFake(options);
  for (const bool retryAfter : {true, false}) {
    // Runs with and without a Retry-After header in the throttled answers.
    SCOPED_TRACE(retryAfter ? "with Retry-After" : "without Retry-After");
    fs::remove_all(out());
    fake_->clearRequests();
    fake_->setThrottle(60, retryAfter);
    const std::uint64_t throttledBefore = fake_->throttledAnswers();
    // Longer retry delays, a 100 ms base and a 1 s cap, so backoff can outlast the throttling in
    // one default run.
    const CliRun result = run({"--retry-base-ms", "100", "--retry-cap-ms", "1000"});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_GT(fake_->throttledAnswers(), throttledBefore) << "the service did throttle";
    expectComplete();
  }

  // A client capped below the service's limit is never throttled.
  fs::remove_all(out());
  fake_->setThrottle(40, true);
  const std::uint64_t throttledBefore = fake_->throttledAnswers();
  // --max-rate 30 keeps the client below the limit set just above, so no answer may be throttled.
  const CliRun gentle = run({"--max-rate", "30"});
  EXPECT_EQ(gentle.exitCode, 0) << gentle.err;
  EXPECT_EQ(fake_->throttledAnswers(), throttledBefore);
  expectComplete();
  fake_->setThrottle(0, false);
}

TEST_F(ExportTest, MissingOrRejectedCookieEndsBeforeAnythingIsWritten) {
  startFake({});
  struct Case {
    std::string cookieText;
    bool fileExists;
    bool requestExpected;
  };
  for (const Case& c :
       {Case{"session=wrong-one\n", true, true}, Case{"\r\n\n", true, false}, Case{"", false, false}}) {
    SCOPED_TRACE(c.cookieText);
    fake_->clearRequests();
    // Removes the cookie startFake wrote, so each case starts from its own file.
    fs::remove(cookieFile());
    if (c.fileExists) WriteFileText(cookieFile(), c.cookieText);
    const CliRun result = run();
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_FALSE(result.err.empty());
    // Not even the out folder may be created.
    EXPECT_FALSE(fs::exists(out())) << "nothing may be written for a refused session";
    EXPECT_EQ(!fake_->requests().empty(), c.requestExpected);
    EXPECT_EQ(result.err.find("wrong-one"), std::string::npos) << "the cookie is never printed";
  }
}

TEST_F(ExportTest, UnusableOrBusyFolderExitsWithFour) {
  FakeGalleryOptions options;
  options.picturesOfDay = {2};
  startFake(options);
  fs::create_directories(out());
  // Holds an exclusive flock on the lock file, as another export would. LOCK_NB makes the
  // assertion fail instead of blocking.
  const int fd = ::open((out() / exporter::kLockFileName).c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const CliRun busy = run();
  ::close(fd);
  EXPECT_EQ(busy.exitCode, 4) << busy.err;
  EXPECT_NE(busy.err.find("another export"), std::string::npos) << busy.err;
  EXPECT_EQ(requestsOf(RequestKind::File), 0U);

  fs::remove_all(out());
  // A regular file where the folder should be also gives exit 4.
  WriteFileText(out(), "not a folder");
  EXPECT_EQ(run().exitCode, 4);
}

// A full disk, a read-only folder and a damaged state each say what they
// are: a full disk read as a damaged state would make a user throw the state
// away.
TEST_F(ExportTest, FullDiskReadOnlyFolderAndDamagedStateEachSayWhatTheyAre) {
  FakeGalleryOptions options;
  options.picturesOfDay = {2};
  startFake(options);

  fs::create_directories(out());
  // 4096 bytes of a repeated letter are not a SQLite database, so the state must be reported as
  // damaged.
  WriteFileText(out() / exporter::kStateFileName, std::string(4096, 'j'));
  const CliRun damaged = run();
  EXPECT_EQ(damaged.exitCode, 4) << damaged.err;
  EXPECT_NE(damaged.err.find("is damaged or not an export state: move it away"), std::string::npos)
      << damaged.err;
  EXPECT_EQ(requestsOf(RequestKind::File), 0U);
  fs::remove_all(out());

  {
    SmallDisk disk(out(), "1m");
    // Skips the rest when mounting is not allowed; the damaged-state check above has already run.
    if (!disk.ok()) GTEST_SKIP() << "cannot mount a small disk here: " << disk.why();
    ASSERT_EQ(run().exitCode, 0);  // a state that is whole, on a disk that then fills up
    // Filling the disk after a good run leaves a whole state with no room for anything more.
    disk.fill();
    const CliRun full = run();
    EXPECT_EQ(full.exitCode, 4) << full.err;
    EXPECT_NE(full.err.find("is full; free some space"), std::string::npos) << full.err;
    EXPECT_EQ(full.err.find("damaged"), std::string::npos) << full.err;
  }
  {
    SmallDisk disk(out(), "256k");
    // Asserted rather than skipped: getting here means the earlier mount worked.
    ASSERT_TRUE(disk.ok()) << disk.why();
    ASSERT_TRUE(disk.makeReadOnly()) << std::strerror(errno);
    const CliRun readOnly = run();
    EXPECT_EQ(readOnly.exitCode, 4) << readOnly.err;
    EXPECT_NE(readOnly.err.find("is read-only"), std::string::npos) << readOnly.err;
  }
}

// A disk filling up during the run fails the pictures that no longer fit,
// saying why, and keeps the ones that did: pictures written as they come in
// and pictures small enough to reach the disk only when committed.
TEST_F(ExportTest, PicturesThatDoNotFitOnTheDiskSayTheDiskIsFull) {
  // 12 pictures of 150000 bytes make 1.8 MB and 40 of 40000 bytes make 1.6 MB. Both exceed the 1
  // MiB disk, so some pictures fit and some do not.
  struct Case {
    const char* name;
    int pictures;
    std::uint64_t size;
    const char* jobs;
  } cases[] = {
      {"written as they come", 12, 150000, "2"},
      {"written at commit", 40, 40000, "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGalleryOptions options;
    options.picturesOfDay = {c.pictures};
    // Equal minimum and maximum give every picture the same size, which each file is checked
    // against below.
    options.minSize = options.maxSize = c.size;
    startFake(options);
    SmallDisk disk(out(), "1m");
    if (!disk.ok()) GTEST_SKIP() << "cannot mount a small disk here: " << disk.why();
    const CliRun result = run({"--jobs", c.jobs});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.out.find("cannot write the file: the disk is full"), std::string::npos) << result.out;
    std::size_t whole = 0;
    for (const auto& [relative, size] : FilesUnder(out())) {
      EXPECT_FALSE(IsPartFileName(fs::path(relative).filename().string())) << "left behind: " << relative;
      if (!IsOwnFile(relative)) {
        EXPECT_EQ(size, c.size) << relative;
        ++whole;
      }
    }
    EXPECT_GT(whole, 0U);
    // Some pictures fit and at least one failed.
    EXPECT_LT(whole, static_cast<std::size_t>(c.pictures));
  }
}

// ---------------------------------------------------------------------------
// A misbehaving service: slow, huge or endless answers end in bounded time.

TEST_F(ExportTest, ATricklingDownloadFailsAsTooSlowAndTheOthersAreSaved) {
  FakeGalleryOptions options;
  options.picturesOfDay = {4};
  options.minSize = options.maxSize = 20000;
  startFake(options);
  Fault trickle;
  trickle.trickleMs = 200;  // 5 bytes/s: never idle long enough for --timeout
  trickle.onlyId = fake_->pictures()[1].id;
  fake_->setFault(RequestKind::File, trickle);
  const auto started = std::chrono::steady_clock::now();
  // --retries 1 limits the attempts of the trickling picture, and the 2-second window for the
  // minimum rate catches it.
  const CliRun result = run({"--min-rate-window", "2", "--retries", "1"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_NE(result.out.find("too slow"), std::string::npos) << result.out;
  EXPECT_EQ(CountOf(ReadFileText(out() / "lumbrin-export-failures.txt"), trickle.onlyId), 1U);
  // Under 15 s, while 20000 bytes at 5 bytes/s would take 4000 s.
  EXPECT_LT(took, std::chrono::seconds(15));
  // The other 3 of the 4 pictures are saved.
  EXPECT_EQ(recordedPaths().size(), 3U);
}

TEST_F(ExportTest, HugeAnswersFailAsTooLargeQuicklyWithoutRetries) {
  FakeGalleryOptions options;
  options.picturesOfDay = {3, 5};
  startFake(options);

  fake_->setDayPageRepeat(100000);  // a day page of ~11 MB, above the day page cap
  auto started = std::chrono::steady_clock::now();
  const CliRun listing = run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(listing.exitCode, 1) << listing.err;
  EXPECT_NE(listing.out.find("too large"), std::string::npos) << listing.out;
  // Two listing requests, one per day, each answered too large and not asked for again; no file is
  // fetched.
  EXPECT_EQ(requestsOf(RequestKind::Galleries), 2U) << "a too large answer is not asked for again";
  EXPECT_EQ(requestsOf(RequestKind::File), 0U);
  fake_->setDayPageRepeat(0);

  fake_->clearRequests();
  Fault huge;
  huge.hugeBytes = std::uint64_t{50} << 20;  // streamed without a length
  fake_->setFault(RequestKind::Wrapped, huge);
  started = std::chrono::steady_clock::now();
  const CliRun links = run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(links.exitCode, 1) << links.err;
  // 3 + 5 = 8 pictures, each link answer too large once: 8 messages and 8 Wrapped requests.
  EXPECT_EQ(CountOf(links.out, "the answer is too large"), 8U) << links.out;
  EXPECT_EQ(requestsOf(RequestKind::Wrapped), 8U) << "a too large answer is not asked for again";
  EXPECT_EQ(requestsOf(RequestKind::File), 0U);
}

// ---------------------------------------------------------------------------
// A hostile export folder: links planted at any level are never followed.

TEST_F(ExportTest, LinkedDayFolderFailsOnlyItsPicturesAndNothingLandsWhereItPoints) {
  FakeGalleryOptions options;
  options.explicitPictures = {{"20210301", "a", "a.jpg", "", 1000, "image/jpeg"},
                              {"20210302", "b", "b.jpg", "", 1100, "image/jpeg"},
                              {"20220105", "c", "c.jpg", "", 1200, "image/jpeg"}};
  startFake(options);
  const TempDir elsewhere;
  fs::create_directories(out() / "2022");
  // The 2021 year folder is itself a link. For 2022 the link is one level down: the month folder
  // inside a real year folder.
  fs::create_symlink(elsewhere.path(), out() / "2021");
  fs::create_symlink(elsewhere.path(), out() / "2022/01");

  const CliRun blocked = run({"--layout", "day"});
  // Exit 1: the affected pictures fail, while the run itself goes on to the summary.
  EXPECT_EQ(blocked.exitCode, 1) << blocked.err;
  EXPECT_NE(blocked.err.find("2021 is a symbolic link; it is not followed"), std::string::npos)
      << blocked.err;
  EXPECT_NE(blocked.err.find("2022/01 is a symbolic link"), std::string::npos) << blocked.err;
  // The link targets stay empty.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_EQ(requestsOf(RequestKind::File), 0U) << "refused before anything is fetched";
  const std::string failures = ReadFileText(out() / "lumbrin-export-failures.txt");
  for (const char* id : {"a\t", "b\t", "c\t"}) EXPECT_NE(failures.find(id), std::string::npos) << failures;

  // Once the links are gone, the next run saves them where they belong.
  fs::remove(out() / "2021");
  fs::remove(out() / "2022/01");
  const CliRun healed = run({"--layout", "day"});
  ASSERT_EQ(healed.exitCode, 0) << healed.err;
  expectComplete();
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(ExportTest, LinkedStateOrLockIsRefusedWithFourAndNothingOutsideIsTouched) {
  FakeGalleryOptions options;
  options.picturesOfDay = {2};
  startFake(options);
  const TempDir elsewhere;
  const fs::path empty = elsewhere.path() / "empty";
  const fs::path missing = elsewhere.path() / "missing";
  struct Case {
    std::string linkName;
    fs::path target;
    const char* says;
  };
  // Each case plants one link, at the state, its -wal or -shm companion, or the lock, pointing
  // either at an empty file or at nothing.
  const Case cases[] = {
      {exporter::kStateFileName, empty, ".lumbrin-export.sqlite is a symbolic link; it is not followed"},
      {exporter::kStateFileName, missing, ".lumbrin-export.sqlite is a symbolic link"},
      {std::string(exporter::kStateFileName) + "-wal", missing,
       ".lumbrin-export.sqlite-wal is a symbolic link"},
      {std::string(exporter::kStateFileName) + "-shm", empty,
       ".lumbrin-export.sqlite-shm is a symbolic link"},
      {exporter::kLockFileName, missing, ".lumbrin-export.lock is a symbolic link"},
  };
  for (const Case& c : cases) {
    fs::remove_all(out());
    fs::create_directories(out());
    // Rewritten in each case so the empty target is there with size 0.
    WriteFileText(empty, "");
    fs::create_symlink(c.target, out() / c.linkName);
    fake_->clearRequests();
    const CliRun result = run();
    EXPECT_EQ(result.exitCode, 4) << c.linkName << ": " << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_EQ(requestsOf(RequestKind::File), 0U) << c.linkName;
    // After each refusal, elsewhere still holds only the empty file, at size 0.
    EXPECT_EQ(FilesUnder(elsewhere.path()), (std::map<std::string, long long>{{"empty", 0}})) << c.linkName;
  }
}

TEST_F(ExportTest, AFolderUnderAPicturesNameFailsThatPictureOnly) {
  FakeGalleryOptions options;
  options.explicitPictures = {{"20210301", "a", "a.jpg", "", 1000, "image/jpeg"},
                              {"20210301", "b", "b.jpg", "", 1100, "image/jpeg"}};
  startFake(options);
  // A folder holding a user's file sits where a.jpg would be saved.
  fs::create_directories(out() / "a.jpg");
  WriteFileText(out() / "a.jpg" / "inside.txt", "mine");
  const CliRun result = run();
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_NE(result.err.find("a.jpg: a folder has its name"), std::string::npos) << result.err;
  EXPECT_EQ(ReadFileText(out() / "a.jpg" / "inside.txt"), "mine");
  EXPECT_EQ(ReadFileText(out() / "b.jpg").size(), 1100U);
  // The failures line begins with the id and the name, each followed by a tab.
  EXPECT_NE(ReadFileText(out() / "lumbrin-export-failures.txt").find("a\ta.jpg\t"), std::string::npos);
}

TEST_F(ExportTest, CaseAndNormalisationTwinsAreSavedApartAndKeepTheirNames) {
  FakeGalleryOptions options;
  // p1 and p2 differ only in case; p3 and p4 differ only in Unicode normalisation (a precomposed
  // letter against e plus a combining accent).
  options.explicitPictures = {{"20210301", "p1", "IMG.JPG", "", 1000, "image/jpeg"},
                              {"20210301", "p2", "img.jpg", "", 1100, "image/jpeg"},
                              {"20210301", "p3", "\u00e9.jpg", "", 1200, "image/jpeg"},
                              {"20210301", "p4", "e\u0301.jpg", "", 1300, "image/jpeg"}};
  startFake(options);
  // The first of each pair keeps its name, and the second gets "_" and its id before the
  // extension.
  const std::map<std::string, std::string> expected = {
      {"p1", "IMG.JPG"}, {"p2", "img_p2.jpg"}, {"p3", "\u00e9.jpg"}, {"p4", "e\u0301_p4.jpg"}};
  // Two passes: the second run must find the same names and rename nothing.
  for (int pass = 0; pass < 2; ++pass) {
    const CliRun result = run();
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(recordedPaths(), expected) << "pass " << pass;
    expectComplete();
  }
}

TEST_F(ExportTest, BadUsageExitsWithTwoAndNeverEchoesValues) {
  startFake({});
  const std::string cookie = cookieFile().string(), folder = out().string();
  // Each case lacks a required option, gives a bad value, an unknown option, a stray argument or a
  // day that does not exist.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--out", folder},
      {"--cookie-file", cookie},
      {"--cookie-file", cookie, "--out", folder, "--jobs", "0"},
      {"--cookie-file", cookie, "--out", folder, "--jobs", "ten"},
      {"--cookie-file", cookie, "--out", folder, "--retries", "-1"},
      {"--cookie-file", cookie, "--out", folder, "--layout", "diagonal"},
      {"--cookie-file", cookie, "--out", folder, "--bogus"},
      {"--cookie-file", cookie, "--out", folder, "--cookie=s3cret-value"},
      {"--cookie-file", cookie, "--out", folder, "s3cret-value"},
      {"--cookie-file", cookie, "--out"},
      {"--cookie-file", cookie, "--out", folder, "--jobs", "s3cret=1"},
      {"--cookie-file", cookie, "--out", folder, "--since", "s3cret"},
      {"--cookie-file", cookie, "--out", folder, "--until", "2021-02-30"},
  };
  for (const auto& c : cases) {
    const CliRun result = RunInProcess(c);
    EXPECT_EQ(result.exitCode, 2) << ::testing::PrintToString(c) << result.err;
    // Several cases carry a marker inside a value; no case may echo it to stderr.
    EXPECT_EQ(result.err.find("s3cret"), std::string::npos) << result.err;
  }
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(ExportTest, ListOnlyPrintsThePicturesAndWritesNothing) {
  FakeGalleryOptions options;
  options.picturesOfDay = {31, 2};
  options.unsafeNames = true;
  startFake(options);
  const CliRun listed = run({"--list-only"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  // 31 + 2 = 33 lines, one per picture, despite the unsafe names.
  EXPECT_EQ(CountOf(listed.out, "\n"), 33U);
  for (const auto& picture : fake_->pictures()) {
    EXPECT_NE(listed.out.find(picture.day + "\t" + picture.id + "\t"), std::string::npos) << picture.id;
  }
  // One field per tab, one picture per line, whatever the names hold.
  std::size_t start = 0;
  // Every line must hold exactly 3 tabs, so four fields; a name with a tab or newline would change
  // the count.
  while (start < listed.out.size()) {
    const auto end = listed.out.find('\n', start);
    EXPECT_EQ(CountOf(listed.out.substr(start, end - start), "\t"), 3U);
    start = end + 1;
  }
  // Listing only: no storage or file request, and no folder.
  EXPECT_EQ(requestsOf(RequestKind::Storage) + requestsOf(RequestKind::File), 0U);
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(ExportTest, CookieFromStandardInputJoinsItsLines) {
  FakeGalleryOptions options;
  options.picturesOfDay = {2};
  startFake(options);
  std::vector<std::string> all = args();
  // "-" in place of the cookie file's path reads the cookie from standard input.
  all[1] = "-";
  // CRLF line endings and a trailing blank line; the request header below must be the two lines
  // joined with "; ".
  const CliRun result = RunInProcess(all, "theme=dark\r\n" + fake_->validCookie() + "\r\n\r\n");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  bool sawStorage = false;
  for (const auto& r : fake_->requests()) {
    if (r.kind != RequestKind::Storage) continue;
    sawStorage = true;
    EXPECT_EQ(r.header("Cookie"), "theme=dark; " + fake_->validCookie());
  }
  EXPECT_TRUE(sawStorage);
  expectComplete();
}

}  // namespace
}  // namespace lumbrin::test
