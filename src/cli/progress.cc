#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace lumbrin::cli {
namespace {

// The width assumed for a terminal that does not tell its own.
constexpr int kUnknownColumns = 80;

std::int64_t NowNs(const MonotonicClock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
}

// Columns a code point takes on a terminal: 0 for combining marks and
// zero-width characters, 2 for East Asian wide ones and emoji, else 1.
int CodePointColumns(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kZero[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
                                    {0x064B, 0x065F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
                                    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}};
  static constexpr Range kWide[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
                                    {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
                                    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},
                                    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
                                    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
  for (const Range& r : kZero) {
    if (c >= r.first && c <= r.last) return 0;
  }
  for (const Range& r : kWide) {
    if (c >= r.first && c <= r.last) return 2;
  }
  return 1;
}

// Length in bytes of the well-formed UTF-8 character at text[at], and its
// code point; 0 when the bytes there are not one.
std::size_t DecodeUtf8(const std::string& text, std::size_t at, char32_t* c) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    *c = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    value = value << 6 | (byte(at + i) & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *c = value;
  return length;
}

}  // namespace

std::string FitColumns(const std::string& text, int columns) {
  std::size_t at = 0;
  int used = 0;
  while (at < text.size()) {
    char32_t c = 0;
    std::size_t length = DecodeUtf8(text, at, &c);
    const int width = length == 0 ? 1 : CodePointColumns(c);
    if (length == 0) length = 1;
    if (used + width > columns) break;
    used += width;
    at += length;
  }
  return text.substr(0, at);
}

int TerminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::string HumanBytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 6) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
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

ProgressReporter::~ProgressReporter() { stop(); }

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

void ProgressReporter::setColumns(std::function<int()> columns) { columns_ = std::move(columns); }

void ProgressReporter::downloadsStarted() { downloadStartNs_.store(NowNs(clock_), std::memory_order_relaxed); }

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
  // While the service does not answer at all, the line says so first: the
  // rest stands still meanwhile.
  if (const std::int64_t since = counters_.serviceDownSinceNs.load(); since != 0) {
    const auto down = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(NowNs(clock_) - since));
    return "the service is not answering, waiting " + HumanDuration(down) + " of " +
           HumanDuration(std::chrono::seconds(counters_.outageLimitSeconds.load())) + "; " + progressLine();
  }
  return progressLine();
}

std::string ProgressReporter::progressLine() const {
  if (counters_.phase.load() == RunPhase::Verifying) {
    return "checking: " + std::to_string(counters_.filesDone.load()) + "/" +
           std::to_string(counters_.filesTotal.load()) + " files, " + HumanBytes(counters_.bytesDone.load()) +
           " of " + HumanBytes(counters_.bytesTotal.load());
  }
  if (counters_.phase.load() == RunPhase::Listing) {
    return "listing: " + std::to_string(counters_.daysDone.load()) + "/" + std::to_string(counters_.daysTotal.load()) +
           " days, " + std::to_string(counters_.listed.load()) + " pictures";
  }
  const std::int64_t done = counters_.fetched.load();
  const std::int64_t total = counters_.toFetch.load();
  const std::uint64_t bytes = counters_.received.load();
  const std::int64_t start = downloadStartNs_.load(std::memory_order_relaxed);
  const double elapsed = start == 0 ? 0 : static_cast<double>(NowNs(clock_) - start) / 1e9;
  const bool listing = counters_.listingRunning.load();
  std::string text = std::to_string(done);
  if (listing) {
    // toFetch grows as days are listed; `listed` counts every picture found,
    // those already saved by an earlier run among them.
    text += "/" + std::to_string(total) + " pictures, " + std::to_string(counters_.listed.load()) +
            " found so far (listing, " + std::to_string(counters_.daysDone.load()) + "/" +
            std::to_string(counters_.daysTotal.load()) + " days), ";
  } else {
    text += "/" + std::to_string(total) + " pictures, ";
  }
  text += HumanBytes(bytes);
  if (elapsed > 0.5) {
    text += ", " + HumanBytes(static_cast<std::uint64_t>(static_cast<double>(bytes) / elapsed)) + "/s";
    // The total is not known while the listing runs: no ETA then.
    if (!listing && done > 0 && done < total) {
      const double eta = elapsed / static_cast<double>(done) * static_cast<double>(total - done);
      text += ", ETA " + HumanDuration(std::chrono::seconds(static_cast<long long>(eta)));
    }
  }
  text += ", " + std::to_string(counters_.failed.load()) + " failed";
  return text;
}

void ProgressReporter::draw(bool final) {
  // Called with mutex_ held.
  const std::string text = line();
  if (mode_ == Mode::Live) {
    // One column stays free: a line that fills the last one makes some
    // terminals wrap, and the next "\r" then redraws on a new line.
    int columns = columns_ ? columns_() : TerminalColumns(STDERR_FILENO);
    if (columns <= 0) columns = kUnknownColumns;
    out_ << "\r" << FitColumns(text, columns - 1) << "\x1b[K" << std::flush;
    drawn_ = true;
  } else if (!final) {
    out_ << text << "\n" << std::flush;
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
