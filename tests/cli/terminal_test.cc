// The live progress line on a terminal: cut to the terminal's width and
// redrawn in place, also when the terminal is resized during a run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/export_fixture.h"
#include "cli/progress.h"
#include "support/manual_clock.h"
#include "support/spawn_child.h"

extern char** environ;

namespace lumbrin::test {
namespace {

TEST(LiveLine, CutToColumnsNeverInsideACharacter) {
  struct Case {
    std::string text;
    int columns;
    std::string fitted;
  };
  const Case cases[] = {
      {"12/60 pictures", 40, "12/60 pictures"},
      {"12/60 pictures", 5, "12/60"},
      {"abc", 0, ""},
      {"abc", 1, "a"},
      {"abc", -3, ""},
      {"", 10, ""},
      {"a\xE2\x82\xAC"
       "b",
       2, "a\xE2\x82\xAC"},                             // "€" is one column of three bytes
      {"\xE6\x97\xA5\xE6\x9C\xAC", 3, "\xE6\x97\xA5"},  // wide: two columns each
      {"\xE6\x97\xA5\xE6\x9C\xAC", 1, ""},
      {"a\xF0\x9F\x98\x80"
       "b",
       2, "a"},                        // an emoji is wide
      {"e\xCC\x81x", 1, "e\xCC\x81"},  // a combining accent takes no column
      {"ab\xFF"
       "cd",
       3, "ab\xFF"},                    // a stray byte counts as one
      {"ab\xE2\x82", 9, "ab\xE2\x82"},  // a cut-off sequence is two stray bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli::FitColumns(c.text, c.columns), c.fitted) << c.text << " in " << c.columns;
  }
}

// A live line drawn by the reporter, for one width.
std::string DrawnLive(const exporter::ProgressCounters& counters, int columns) {
  std::ostringstream out;
  cli::ProgressReporter reporter(out, cli::ProgressReporter::Mode::Live, std::chrono::milliseconds(1000),
                                 counters);
  reporter.setColumns([columns] { return columns; });
  reporter.start();  // draws at once
  reporter.stop();   // and clears the line
  return out.str();
}

TEST(LiveLine, RedrawnInPlaceWithOneColumnFree) {
  exporter::ProgressCounters counters;
  counters.phase = exporter::RunPhase::Downloading;
  counters.toFetch = 1234;
  counters.fetched = 56;
  counters.received = 47088915;
  // Narrow: the least important parts go first, failed stays longest.
  EXPECT_EQ(DrawnLive(counters, 30), "\r56/1234 pictures, 0 failed\x1b[K\r\x1b[K");
  EXPECT_EQ(DrawnLive(counters, 20), "\r0 failed\x1b[K\r\x1b[K");
  EXPECT_EQ(DrawnLive(counters, 1), "\r\x1b[K\r\x1b[K") << "narrower than any part";
  // A terminal that does not tell its width is taken as 80 columns.
  EXPECT_EQ(DrawnLive(counters, 0), "\r56/1234 pictures, 44.9 MB, 0 failed\x1b[K\r\x1b[K");
}

TEST(LiveLine, NoEtaWhileTheListingStillFindsPictures) {
  exporter::ProgressCounters counters;
  counters.phase = exporter::RunPhase::Downloading;
  counters.daysTotal = 120;
  counters.daysDone = 40;
  counters.toFetch = 1234;
  counters.listed = 1300;
  counters.fetched = 56;
  counters.received = 5000;
  counters.listingRunning = true;
  std::ostringstream sink;
  ManualClock clock;
  cli::ProgressReporter reporter(sink, cli::ProgressReporter::Mode::Off, std::chrono::milliseconds(1000),
                                 counters, clock);
  reporter.downloadsStarted();
  clock.advance(std::chrono::milliseconds(600));  // the rate and the ETA show after half a second
  const std::string listing = reporter.line();
  // One total, marked as still growing.
  EXPECT_EQ(listing.rfind("56/1234+ pictures, listing 40/120 days, 4.9 KB, ", 0), 0U) << listing;
  EXPECT_EQ(listing.find("ETA"), std::string::npos) << listing;
  counters.listingRunning = false;
  const std::string listed = reporter.line();
  EXPECT_EQ(listed.rfind("56/1234 pictures, 4.9 KB, ", 0), 0U) << listed;
  EXPECT_NE(listed.find("ETA"), std::string::npos) << listed;
  // Narrow, the ETA and failed are what stays.
  const std::string narrow = reporter.lineFor(24);
  EXPECT_EQ(narrow.rfind("ETA ", 0), 0U) << narrow;
  EXPECT_NE(narrow.find(", 0 failed"), std::string::npos) << narrow;
}

TEST(LiveLine, SaysWhatItWaitsForBeforeTheServiceAnswers) {
  exporter::ProgressCounters counters;
  EXPECT_EQ(DrawnLive(counters, 80), "\rasking the service for the days of the account\x1b[K\r\x1b[K");
}

// The rate and the ETA from the time since the downloads began; while the
// service does not answer, the line says how long it has been waited for.
TEST(LiveLine, RateEtaAndTheWaitForTheService) {
  exporter::ProgressCounters counters;
  counters.phase = exporter::RunPhase::Downloading;
  counters.toFetch = 100;
  ManualClock clock;
  cli::ProgressReporter reporter(std::cout, cli::ProgressReporter::Mode::Off, std::chrono::milliseconds(1000),
                                 counters, clock);
  reporter.downloadsStarted();
  struct Step {
    std::chrono::seconds advance;
    std::int64_t fetched;
    std::uint64_t received;
    bool down;
    std::string line;
  };
  const Step steps[] = {
      {std::chrono::seconds(0), 0, 0, false, "0/100 pictures, 0 B, 0 failed"},
      {std::chrono::seconds(10), 20, 2048000, false, "20/100 pictures, 2.0 MB, 200 KB/s, ETA 0:40, 0 failed"},
      {std::chrono::seconds(30), 60, 6144000, false, "60/100 pictures, 5.9 MB, 150 KB/s, ETA 0:26, 0 failed"},
      {std::chrono::seconds(12), 60, 6144000, true,
       "the service is not answering, waiting 0:12 of 2:00; 60/100 pictures, 5.9 MB, 115 KB/s, ETA 0:34, 0 "
       "failed"},
      {std::chrono::seconds(3600), 99, 6144000, false,
       "99/100 pictures, 5.9 MB, 1.6 KB/s, ETA 0:36, 0 failed"},
  };
  for (const Step& step : steps) {
    clock.advance(step.advance);
    counters.fetched = step.fetched;
    counters.received = step.received;
    if (step.down && counters.serviceDownSinceNs.load() == 0) {
      counters.outageLimitSeconds = 120;
      counters.serviceDownSinceNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        (clock.now() - step.advance).time_since_epoch())
                                        .count();
    } else if (!step.down) {
      counters.serviceDownSinceNs = 0;
    }
    EXPECT_EQ(reporter.line(), step.line);
  }
}

// The text without its escape sequences (ESC [ parameters final-byte).
std::string WithoutEscapes(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
      continue;
    }
    plain.push_back(text[i]);
  }
  return plain;
}

