/*
 * Maps a run's summary to an exit code and writes its failures file, escaping service text so it
 * cannot break a line or a terminal. The file is rebuilt whole each time, written to a dot-named
 * temporary and renamed over the old one.
 */
#include "export/summary.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace lumbrin::exporter {

std::string Printable(const std::string& text, bool field) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // In a field, a raw tab or backslash would blur the tab-separated columns, so both are
    // escaped. Outside a field, a tab is kept as it is.
    if (c == '\t') {
      out += field ? "\\t" : "\t";
    } else if (c == '\\' && field) {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

int ExitCodeOf(const Summary& s) {
  if (s.interrupted) return kExitInterrupted;
  if (s.sessionExpired) return kExitCookie;
  if (!s.unreachable.empty()) return kExitUnreachable;
  // An unlisted day fails the run just as a failed picture does.
  return s.failed.empty() && s.unlistedDays.empty() ? kExitOk : kExitSomeFailed;
}

bool UpdateFailuresFile(const std::filesystem::path& folder, const Summary& s) {
  const std::filesystem::path target = folder / kFailuresFileName;
  std::error_code ec;
  if (s.failed.empty() && s.unlistedDays.empty()) {
    std::filesystem::remove(target, ec);
    return !ec;
  }
  std::string text = "# Pictures the last export could not save: id, file name, reason (tab separated).\n";
  for (const FailedDay& day : s.unlistedDays) {
    text += "day " + Printable(day.day, true) +
            "\t-\tthe day could not be listed: " + Printable(day.reason, true) + "\n";
  }
  for (const FailedPicture& p : s.failed) {
    text += Printable(p.id, true) + "\t" + Printable(p.name, true) + "\t" + Printable(p.reason, true) + "\n";
  }
  const std::filesystem::path temporary = folder / ("." + std::string(kFailuresFileName) + ".tmp");
  // O_NOFOLLOW refuses a link planted under the temporary name, and mode 0600 gives read and write
  // to the owner only.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A short write or a failed close keeps the old file and removes the partial temporary.
  const bool written = done == text.size();
  const bool ok = ::close(fd) == 0 && written;
  if (!ok || std::rename(temporary.c_str(), target.c_str()) != 0) {
    std::filesystem::remove(temporary, ec);
    return false;
  }
  return true;
}

}  // namespace lumbrin::exporter
