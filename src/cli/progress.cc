#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "gallery/run_counters.h"
#include "gallery/size_text.h"
#include "text/charset.h"

namespace lumbrin::cli {
namespace {

// The width assumed for a terminal that does not tell its own.
constexpr int kUnknownColumns = 80;

std::int64_t NowNs(const MonotonicClock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
}

}  // namespace

std::string FitColumns(const std::string& text, int columns) {
  std::size_t at = 0;
  int used = 0;
  while (at < text.size()) {
    const Utf8Char c = Utf8CharAt(text, at);
    // utf8proc's width: 2 for East Asian wide characters and emoji, 0 for
    // marks and zero-width characters. A stray byte shows as one column.
    const int width = c.wellFormed ? utf8proc_charwidth(static_cast<utf8proc_int32_t>(c.value)) : 1;
    if (used + width > columns) break;
    used += width;
    at += c.wellFormed ? c.length : 1;
  }
  return text.substr(0, at);
}

int TerminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::string HumanDuration(std::chrono::seconds duration) {
  long long total = duration.count() < 0 ? 0 : static_cast<long long>(duration.count());
  const long long hours = total / 3600;
  const long long minutes = total / 60 % 60;
  const long long seconds = total % 60;
  char text[48];
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, seconds);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", minutes, seconds);
  }
  return text;
}

ProgressReporter::ProgressReporter(std::ostream& out, Mode mode, std::chrono::milliseconds plainInterval,
                                   const ProgressCounters& counters, const MonotonicClock& clock)
    : out_(out), mode_(mode), interval_(plainInterval), counters_(counters), clock_(clock) {}

ProgressReporter::~ProgressReporter() {
  stop();
}

void ProgressReporter::start() {
  if (mode_ == Mode::Off || thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

void ProgressReporter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  if (drawn_) {
    out_ << "\r\x1b[K" << std::flush;
    drawn_ = false;
  }
}

void ProgressReporter::setColumns(std::function<int()> columns) {
  columns_ = std::move(columns);
}

void ProgressReporter::downloadsStarted() {
  downloadStartNs_.store(NowNs(clock_), std::memory_order_relaxed);
}

void ProgressReporter::message(const std::string& line) {
  if (mode_ == Mode::Off) return;
  std::lock_guard lock(mutex_);
  if (drawn_) out_ << "\r\x1b[K";
  out_ << line << std::flush;
  drawn_ = false;
}

void ProgressReporter::interject(const std::function<void()>& write) {
  std::lock_guard lock(mutex_);
  if (drawn_) out_ << "\r\x1b[K" << std::flush;
  drawn_ = false;
  write();
}

std::string ProgressReporter::line() const {
  return lineFor(std::numeric_limits<int>::max());
}

std::string ProgressReporter::lineFor(int columns) const {
  // While the service does not answer at all, the line says so first: the
  // rest stands still meanwhile.
  if (const std::int64_t since = counters_.serviceDownSinceNs.load(); since != 0) {
    const auto down =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(NowNs(clock_) - since));
    const std::string prefix = "the service is not answering, waiting " + HumanDuration(down) + " of " +
                               HumanDuration(std::chrono::seconds(counters_.outageLimitSeconds.load())) +
                               "; ";
    const int rest = columns - static_cast<int>(prefix.size());
    return FitColumns(prefix + progressLine(std::max(rest, 0)), columns);
  }
  return progressLine(columns);
}

std::string ProgressReporter::progressLine(int columns) const {
  if (counters_.phase.load() == RunPhase::Verifying) {
    return FitColumns("checking: " + std::to_string(counters_.filesDone.load()) + "/" +
                          std::to_string(counters_.filesTotal.load()) + " files, " +
                          FormatBytes(static_cast<double>(counters_.bytesDone.load())) + " of " +
                          FormatBytes(static_cast<double>(counters_.bytesTotal.load())),
                      columns);
  }
  if (counters_.phase.load() == RunPhase::Listing) {
    // Before the timeline has answered there are no days yet: the line
    // says what it waits for from the first moment, however slow the service.
    if (counters_.daysTotal.load() == 0)
      return FitColumns("asking the service for the days of the account", columns);
    return FitColumns("listing: " + std::to_string(counters_.daysDone.load()) + "/" +
                          std::to_string(counters_.daysTotal.load()) + " days, " +
                          std::to_string(counters_.listed.load()) + " pictures",
                      columns);
  }
  const std::int64_t done = counters_.fetched.load();
  const std::int64_t total = counters_.toFetch.load();
  const std::uint64_t bytes = counters_.received.load();
  const std::int64_t start = downloadStartNs_.load(std::memory_order_relaxed);
  const double elapsed = start == 0 ? 0 : static_cast<double>(NowNs(clock_) - start) / 1e9;
  const bool listing = counters_.listingRunning.load();
  // Parts in the order shown, each with its rank: when the line is too wide
  // the lowest ranks go first, so failed and the ETA stay longest.
  struct Part {
    std::string text;
    int rank;
  };
  std::vector<Part> parts;
  // One total: the pictures to fetch; while days are still listed it grows,
  // which the "+" says.
  parts.push_back(
      {std::to_string(done) + "/" + std::to_string(total) + (listing ? "+" : "") + " pictures", 3});
  if (listing) {
    parts.push_back({"listing " + std::to_string(counters_.daysDone.load()) + "/" +
                         std::to_string(counters_.daysTotal.load()) + " days",
                     0});
  }
  parts.push_back({FormatBytes(static_cast<double>(bytes)), 1});
  if (elapsed > 0.5) {
    parts.push_back({FormatRate(static_cast<double>(bytes) / elapsed), 2});
    // The total is not known while the listing runs: no ETA then.
    if (!listing && done > 0 && done < total) {
      const double eta = elapsed / static_cast<double>(done) * static_cast<double>(total - done);
      parts.push_back({"ETA " + HumanDuration(std::chrono::seconds(static_cast<long long>(eta))), 4});
    }
  }
  parts.push_back({std::to_string(counters_.failed.load()) + " failed", 5});
  const auto joined = [&parts] {
    std::string text;
    for (const Part& part : parts) text += (text.empty() ? "" : ", ") + part.text;
    return text;
  };
  std::string text = joined();
  while (parts.size() > 1 && FitColumns(text, columns).size() < text.size()) {
    const auto lowest = std::min_element(parts.begin(), parts.end(),
                                         [](const Part& a, const Part& b) { return a.rank < b.rank; });
    parts.erase(lowest);
    text = joined();
  }
  return FitColumns(text, columns);
}

void ProgressReporter::draw(bool final) {
  // Called with mutex_ held.
  if (mode_ == Mode::Live) {
    // One column stays free: a line that fills the last one makes some
    // terminals wrap, and the next "\r" then redraws on a new line.
    int columns = columns_ ? columns_() : TerminalColumns(STDERR_FILENO);
    if (columns <= 0) columns = kUnknownColumns;
    out_ << "\r" << lineFor(columns - 1) << "\x1b[K" << std::flush;
    drawn_ = true;
  } else if (!final) {
    out_ << line() << "\n" << std::flush;
  }
}

void ProgressReporter::run() {
  const auto period = mode_ == Mode::Live ? std::chrono::milliseconds(250) : interval_;
  std::unique_lock lock(mutex_);
  if (mode_ == Mode::Live) draw(false);
  auto next = clock_.now() + period;
  while (!stopping_) {
    if (clock_.now() < next) {
      clock_.waitUntil(wake_, lock, next);
      continue;
    }
    draw(false);
    next = clock_.now() + period;
  }
}

}  // namespace lumbrin::cli