// Pieces of terminal output between "\r" and "\n", escapes removed, with
// whether each ended a line.
struct Piece {
  std::string text;
  bool endsLine = false;
};
std::vector<Piece> PiecesOf(const std::string& output) {
  std::vector<Piece> pieces;
  std::string current;
  for (const char c : output) {
    if (c == '\r' || c == '\n') {
      pieces.push_back({WithoutEscapes(current), c == '\n'});
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  pieces.push_back({WithoutEscapes(current), false});
  return pieces;
}

// A pseudo-terminal pair; the child gets the terminal side by its name.
class Pty {
public:
  explicit Pty(int columns) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    name_ = ::ptsname(master_);
    // Kept open here too, so reading goes on until the end is seen rather
    // than failing once the child closes its side.
    terminal_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    resize(columns);
  }
  ~Pty() {
    if (terminal_ >= 0) ::close(terminal_);
    if (master_ >= 0) ::close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  [[nodiscard]] bool ok() const { return master_ >= 0 && terminal_ >= 0; }
  [[nodiscard]] const std::string& name() const { return name_; }
  void resize(int columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    ::ioctl(master_, TIOCSWINSZ, &size);
  }
  // Appends what is there to read within `ms`; false when nothing came.
  bool read(std::string& into, int ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

private:
  int master_ = -1;
  int terminal_ = -1;
  std::string name_;
};

TEST_F(ExportTest, OnANarrowTerminalTheLiveLineFitsAndStaysOnOneLine) {
  FakeGalleryOptions options;
  options.seed = 11;
  options.picturesOfDay = {20, 20, 20};
  options.latencyMs = 40;  // a run of a few seconds: several redraws at each width
  startFake(options);
  Pty pty(40);
  ASSERT_TRUE(pty.ok()) << "no pseudo-terminal";
  // Standard error on the terminal, standard output in a file.
  const pid_t pid = SpawnWithFiles(LUMBRIN_EXPORT_PATH, args({"--jobs", "2"}), "/dev/null",
                                   work() / "stdout.txt", pty.name());
  ASSERT_GT(pid, 0);

  std::string output;
  std::size_t resizedAt = std::string::npos;
  int status = 0;
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const bool got = pty.read(output, 50);
    // Narrowed once a few lines of the download were drawn at 40.
    if (resizedAt == std::string::npos && CountOf(output, " pictures, ") >= 3) {
      pty.resize(30);
      resizedAt = output.size();
    }
    if (!exited) exited = ::waitpid(pid, &status, WNOHANG) == pid;
    if (exited && !got) break;
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output << ReadFileText(work() / "stdout.txt");
  expectComplete();

  EXPECT_GE(CountOf(output, "\r"), 6U) << "the line was redrawn several times: " << output;
  EXPECT_EQ(CountOf(output, "\n"), 0U) << "progress lines stacked: " << output;
  std::size_t cut = 0;
  for (const Piece& piece : PiecesOf(output)) {
    EXPECT_LE(piece.text.size(), 39U) << "\"" << piece.text << "\" fills or passes the last column";
    cut += piece.text.size() == 39 ? 1 : 0;
  }
  EXPECT_GE(cut, 1U) << "no line was long enough to be cut: " << output;

  ASSERT_NE(resizedAt, std::string::npos) << "the run ended before the resize: " << output;
  // Past the resize: the rest of a line then being written, and one drawn
  // with the width read just before, may still be 39 wide.
  const std::vector<Piece> after = PiecesOf(output.substr(resizedAt));
  std::size_t drawn = 0;
  for (std::size_t i = 2; i < after.size(); ++i) {
    EXPECT_LE(after[i].text.size(), 29U) << "\"" << after[i].text << "\" after the resize to 30";
    drawn += after[i].text.empty() ? 0 : 1;
  }
  EXPECT_GE(drawn, 1U) << "nothing drawn after the resize: " << output.substr(resizedAt);
}

}  // namespace
}  // namespace lumbrin::test
