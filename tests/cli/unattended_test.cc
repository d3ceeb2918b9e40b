// Unattended runs of lumbrin-export against the fake service: profiles from
// a configuration file, --quiet, the log file, the notify command, --status,
// pictures that disappear from the service, and --dry-run.
#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>

#include "cli/config_file.h"
#include "cli/notify.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/run_log.h"
#include "export/run_record.h"
#include "export_fixture.h"
#include "gallery/size_text.h"

namespace lumbrin::test {
namespace {

using cli::ParseOptions;

class UnattendedTest : public ExportTest {
protected:
  // The configuration file and the notify command's output file both live in the fixture's
  // temporary folder, so each test starts without them.
  fs::path config() const { return tmp_.path() / "export.conf"; }
  fs::path notified() const { return tmp_.path() / "notified.txt"; }
  // A notify command that appends its LUMBRIN_* variables, one run's block
  // after a line "--".
  std::string notifyCmd() const {
    // The command string is one shell script for sh -c; the notified file's path follows it and
    // becomes $0. Each call therefore appends a "--" line, then its sorted LUMBRIN_* variables, to
    // that file.
    return "sh -c 'echo -- >> \"$0\"; env | grep ^LUMBRIN_ | sort >> \"$0\"' " + notified().string();
  }
  // The blocks the notify command wrote, each a map of its variables.
  std::vector<std::map<std::string, std::string>> notifications() const {
    // Lines before the first "--" are dropped. Each later line with an '=' splits at its first
    // '=', so "LUMBRIN_EXIT=0" becomes the key LUMBRIN_EXIT with the value 0. A file that does not
    // exist yields no blocks.
    std::vector<std::map<std::string, std::string>> blocks;
    std::ifstream in(notified());
    std::string line;
    while (std::getline(in, line)) {
      if (line == "--") {
        blocks.emplace_back();
      } else if (!blocks.empty() && line.find('=') != std::string::npos) {
        blocks.back()[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
      }
    }
    return blocks;
  }
  // The first picture the fake lists. Tests aim their one-picture faults at it and use it as the
  // picture that disappears.
  std::string firstId() const { return fake_->pictures().front().id; }
};

// The top-level keys act as defaults for each profile. [profile other] points at an unreachable
// folder, so the run succeeding shows that only the selected profile's out is applied.
TEST_F(UnattendedTest, ProfileFromConfigFileWithCommandLineOverridingOneKey) {
  startFake({});
  WriteFileText(config(),
                "# defaults\n"
                "jobs = 2\n"
                "layout = day\n"
                "retry-base-ms = 1\n"
                "\n"
                "[profile photos]\n"
                "out = \"" +
                    out().string() +
                    "\"\n"
                    "cookie-file = " +
                    cookieFile().string() +
                    "\n"
                    "service = " +
                    fake_->baseUrl() +
                    "\n"
                    "[profile other]\n"
                    "out = /nonexistent/elsewhere\n");
  // The profile says day; the command line's flat wins.
  const CliRun result =
      RunInProcess({"--config", config().string(), "--profile", "photos", "--layout", "flat"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  expectComplete();
  // Every saved file sits directly in the output folder, with no '/' in its relative path, as the
  // flat layout from the command line requires.
  for (const auto& [relative, size] : FilesUnder(out())) {
    EXPECT_EQ(relative.find('/'), std::string::npos) << relative << " is not flat";
  }
  // Without the override the file's layout applies (checked on the options).
  const auto parsed =
      ParseOptions({"--config", config().string(), "--profile", "photos"}, "https://x.invalid");
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->layout, exporter::Layout::Day);
  EXPECT_EQ(parsed.options->jobs, 2);
  EXPECT_EQ(parsed.options->profile, "photos");
  const auto missing =
      ParseOptions({"--config", config().string(), "--profile", "none"}, "https://x.invalid");
  // An unknown --profile is an error that names the missing section.
  EXPECT_NE(missing.error.find("no [profile none]"), std::string::npos) << missing.error;
}

TEST_F(UnattendedTest, BadConfigLinesNameFileAndLineAndExitTwo) {
  startFake({});
  struct Case {
    std::string text;
    std::string expected;  // after "FILE:"
  };
  // Each error is reported as path:line: message. The line counts from 1 in the file, including
  // section headers. The jobs range of 1 to 64 is checked inside a profile too, and a near-miss
  // key gets a suggestion.
  const std::vector<Case> cases = {
      {"jobs = 3\ncolour = red\n", "2: unknown key colour"},
      {"[profile photos]\njobs = 99\n", "2: jobs must be 1 to 64, got 99"},
      {"out = /x\n[photos]\n", "2: unknown section"},
      {"quiet = maybe\n", "1: quiet must be true or false"},
      {"just words\n", "1: expected key = value"},
      {"cokie-file = x\n", "1: unknown key cokie-file; did you mean cookie-file?"},
      {"profile = photos\n", "1: profile cannot be set in the configuration file"},
  };
  for (const Case& c : cases) {
    WriteFileText(config(), c.text);
    const CliRun result = RunInProcess({"--config", config().string(), "--out", out().string()});
    EXPECT_EQ(result.exitCode, 2) << c.text;
    EXPECT_NE(result.err.find(config().string() + ":" + c.expected), std::string::npos)
        << c.text << " -> " << result.err;
  }
  // A cookie pasted into the file is refused without being shown.
  WriteFileText(config(), "cookie = " + fake_->validCookie() + "\n");
  const CliRun pasted = RunInProcess({"--config", config().string(), "--out", out().string()});
  EXPECT_EQ(pasted.exitCode, 2);
  EXPECT_NE(pasted.err.find(":1: unknown key cookie"), std::string::npos) << pasted.err;
  EXPECT_EQ(pasted.err.find(fake_->validCookie()), std::string::npos);
  // An explicit --config must exist; the default one need not.
  const CliRun absent = RunInProcess({"--config", (tmp_.path() / "nope.conf").string(), "--out", "o"});
  EXPECT_EQ(absent.exitCode, 2);
  EXPECT_TRUE(ParseOptions({"--cookie-file", "c", "--out", "o"}, "https://x.invalid",
                           (tmp_.path() / "nope.conf").string())
                  .options);
}

TEST_F(UnattendedTest, NoArgumentsPrintTheUsage) {
  // With no arguments the usage is printed instead of the complaint about a missing --out.
  const CliRun result = RunInProcess({});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.err.find("usage: lumbrin-export"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("--out is required"), std::string::npos);
}

TEST_F(UnattendedTest, QuietIsSilentOnSuccessOnlyAndStatusTellsTheRuns) {
  FakeGalleryOptions options;
  options.days = 2;
  options.picturesPerDay = 4;
  startFake(options);
  // Before any run: no folder, then a folder without a state.
  EXPECT_EQ(RunInProcess({"--status", "--out", out().string()}).exitCode, 4);
  fs::create_directories(out());
  const CliRun before = RunInProcess({"--status", "--out", out().string()});
  EXPECT_EQ(before.exitCode, 0) << before.err;
  EXPECT_NE(before.out.find("last run: none recorded"), std::string::npos) << before.out;

  // A 404 for one of the 2 × 4 pictures gives 7 saved and 1 failed, and exit 1. Even with --quiet,
  // that failure is printed on standard output.
  Fault missing;
  missing.status = 404;
  missing.onlyId = firstId();
  fake_->setFault(RequestKind::File, missing);
  const CliRun failed = run({"--quiet"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_NE(failed.out.find("1 failed"), std::string::npos)
      << "a failed quiet run must say so: " << failed.out;
  const CliRun afterFailure = RunInProcess({"--status", "--out", out().string(), "--json"});
  EXPECT_NE(afterFailure.out.find("\"result\":\"some failed\",\"exitCode\":1"), std::string::npos)
      << afterFailure.out;
  EXPECT_NE(afterFailure.out.find("\"saved\":7,"), std::string::npos) << afterFailure.out;
  EXPECT_NE(afterFailure.out.find("\"failedPictures\":1,"), std::string::npos) << afterFailure.out;

  fake_->clearFaults();
  // Once the fault is cleared, the run fetches the remaining picture without printing anything. A
  // further run with nothing left to fetch is silent as well.
  const CliRun complete = run({"--quiet"});
  EXPECT_EQ(complete.exitCode, 0) << complete.err;
  EXPECT_EQ(complete.out, "");
  EXPECT_EQ(complete.err, "");
  const CliRun nothingToDo = run({"--quiet"});
  EXPECT_EQ(nothingToDo.exitCode, 0);
  EXPECT_EQ(nothingToDo.out + nothingToDo.err, "");

  const CliRun after = RunInProcess({"--status", "--out", out().string()});
  EXPECT_EQ(after.exitCode, 0) << after.err;
  EXPECT_NE(after.out.find(": complete (exit 0)"), std::string::npos) << after.out;
  // 8 is all 2 × 4 pictures of the fake, although the last run saved none.
  EXPECT_NE(after.out.find("pictures saved: 8 "), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("failures outstanding: 0 pictures"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("0 no longer on the service, kept"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("session cookie expires: unknown"), std::string::npos) << after.out;
}

TEST_F(UnattendedTest, LogFileHoldsTheRunsEventsButNoCookie) {
  FakeGalleryOptions options;
  options.days = 2;
  options.picturesPerDay = 3;
  startFake(options);
  const fs::path log = tmp_.path() / "logs" / "export.log";
  fs::create_directories(log.parent_path());
  // The log already holds a line, so its presence at the start afterwards shows the file is
  // appended to, not replaced.
  WriteFileText(log, "an older line\n");
  Fault missing;
  missing.status = 404;
  missing.onlyId = firstId();
  fake_->setFault(RequestKind::File, missing);
  // One 429 on a storage request, with a retry after 1 second. remaining = 1 limits it to a single
  // answer, so the run throttles once and then goes on.
  Fault throttled;
  throttled.status = 429;
  throttled.retryAfterSeconds = 1;
  throttled.remaining = 1;
  fake_->setFault(RequestKind::Storage, throttled);
  const CliRun result = run({"--log-file", log.string(), "-vv"});
  EXPECT_EQ(result.exitCode, 1) << result.err;
  const std::string text = ReadFileText(log);
  EXPECT_EQ(text.rfind("an older line\n", 0), 0u) << "the log must be appended to";
  EXPECT_EQ(text.find(fake_->validCookie()), std::string::npos);
  std::istringstream lines(text);
  std::string line;
  // The first getline skips the older line, so only this run's events are checked.
  std::getline(lines, line);
  std::vector<std::string> events;
  while (std::getline(lines, line)) {
    // "2026-01-02T03:04:05+01:00 ..."
    ASSERT_GE(line.size(), 26u) << line;
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], 'T');
    EXPECT_TRUE(line[19] == '+' || line[19] == '-') << line;
    EXPECT_EQ(line[22], ':') << line;
    EXPECT_EQ(line[25], ' ') << line;
    events.push_back(line.substr(26));
    // A link handed out by the service (signed) shows no path or query.
    EXPECT_EQ(line.find("callback="), std::string::npos) << line;
    EXPECT_EQ(line.find("/file/"), std::string::npos) << line;
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().rfind("run started: lumbrin-export ", 0), 0u) << events.front();
  EXPECT_EQ(events.back().rfind("run ended: exit 1 (some failed) in ", 0), 0u) << events.back();
  // 2 days × 3 pictures gives 6 listed. One picture is answered with 404, so 5 are saved and 1
  // failed.
  EXPECT_NE(events.back().find("6 listed, 5 saved, 0 already there, 1 failed"), std::string::npos)
      << events.back();
  const auto has = [&](const std::string& start) {
    return std::any_of(events.begin(), events.end(),
                       [&](const std::string& e) { return e.rfind(start, 0) == 0; });
  };
  EXPECT_TRUE(has("throttled by the service (")) << text;
  EXPECT_TRUE(has("failed: ")) << text;
  EXPECT_NE(text.find("(id " + firstId() + "): "), std::string::npos) << text;
  // Request targets are logged with query names but no values. The POST target keeps only the
  // service's base and a fixed marker in place of its path.
  EXPECT_TRUE(has("GET /gallery/user/timeline?ts 200 ")) << text;
  EXPECT_TRUE(has("GET /gallery/storage?ts&id&callBack 429 ")) << text;
  EXPECT_TRUE(has("POST " + fake_->baseUrl() + "/\xE2\x80\xA6 200 ")) << text;
  // -v lines also go to stderr.
  EXPECT_NE(result.err.find("lumbrin-export: GET /gallery/user/timeline?ts 200 "), std::string::npos)
      << result.err;
}

TEST_F(UnattendedTest, NotifyCommandGetsTheFactsInItsEnvironment) {
  FakeGalleryOptions options;
  options.days = 1;
  options.picturesPerDay = 4;
  startFake(options);

  // done (only with --notify-on always), then nothing for a problem-free run.
  ASSERT_EQ(run({"--notify-cmd", notifyCmd(), "--notify-on", "always", "--quiet"}).exitCode, 0);
  auto blocks = notifications();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]["LUMBRIN_EVENT"], "done");
  EXPECT_EQ(blocks[0]["LUMBRIN_EXIT"], "0");
  EXPECT_EQ(blocks[0]["LUMBRIN_SAVED"], "4");
  EXPECT_EQ(blocks[0]["LUMBRIN_FAILED"], "0");
  EXPECT_EQ(blocks[0]["LUMBRIN_OUT"], out().string());
  EXPECT_EQ(blocks[0].count("LUMBRIN_SESSION_EXPIRES"), 0u);
  // Without --notify-on always, this second clean run adds no block, so the count stays at 1.
  ASSERT_EQ(run({"--notify-cmd", notifyCmd()}).exitCode, 0);
  EXPECT_EQ(notifications().size(), 1u) << "a complete run notifies only with --notify-on always";

  // failed
  fs::remove_all(out());
  Fault missing;
  missing.status = 404;
  missing.onlyId = firstId();
  fake_->setFault(RequestKind::File, missing);
  ASSERT_EQ(run({"--notify-cmd", notifyCmd()}).exitCode, 1);
  blocks = notifications();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1]["LUMBRIN_EVENT"], "failed");
  EXPECT_EQ(blocks[1]["LUMBRIN_EXIT"], "1");
  EXPECT_EQ(blocks[1]["LUMBRIN_SAVED"], "3");
  EXPECT_EQ(blocks[1]["LUMBRIN_FAILED"], "1");
  fake_->clearFaults();

