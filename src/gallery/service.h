#pragma once
// The one place that speaks the gallery service: its addresses, the headers
// every request carries, the day pattern of the timeline, the JSON paths of
// the day page and the storage answer, and the verdict on an answer. The
// window's routines and the exporter both reach the service through these.
//
// All routines are callable from any thread; requests watch the calling
// thread's CurrentCancelToken() and read only the context's cookie, service
// settings and clock.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "gallery/host.h"
#include "http/web_request.h"

namespace lumbrin {

// The browser the service expects to talk to (its web pages check it).
inline constexpr std::string_view kServiceUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/99.0.4844.74 Safari/537.36 Edg/99.0.1150.46";

// The service's request paths, below its base address. A browser sends the
// session cookie with a request only when the cookie's path covers it.
inline constexpr std::string_view kTimelinePath = "/gallery/user/timeline";
inline constexpr std::string_view kDayGalleryPath = "/gallery/user/galleries";
inline constexpr std::string_view kStoragePath = "/gallery/storage";
inline constexpr std::string_view kServicePaths[] = {kTimelinePath, kDayGalleryPath, kStoragePath};

// Pictures per day gallery page; a page holding fewer ends the day.
inline constexpr int kGalleryPageSize = 30;

// The service's base address this build was made for.
[[nodiscard]] std::string DefaultServiceUrl();

// `url` as a service base address: "http://" or "https://" (any letter case)
// and a host with an optional port, nothing else (no path, query, fragment
// or user info, which a base address cannot carry safely); trailing "/" are
// dropped. Empty when `url` is no such address.
[[nodiscard]] std::string ServiceBaseAddress(std::string_view url);

// The service's base address as local text, without a trailing "/".
[[nodiscard]] LocalText ServiceBase(RunContext& context);
// The gallery page every request names as its referer.
[[nodiscard]] LocalText ServicePageAddress(RunContext& context);

// Header text of the (name, value) pairs in order: "name: value" lines joined by CR LF.
[[nodiscard]] LocalText ServiceHeaderText(std::initializer_list<std::pair<LocalView, LocalView>> headers);
// "referer" (the gallery page) and "user-agent": what every GET carries.
[[nodiscard]] LocalText PageHeaderText(RunContext& context);

// Bounds on the answers read whole: they are parsed by the script engine
// and must not grow with what a server sends. Each is far above what the
// service sends (a timeline of decades of days is well under 1 MB, a day
// page of 30 pictures ~20 KB, a link answer under 1 KB) and far below
// trouble, also with 64 jobs at once. A larger answer fails for good.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{32} << 20;     // timeline
inline constexpr std::size_t kMaxDayPageBytes = std::size_t{8} << 20;     // one day page
inline constexpr std::size_t kMaxLinkAnswerBytes = std::size_t{1} << 20;  // storage and link answers

// A request to `url` with the context's time-out and TLS settings and an
// answer bound of `maxBytes`; everything else is left at the routine's
// defaults.
[[nodiscard]] WebRequestParams ServiceRequestParams(RunContext& context, LocalText url,
                                                    std::size_t maxBytes = kMaxAnswerBytes);

// The UTF-8 answer as local text, up to its first zero byte.
[[nodiscard]] LocalText AnswerText(const ByteBuffer& body);

// True for an absolute http:// or https:// address (any letter case). The
// service hands out follow-up addresses; nothing else is ever fetched, so an
// answer cannot point the client at local files or other protocols.
[[nodiscard]] bool IsWebAddress(LocalView url);

// The UTF-8 bytes of local text `value`, every byte outside the unreserved
// set of RFC 3986 written as %XX, so a value taken from an answer cannot
// change the query it is put into.
[[nodiscard]] LocalText QueryValue(LocalView value);

// ---- Verdicts --------------------------------------------------------------

enum class Verdict {
  Ok,
  Transient,        // worth another attempt: transport error, time-out, 5xx, 408, 429, a garbled answer
  Permanent,        // another attempt gives the same answer
  SessionRejected,  // the service does not take the cookie (any more)
  Cancelled,
};

struct Judged {
  Verdict verdict = Verdict::Ok;
  std::string reason;  // short, printable, never holds the cookie
  // The answer may mean that the session has ended (a day page without its
  // list, a storage answer without a link): worth a check of the session
  // (SessionWatch) before anything else.
  bool suspect = false;
  // No answer came at all (connection refused, name not found, time-out).
  bool unanswered = false;
  // The answer began and its connection was lost: what a service going away
  // mid-answer looks like, so worth asking whether it is still there.
  bool cutOff = false;
  // The service asked to slow down (HTTP 429 or 503); retryAfterSeconds is
  // its Retry-After (seconds, capped at kMaxRetryAfterSeconds), -1 when it
  // named none.
  bool throttled = false;
  int retryAfterSeconds = -1;
  [[nodiscard]] bool ok() const { return verdict == Verdict::Ok; }
};

// How a finished request went, before its body is looked at.
[[nodiscard]] Judged JudgeTransfer(const WebResponseInfo& info);

// The longest pause a Retry-After is taken for.
inline constexpr int kMaxRetryAfterSeconds = 300;

// The Retry-After of answer headers `headers` (header text): delay-seconds
// or an HTTP date (taken against `now`, seconds since the epoch), capped at
// kMaxRetryAfterSeconds; -1 when there is none or it cannot be read.
[[nodiscard]] int RetryAfterSeconds(LocalView headers, std::int64_t now);

// `judged` with the Retry-After of `headers` when it is throttled.
void NoteRetryAfter(Judged& judged, LocalView headers);

// ---- Requests --------------------------------------------------------------

// An answer read whole as local text, with how its transfer went.
struct TextAnswer {
  LocalText text;
  WebResponseInfo info;
  Judged judged;  // of the transfer only
};

// A GET of `url` with the cookie of this moment and the page headers, as
// every request of the listing and the storage request send it.
[[nodiscard]] TextAnswer GetWithCookie(RunContext& context, LocalText url,
                                       std::size_t maxBytes = kMaxAnswerBytes);

// The timeline address, with a fresh time stamp.
[[nodiscard]] LocalText TimelineAddress(RunContext& context);
// Page `pageNum` of `dayKey`, with a fresh time stamp.
[[nodiscard]] LocalText DayPageAddress(RunContext& context, LocalView dayKey, int pageNum);

// Every day key in the timeline's text, in order, repeats kept: the text is
// searched, not parsed, so a key anywhere in it counts.
[[nodiscard]] std::vector<LocalText> DayKeysIn(LocalView timeline);

struct TimelineOutcome {
  Judged judged;  // SessionRejected when the answer holds no day key
  WebResponseInfo info;
  std::vector<LocalText> dayKeys;  // as DayKeysIn
};
[[nodiscard]] TimelineOutcome AskTimeline(RunContext& context);

struct ListedPicture {
  LocalText id;
  LocalText thumbnail;
  LocalText fileName;
  std::string day;
  // What the day page states of the file, when it does ("size", "sha1"):
  // a download that disagrees is no good copy.
  std::optional<std::uint64_t> statedSize;
  std::string statedSha1;  // lower-case hex; empty when not stated
};

// The pictures of a day page's answer; false when it holds no picture list
// (a garbled or refused answer, which is no empty day).
[[nodiscard]] bool ReadDayPage(LocalView answer, const std::string& dayKey,
                               std::vector<ListedPicture>& pictures,
                               AnswerReader reader = AnswerReader::Script);

struct DayPageOutcome {
  Judged judged;
  WebResponseInfo info;
  std::vector<ListedPicture> pictures;  // in the page's order
};
[[nodiscard]] DayPageOutcome AskDayPage(RunContext& context, const std::string& dayKey, int pageNum);

struct StorageOutcome {
  Judged judged;
  WebResponseInfo info;
  LocalText link;  // "data.url"; empty when the answer has none
};
// The storage request for picture `id`; judged Transient when the answer is
// no JSON. Whether the link is usable is the link chain's to say.
[[nodiscard]] StorageOutcome AskStorageLink(RunContext& context, LocalView id);

}  // namespace lumbrin
