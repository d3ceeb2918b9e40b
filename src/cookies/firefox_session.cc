#include "cookies/firefox_session.h"

#include <fcntl.h>
#include <lz4.h>
#include <rapidjson/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumbrin::cookies {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic("mozLz40\0", 8);
constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kMaxFieldBytes = 16 * 1024;  // browsers cap a cookie at 4 KiB
constexpr unsigned kMaxDepth = 256;
// An LZ4 block cannot expand its input more than 255-fold.
constexpr std::size_t kMaxRatio = 255;

std::optional<std::string> ReadRegularFile(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > limit) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      if (got < 0) return std::nullopt;
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > limit) {
      ::close(fd);
      return std::nullopt;
    }
  }
}

// Session store JSON read as events: only the top-level "cookies" array is
// kept, one cookie object at a time.
class CookieCollector : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CookieCollector> {
public:
  std::vector<CookieRecord> records;

  bool Default() { return scalar(false); }  // null, and what else there is
  bool Bool(bool value) { return scalar(value); }
  bool Int(int value) { return integer(value); }
  bool Uint(unsigned value) { return integer(value); }
  bool Int64(std::int64_t value) { return integer(value); }
  bool Uint64(std::uint64_t value) {
    return integer(value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                 : static_cast<std::int64_t>(value));
  }
  bool Double(double value) {
    if (depth_ == 3 && field_ == "expiry" && value > 0) {
      expiry_ = value >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(value);
      return true;
    }
    return scalar(value != 0);
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (depth_ == 4) return scalar(length != 0);
    if (depth_ != 3 || !inCookies_) return true;
    const std::string_view value(text, length);
    if (value.size() > kMaxFieldBytes) {
      oversized_ = true;
      return true;
    }
    if (field_ == "host") current_.domain = value;
    if (field_ == "name") current_.name = value;
    if (field_ == "value") current_.value = value;
    if (field_ == "path") current_.path = value;
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (depth_ == 1) topKey_.assign(text, length);
    if (depth_ == 3) field_.assign(text, length);
    return true;
  }
  bool StartObject() {
    if (++depth_ > kMaxDepth) return false;
    if (inCookies_ && depth_ == 3) {
      current_ = CookieRecord{};
      current_.path.clear();
      expiry_ = 0;
      defaultContext_ = true;
      oversized_ = false;
      field_.clear();
    }
    if (inCookies_ && depth_ == 4) inAttributes_ = field_ == "originAttributes";
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    if (inCookies_ && depth_ == 3) finishCookie();
    if (depth_ == 4) inAttributes_ = false;
    --depth_;
    return true;
  }
  bool StartArray() {
    if (++depth_ > kMaxDepth) return false;
    if (depth_ == 2 && topKey_ == "cookies") inCookies_ = true;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    if (depth_ == 2) inCookies_ = false;
    --depth_;
    return true;
  }
  [[nodiscard]] bool tooMany() const { return tooMany_; }

private:
  // Any origin attribute but the zero, empty or false one names another
  // context: a container, a private window, a partition.
  bool scalar(bool set) {
    if (inCookies_ && depth_ == 4 && inAttributes_ && set) defaultContext_ = false;
    if (inCookies_ && depth_ == 3) {
      if (field_ == "secure") current_.secure = set;
    }
    return true;
  }
  bool integer(std::int64_t value) {
    if (inCookies_ && depth_ == 3 && field_ == "expiry") {
      expiry_ = value;
      return true;
    }
    return scalar(value != 0);
  }
  void finishCookie() {
    if (!defaultContext_ || oversized_ || current_.domain.empty() || current_.name.empty()) return;
    if (records.size() >= kMaxSessionCookies) {
      tooMany_ = true;
      return;
    }
    if (current_.path.empty()) current_.path = "/";
    current_.hostOnly = current_.domain.front() != '.';
    // Seconds, or milliseconds in newer versions; no cookie lasts to the
    // year 5000.
    if (expiry_ > 100000000000LL) expiry_ /= 1000;
    current_.expires = expiry_ > 0 ? expiry_ : 0;
    records.push_back(std::move(current_));
  }

  unsigned depth_ = 0;
  bool inCookies_ = false;
  bool inAttributes_ = false;
  std::string topKey_;
  std::string field_;
  CookieRecord current_;
  std::int64_t expiry_ = 0;
  bool defaultContext_ = true;
  bool oversized_ = false;
  bool tooMany_ = false;
};

}  // namespace

std::optional<std::string> DecodeMozLz4(std::string_view file) {
  if (file.size() < kHeaderBytes || file.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  const auto* header = reinterpret_cast<const unsigned char*>(file.data()) + kMagic.size();
  const std::size_t size = static_cast<std::size_t>(header[0]) | static_cast<std::size_t>(header[1]) << 8 |
                           static_cast<std::size_t>(header[2]) << 16 |
                           static_cast<std::size_t>(header[3]) << 24;
  const std::string_view block = file.substr(kHeaderBytes);
  // Checked before anything is allocated: a few bytes may claim gigabytes.
  if (size > kMaxSessionDecodedBytes || size > block.size() * kMaxRatio + 16 ||
      block.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
    return std::nullopt;
  }
  std::string text(size, '\0');
  const int decoded =
      LZ4_decompress_safe(block.data(), text.data(), static_cast<int>(block.size()), static_cast<int>(size));
  if (decoded < 0 || static_cast<std::size_t>(decoded) != size) return std::nullopt;
  return text;
}

std::optional<std::vector<CookieRecord>> SessionStoreCookies(std::string_view json) {
  CookieCollector collector;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(json.data(), json.size());
  const rapidjson::ParseResult ok = reader.Parse<rapidjson::kParseIterativeFlag>(stream, collector);
  if (!ok || collector.tooMany()) return std::nullopt;
  return std::move(collector.records);
}

SessionCookies ReadFirefoxSessionCookies(const fs::path& profileDir) {
  const fs::path backups = profileDir / "sessionstore-backups";
  // While Firefox runs it writes recovery.jsonlz4, keeping the one before
  // as recovery.baklz4; a clean exit leaves sessionstore.jsonlz4, and the
  // next start keeps that as previous.jsonlz4, so of those two the newer
  // holds the latest cookies.
  std::vector<fs::path> candidates = {backups / "recovery.jsonlz4", backups / "recovery.baklz4"};
  fs::path atExit = profileDir / "sessionstore.jsonlz4";
  fs::path previous = backups / "previous.jsonlz4";
  std::error_code error;
  const auto atExitTime = fs::last_write_time(atExit, error);
  const bool atExitKnown = !error;
  const auto previousTime = fs::last_write_time(previous, error);
  if (!error && atExitKnown && previousTime > atExitTime) std::swap(atExit, previous);
  candidates.push_back(atExit);
  candidates.push_back(previous);

  SessionCookies result;
  for (const fs::path& candidate : candidates) {
    const auto file = ReadRegularFile(candidate, kMaxSessionFileBytes);
    if (!file) continue;
    auto text = DecodeMozLz4(*file);
    if (!text) continue;
    auto records = SessionStoreCookies(*text);
    std::fill(text->begin(), text->end(), '\0');
    if (!records) continue;
    result.records = std::move(*records);
    result.file = candidate;
    result.written = fs::last_write_time(candidate, error);
    return result;
  }
  return result;
}

}  // namespace lumbrin::cookies