  // session-expired
  fs::remove_all(out());
  // The session ends after 2 storage requests. With one job at a time the run stops with exit 3,
  // and the event is session-expired.
  fake_->expireSessionAfter(RequestKind::Storage, 2);
  ASSERT_EQ(run({"--notify-cmd", notifyCmd(), "--jobs", "1"}).exitCode, 3);
  blocks = notifications();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[2]["LUMBRIN_EVENT"], "session-expired");
  EXPECT_EQ(blocks[2]["LUMBRIN_EXIT"], "3");
  fake_->restoreSession();

  // session-expiring: a cookies.txt whose session cookie expires in 2 days.
  const std::time_t expires = std::time(nullptr) + 2 * 24 * 3600;
  const std::string cookie = fake_->validCookie();
  WriteFileText(cookieFile(), "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t" +
                                  std::to_string(expires) + "\t" + cookie.substr(0, cookie.find('=')) + "\t" +
                                  cookie.substr(cookie.find('=') + 1) + "\n");
  const CliRun expiring = run({"--notify-cmd", notifyCmd()});
  ASSERT_EQ(expiring.exitCode, 0) << expiring.err;
  blocks = notifications();
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[3]["LUMBRIN_EVENT"], "session-expiring");
  EXPECT_EQ(blocks[3]["LUMBRIN_EXIT"], "0");
  // The notification carries only the local date of the expiry, while --status below shows the
  // full local time.
  EXPECT_EQ(blocks[3]["LUMBRIN_SESSION_EXPIRES"], exporter::IsoLocalDate(expires));
  // The status knows the expiry too.
  const CliRun status = RunInProcess({"--status", "--out", out().string()});
  EXPECT_NE(status.out.find("session cookie expires: " + exporter::IsoLocalTime(expires)), std::string::npos)
      << status.out;
  // No variable of any block may contain the cookie.
  for (const auto& block : blocks) {
    for (const auto& [name, value] : block) EXPECT_EQ(value.find(cookie), std::string::npos) << name;
  }
}

