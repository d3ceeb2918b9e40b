/*
 * Keeps a run's start, end, result word, exit code and session expiry as text meta entries of the
 * export state, and reads them back so a status needs no network. Numbers are stored as decimal
 * text and parsed strictly. Pictures the service no longer lists live in the state's gone set;
 * their ids become id-and-path pairs sorted by path.
 */
#include "export/run_record.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace lumbrin::exporter {
namespace {

constexpr const char* kRunStarted = "run.started";
constexpr const char* kRunEnded = "run.ended";
constexpr const char* kRunResult = "run.result";
constexpr const char* kRunExit = "run.exit";
constexpr const char* kSessionExpires = "session.expires";

// Only a whole decimal integer counts. Empty text, trailing characters or a value beyond int64
// give nothing, so an empty meta entry reads as unknown.
std::optional<std::int64_t> ParseInt(const std::string& text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

std::vector<KeptPicture> KeptOf(ExportState& state, const std::vector<std::string>& ids) {
  std::vector<KeptPicture> kept;
  for (const std::string& id : ids) {
    // A mark without a record names no file: nothing kept.
    if (std::optional<SavedPicture> saved = state.find(id)) kept.push_back({id, std::move(saved->path)});
  }
  // Sorted by path, so the list comes out in folder order whatever order the ids came in.
  std::sort(kept.begin(), kept.end(),
            [](const KeptPicture& a, const KeptPicture& b) { return a.path < b.path; });
  return kept;
}

}  // namespace

std::string IsoLocalTime(std::time_t when) {
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return {};
  char text[40];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local) == 0) return {};
  // strftime's "+0200" as ISO 8601's "+02:00".
  const std::string_view iso = text;
  if (iso.size() < 5) return std::string(iso);
  // strftime's "+0200" splits before its last two digits: "+02" + ":" + "00". Text shorter than
  // five characters is returned as it is.
  return std::string(iso.substr(0, iso.size() - 2)) + ":" + std::string(iso.substr(iso.size() - 2));
}

std::string IsoLocalDate(std::time_t when) {
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return {};
  char text[16];
  return std::strftime(text, sizeof text, "%Y-%m-%d", &local) == 0 ? std::string() : std::string(text);
}

std::string RunResultWord(int exitCode, const Summary* summary) {
  // The summary's reasons for stopping win over the exit code, in the order ExitCodeOf checks
  // them, so an expired session reads as "session expired" rather than the code's "cookie
  // rejected".
  if (summary != nullptr) {
    if (summary->interrupted) return "interrupted";
    if (summary->sessionExpired) return "session expired";
    if (!summary->unreachable.empty()) return "unreachable";
  }
  switch (exitCode) {
    case kExitOk:
      return "complete";
    case kExitSomeFailed:
      return "some failed";
    case kExitCookie:
      return "cookie rejected";
    case kExitFolder:
      return "folder error";
    case kExitUnreachable:
      return "unreachable";
    case kExitInterrupted:
    case 129:  // SIGHUP
    case 131:  // SIGQUIT
      return "interrupted";
    default:
      return "internal error";
  }
}

// Clears what the previous run left, so a run killed before RecordRunEnd reads as started, with no
// end and the result "running".
void RecordRunStart(ExportState& state, std::time_t now, std::int64_t sessionExpires) {
  (void)state.setMeta(kRunStarted, IsoLocalTime(now));
  (void)state.setMeta(kRunEnded, "");
  (void)state.setMeta(kRunResult, "running");
  (void)state.setMeta(kRunExit, "");
  // Only a known expiry replaces the one known before: a cookie given as
  // header text says nothing about its expiry.
  if (sessionExpires > 0) (void)state.setMeta(kSessionExpires, std::to_string(sessionExpires));
}

void RecordRunEnd(ExportState& state, std::time_t now, int exitCode, const Summary* summary) {
  (void)state.setMeta(kRunEnded, IsoLocalTime(now));
  (void)state.setMeta(kRunResult, RunResultWord(exitCode, summary));
  (void)state.setMeta(kRunExit, std::to_string(exitCode));
}

RunRecord ReadRunRecord(ExportState& state) {
  RunRecord record;
  record.started = state.meta(kRunStarted);
  record.ended = state.meta(kRunEnded);
  record.result = state.meta(kRunResult);
  // A code outside 0..255 cannot be an exit status and is dropped, leaving exitCode unknown.
  if (const auto code = ParseInt(state.meta(kRunExit)); code && *code >= 0 && *code <= 255) {
    record.exitCode = static_cast<int>(*code);
  }
  if (const auto expires = ParseInt(state.meta(kSessionExpires)); expires && *expires > 0) {
    record.sessionExpires = *expires;
  }
  return record;
}

std::vector<KeptPicture> MarkNoLongerListed(ExportState& state,
                                            const std::function<bool(const std::string&)>& listed,
                                            bool complete) {
  std::vector<std::string> gone;
  // A complete listing marks every recorded id it missed. An incomplete one only rechecks the ids
  // marked before, so it can clear marks but never add them.
  if (complete) {
    state.forEachId([&](std::string&& id) {
      if (!listed(id)) gone.push_back(std::move(id));
      return true;
    });
  } else {
    for (std::string& id : state.gone()) {
      if (!listed(id)) gone.push_back(std::move(id));
    }
  }
  (void)state.setGone(gone);
  return KeptOf(state, gone);
}

std::vector<KeptPicture> NoLongerListed(ExportState& state) {
  return KeptOf(state, state.gone());
}

}  // namespace lumbrin::exporter
