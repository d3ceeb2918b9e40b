#include "cli/cookie_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "text/charset.h"

namespace lumbrin::cli {
namespace {

std::optional<std::string> ReadBounded(std::istream& stream) {
  std::string text;
  char buffer[4096];
  while (stream) {
    stream.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<std::size_t>(stream.gcount()));
    if (text.size() > kMaxCookieBytes) return std::nullopt;
  }
  if (stream.bad()) return std::nullopt;
  return text;
}

}  // namespace

LocalText CookieFromText(std::string_view raw) {
  if (raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
  std::string joined;
  while (!raw.empty()) {
    const auto end = raw.find_first_of("\r\n");
    std::string_view line = raw.substr(0, end);
    raw.remove_prefix(end == std::string_view::npos ? raw.size() : end + 1);
    // A pair split over lines is the browser's copy, not ours to mend; only
    // the separators around the break are normalised.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == ';')) {
      line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) continue;
    if (!joined.empty()) joined += "; ";
    joined += line;
  }
  return Utf8ToLocal(joined);
}

std::string UnreadableFileProblem(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    switch (errno) {
      case ENOENT: return "no such file";
      case EACCES: return "permission denied";
      case ENOTDIR: return "no such file";
      default: return std::strerror(errno);
    }
  }
  if (S_ISDIR(info.st_mode)) return "it is a folder";
  if (::access(path.c_str(), R_OK) != 0) return "permission denied";
  return {};
}

std::optional<LocalText> ReadCookie(const std::string& path, std::istream& in, std::string* problem) {
  const auto failed = [problem](std::string why) -> std::optional<LocalText> {
    if (problem != nullptr) *problem = std::move(why);
    return std::nullopt;
  };
  std::optional<std::string> raw;
  if (path == "-") {
    raw = ReadBounded(in);
  } else {
    if (std::string why = UnreadableFileProblem(path); !why.empty()) return failed(std::move(why));
    std::ifstream file(path, std::ios::binary);
    if (!file) return failed("it cannot be opened");
    raw = ReadBounded(file);
  }
  if (!raw) return failed("larger than " + std::to_string(kMaxCookieBytes / 1024) + " KiB, or unreadable");
  return CookieFromText(*raw);
}

}  // namespace lumbrin::cli