TEST_F(UnattendedTest, PictureGoneFromTheServiceStaysOnDiskAndIsCounted) {
  FakeGalleryOptions options;
  options.days = 2;
  options.picturesPerDay = 3;
  startFake(options);
  ASSERT_EQ(run().exitCode, 0);
  const std::string gone = firstId();
  // The path the state recorded for the picture, and its bytes, so the copy can be compared after
  // the picture disappears.
  const std::string path = recordedPaths().at(gone);
  const std::string content = ReadFileText(out() / path);

  fake_->setPictureListed(gone, false);
  // A partial period says nothing about the rest of the account.
  ASSERT_EQ(run({"--since", "2021-03-02"}).exitCode, 0);
  EXPECT_EQ(RunInProcess({"--status", "--out", out().string()}).out.find("1 no longer"), std::string::npos);

  const CliRun second = run();
  ASSERT_EQ(second.exitCode, 0) << second.err;
  // Only a full listing counts the picture as no longer on the service. Its local file stays byte
  // for byte.
  EXPECT_NE(second.out.find(", 1 no longer on the service, kept"), std::string::npos) << second.out;
  EXPECT_EQ(ReadFileText(out() / path), content) << "the local copy must stay";
  const CliRun json = run({"--json"});
  EXPECT_NE(json.out.find("\"noLongerListed\":[{\"id\":\"" + gone + "\",\"path\":"), std::string::npos)
      << json.out;
  const CliRun status = RunInProcess({"--status", "--out", out().string()});
  EXPECT_NE(status.out.find("  1 no longer on the service, kept\n"), std::string::npos) << status.out;
  const CliRun statusJson = RunInProcess({"--status", "--json", "--out", out().string()});
  EXPECT_NE(statusJson.out.find("\"noLongerListed\":[{\"id\":\"" + gone + "\""), std::string::npos)
      << statusJson.out;

  // Listed again: no longer counted.
  fake_->setPictureListed(gone, true);
  // Once the picture is listed again, it drops out of the no-longer count.
  const CliRun back = run();
  EXPECT_EQ(back.exitCode, 0);
  EXPECT_EQ(back.out.find("no longer"), std::string::npos) << back.out;
}

TEST_F(UnattendedTest, DryRunListsWhatARunWouldFetchAndWritesNothing) {
  FakeGalleryOptions options;
  options.days = 2;
  options.picturesPerDay = 3;
  startFake(options);
  const CliRun fresh = run({"--dry-run"});
  EXPECT_EQ(fresh.exitCode, 0) << fresh.err;
  // A dry run on a fresh folder lists each of the 6 pictures as "new". It totals their sizes,
  // formatted as FormatBytes does, and does not create the folder.
  EXPECT_FALSE(fs::exists(out())) << "a dry run must not make the folder";
  EXPECT_EQ(CountOf(fresh.out, "new\t"), 6u) << fresh.out;
  std::uint64_t bytes = 0;
  for (const auto& picture : fake_->pictures()) bytes += picture.size;
  EXPECT_NE(fresh.out.find("a run would fetch 6 pictures (" + FormatBytes(static_cast<double>(bytes)) + ")"),
            std::string::npos)
      << fresh.out;

  ASSERT_EQ(run().exitCode, 0);
  const auto paths = recordedPaths();
  // After a real run, one file is deleted. The dry run then calls that picture "changed" rather
  // than "new", reports 1 to fetch, and leaves the folder's files and sizes as they were.
  fs::remove(out() / paths.at(firstId()));
  const auto before = FilesUnder(out());
  const CliRun dry = run({"--dry-run", "--json"});
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_EQ(CountOf(dry.out, "\"change\":\"changed\""), 1u) << dry.out;
  EXPECT_EQ(CountOf(dry.out, "\"change\":\"new\""), 0u) << dry.out;
  EXPECT_NE(dry.out.find("{\"wouldFetch\":1,"), std::string::npos) << dry.out;
  EXPECT_EQ(FilesUnder(out()), before) << "a dry run must not touch the folder";
}

TEST(NotifyTest, SplitsLikeAShellWithoutExpanding) {
  struct Case {
    std::string command;
    std::optional<std::vector<std::string>> words;
  };
  // Quotes group words and a backslash escapes the next character. $ and backticks stay literal.
  // Inside double quotes, \" becomes a quote but \n stays as two characters. Empty quotes join the
  // letters around them. An unclosed quote or a trailing backslash yields nullopt.
  const std::vector<Case> cases = {
      {"notify-send 'Lumbrin export' \"needs you\"",
       std::vector<std::string>{"notify-send", "Lumbrin export", "needs you"}},
      {"  a\\ b  $HOME `x` ", std::vector<std::string>{"a b", "$HOME", "`x`"}},
      {"sh -c 'echo \"$LUMBRIN_EVENT\"'", std::vector<std::string>{"sh", "-c", "echo \"$LUMBRIN_EVENT\""}},
      {"say \"a \\\"b\\\" \\n\"", std::vector<std::string>{"say", "a \"b\" \\n"}},
      {"x''y", std::vector<std::string>{"xy"}},
      {"unclosed 'quote", std::nullopt},
      {"trailing \\", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cli::SplitCommand(c.command), c.words) << c.command;
}

TEST(NotifyTest, EventsOfARunsEnd) {
  const std::time_t now = 1'700'000'000;
  exporter::Summary expired;
  expired.sessionExpired = true;
  struct Case {
    int exitCode;
    const exporter::Summary* summary;
    std::int64_t expires;
    bool always;
    std::vector<std::string> events;
  };
  // Exit 0 gives no event unless always is set, and then gives done. Exits 1 and 130 give failed,
  // 3 gives session-expired, 4 gives folder-error and 5 gives unreachable. An expiry 2 days ahead
  // adds session-expiring after any other event, while 8 days ahead adds nothing. An expired
  // session reports only session-expired, even with an expiry still ahead or always set.
  const std::vector<Case> cases = {
      {0, nullptr, 0, false, {}},
      {0, nullptr, 0, true, {"done"}},
      {1, nullptr, 0, false, {"failed"}},
      {130, nullptr, 0, false, {"failed"}},
      {3, nullptr, now + 3600, false, {"session-expired"}},
      {3, &expired, 0, true, {"session-expired"}},
      {4, nullptr, 0, false, {"folder-error"}},
      {5, nullptr, 0, false, {"unreachable"}},
      {0, nullptr, now + 2 * 86400, false, {"session-expiring"}},
      {1, nullptr, now + 2 * 86400, false, {"failed", "session-expiring"}},
      {0, nullptr, now + 8 * 86400, false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli::NotifyEvents(c.exitCode, c.summary, c.expires, now, c.always), c.events) << c.exitCode;
  }
}

TEST(NotifyTest, ACommandPastItsTimeLimitIsStoppedAndFailuresAreWarnings) {
  cli::NotifyFacts facts;
  facts.event = "done";
  const auto started = std::chrono::steady_clock::now();
  // The limit is 300 ms, while sh and its background sleep would each take 30 s. Returning within
  // 10 s shows the wait ends at the limit. Problems come back as warning text, and a successful
  // command gives an empty string.
  const std::string slow =
      cli::RunNotifyCommand({"sh", "-c", "sleep 30 & sleep 30"}, facts, std::chrono::milliseconds(300));
  EXPECT_NE(slow.find("took longer than"), std::string::npos) << slow;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_NE(cli::RunNotifyCommand({"false"}, facts).find("failed (exit 1)"), std::string::npos);
  EXPECT_NE(cli::RunNotifyCommand({"/nonexistent/notify"}, facts).find("cannot be started"),
            std::string::npos);
  EXPECT_EQ(cli::RunNotifyCommand({"true"}, facts), "");
}

TEST(RunLogTest, RequestTargetsShowNoQueryValuesNorLinkPaths) {
  const std::string base = "https://gallery.example";
  // A target on the base shows its path and only the names of its query. Links with signed
  // parameters or a /file/ path, and any path on another host, are cut to the host and the marker.
  // A bare host gets a trailing slash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base + "/gallery/user/galleries?ts=1&startDate=20210301&pageNum=0",
       "/gallery/user/galleries?ts&startDate&pageNum"},
      {base + "/gallery/user/timeline", "/gallery/user/timeline"},
      {base + "/dl?a=1&sig=SECRET&callback=cb", base + "/\xE2\x80\xA6"},
      {base + "/file/SECRET-TOKEN", base + "/\xE2\x80\xA6"},
      {"https://cdn.example/gallery/storage?sig=SECRET", "https://cdn.example/\xE2\x80\xA6"},
      {"https://cdn.example", "https://cdn.example/"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(cli::ShownRequestTarget(url, base), shown) << url;
}

}  // namespace
}  // namespace lumbrin::test
