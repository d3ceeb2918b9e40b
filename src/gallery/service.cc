/*
 * Builds the gallery service's addresses and headers, sends GETs with the current cookie, and
 * turns each answer into a Judged verdict. Callers use the verdict to choose between retrying,
 * giving up and asking for a new sign-in. JudgeTransfer looks only at the transfer. AskTimeline,
 * AskDayPage and AskStorageLink then read the body and may change the verdict, for example to
 * SessionRejected when an answer carries code 401 or lacks its content. With AnswerReader::Fast
 * each answer is first read by the fast member reader, and the JSON object is used only when that
 * returns nothing. Throttled answers carry the Retry-After delay from their headers.
 */
#include "gallery/service.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string>

#include "base/ascii.h"
#include "data/json_object.h"
#include "data/regex_matcher.h"
#include "gallery/answer_reader.h"
#include "gallery/digest.h"
#include "gallery/timestamp.h"
#include "http/header_text.h"
#include "http/http_date.h"
#include "text/charset.h"
#include "text/local_text.h"
#include "text/percent_encoding.h"
#include "text/web_address.h"

namespace lumbrin {
namespace {

LocalText FreshStamp(RunContext& context) {
  return MakeTimestamp(context.clock(), NowOleDate(context.clock()));
}

Judged Transient(std::string reason) {
  return {Verdict::Transient, std::move(reason)};
}

// An answer in the service's error form {"code":401,...}: the service wants
// the user to sign in again.
bool AsksToSignIn(JsonObject& answer) {
  // Only the text "401" counts; any other code, or none, is no sign-in request.
  return answer.getText("code") == "401";
}

// The fast reader answers when it can read the text. Otherwise a full parse decides, and text that
// does not parse is no sign-in request.
bool AsksToSignIn(LocalView text, AnswerReader reader) {
  if (reader == AnswerReader::Fast) {
    if (const auto read = FastReadMembers(text, {"code"})) return (*read)[0] == "401";
  }
  JsonObject answer;
  return answer.parse(text) && AsksToSignIn(answer);
}

Judged SignInAgain() {
  return {Verdict::SessionRejected, "the service asks to sign in again"};
}

}  // namespace

std::string DefaultServiceUrl() {
  return LUMBRIN_SERVICE_URL;
}

// Returns the text with its trailing slashes removed, not a rebuilt form, so the address keeps the
// letter case it was written in.
std::string ServiceBaseAddress(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const std::optional<WebAddress> address = WebAddress::Parse(url);
  if (!address || !address->isWeb() || address->hasUserInfo() || address->path() != "/" ||
      address->hasQuery() || address->hasFragment()) {
    return {};
  }
  // "host:0" is no port to connect to.
  if (address->port() && (*address->port() < 1 || *address->port() > 65535)) return {};
  return std::string(url);
}

LocalText ServiceBase(RunContext& context) {
  LocalText base = context.service().baseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

LocalText ServicePageAddress(RunContext& context) {
  return ServiceBase(context) + "/gallery/h5";
}

LocalText ServiceHeaderText(std::initializer_list<std::pair<LocalView, LocalView>> headers) {
  // As a name-value list writes them: "name: value" lines joined by CR LF.
  // Made for every request, so written into one string of the right size.
  std::size_t size = 0;
  // 4 covers ": " and CR LF. The last line has no CR LF, so two bytes are spare. Example:
  // {"a","b"},{"cc","d"} reserves 6 + 7 = 13 for the 11 bytes of "a: b\r\ncc: d".
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
  LocalText text;
  text.reserve(size);
  for (const auto& [name, value] : headers) {
    if (!text.empty()) text += "\r\n";
    text.append(name).append(": ").append(value);
  }
  return text;
}

LocalText PageHeaderText(RunContext& context) {
  return ServiceHeaderText({{"referer", ServicePageAddress(context)}, {"user-agent", kServiceUserAgent}});
}

WebRequestParams ServiceRequestParams(RunContext& context, LocalText url, std::size_t maxBytes) {
  const ServiceSettings& service = context.service();
  WebRequestParams params;
  params.url = std::move(url);
  params.timeoutSeconds = service.timeoutSeconds;
  params.lowSpeedBytesPerSecond = service.lowSpeedBytesPerSecond;
  params.lowSpeedSeconds = service.lowSpeedSeconds;
  params.tls.caFile = service.caFile;
  params.tls.insecure = service.insecure;
  params.maxBodyBytes = maxBytes;
  params.requestObject = service.session;
  params.observer = service.observer;
  return params;
}

LocalText AnswerText(const ByteBuffer& body) {
  // The text ends at the first zero byte, so a zero inside an answer cuts off the rest.
  const ByteBuffer local = RecodeBytes(body);
  const auto end = std::find(local.begin(), local.end(), std::uint8_t{0});
  return LocalText(local.begin(), end);
}

bool IsWebAddress(LocalView url) {
  // More than the scheme alone.
  const auto startsWith = [url](std::string_view prefix) {
    return url.size() > prefix.size() && StartsWithIgnoringAsciiCase(url, prefix);
  };
  return startsWith("http://") || startsWith("https://");
}

LocalText QueryValue(LocalView value) {
  return PercentEncode(LocalToUtf8(value), PercentMode::kQueryComponent);
}

namespace {

// The first matching case wins, so the order decides. A too-slow transfer counts as Transient even
// when its encoding is also unknown.
Judged JudgeBrokenTransfer(const WebResponseInfo& info) {
  if (info.tooSlow) return Transient(info.error);
  // Asking again brings the same encoding; broken encoded data is like a cut body.
  if (info.encodingUnknown) return {Verdict::Permanent, info.error};
  if (info.encodingBroken) return Transient(info.error);
  if (info.timedOut) return Transient("timed out");
  // Our own bound on an answer: asking again brings the same answer.
  if (info.error == "response body too large" || info.error == "response headers too large") {
    return {Verdict::Permanent, "the answer is too large (" + info.error + ")"};
  }
  // An untrusted certificate must say so: "connection failed" alone sends
  // the user looking at the network instead of at --ca-file.
  if (info.status == 0 && FindIgnoringAsciiCase(info.error, "certificate") != LocalView::npos) {
    return Transient("the service's certificate is not trusted (" + info.error + "); see --ca-file");
  }
  // Status 0 means no answer began. Otherwise headers came and the body was cut short, which is
  // marked cutOff.
  if (info.status == 0) return Transient("connection failed");
  Judged judged = Transient("connection broke off");
  judged.cutOff = true;
  return judged;
}

}  // namespace

// A cancel is judged first, then an incomplete transfer, then the status. Example: 429 gives
// Transient and throttled, 404 gives Permanent, and 200 gives Ok with an empty reason.
Judged JudgeTransfer(const WebResponseInfo& info) {
  if (info.cancelled) return {Verdict::Cancelled, "cancelled"};
  if (info.status == 0 || !info.completed) {
    Judged judged = JudgeBrokenTransfer(info);
    judged.unanswered = info.status == 0;
    return judged;
  }
  std::string http = "HTTP " + std::to_string(info.status);
  if (info.status == 429 || info.status == 503) {
    Judged judged = Transient(std::move(http));
    judged.throttled = true;
    return judged;
  }
  // 503 is taken above, so here it never appears without its throttled mark.
  if (info.status >= 500 || info.status == 408) return Transient(std::move(http));
  if (info.status == 401 || info.status == 403) return {Verdict::SessionRejected, std::move(http)};
  if (info.status != 200) return {Verdict::Permanent, std::move(http)};
  return {};
}

// Only the first Retry-After line counts, and an unreadable value there returns -1 without looking
// further. Examples: "120" gives 120, "9999" gives 300, a date 60 seconds after now gives 60, and
// a past date gives 0.
int RetryAfterSeconds(LocalView headers, std::int64_t now) {
  for (const LocalText& line : SplitLocal(headers, "\r\n")) {
    constexpr std::string_view kName = "retry-after:";
    if (!StartsWithIgnoringAsciiCase(line, kName)) continue;
    const std::string value = TrimBlanks(LocalView(line).substr(kName.size()));
    std::int64_t seconds = -1;
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
      // With more than nine digits the value is capped without calling stoll, which could overflow
      // on a long value.
      seconds = value.size() > 9 ? kMaxRetryAfterSeconds : std::stoll(value);
    } else {
      const auto date = ParseHttpDate(value);
      if (!date) return -1;
      seconds = static_cast<std::int64_t>(date->time_since_epoch().count()) - now;
    }
    return static_cast<int>(std::clamp<std::int64_t>(seconds, 0, kMaxRetryAfterSeconds));
  }
  return -1;
}

void NoteRetryAfter(Judged& judged, LocalView headers) {
  if (!judged.throttled) return;
  // Uses the wall clock from std::time rather than the context's clock.
  judged.retryAfterSeconds = RetryAfterSeconds(headers, static_cast<std::int64_t>(std::time(nullptr)));
}

TextAnswer GetWithCookie(RunContext& context, LocalText url, std::size_t maxBytes) {
  TextAnswer answer;
  // Kept in a local so that params.cookie points at live text for the whole request.
  LocalText cookie = context.cookieText();
  WebRequestParams params = ServiceRequestParams(context, std::move(url), maxBytes);
  params.method = kMethodGet;
  params.cookie = &cookie;
  params.headerText = PageHeaderText(context);
  params.info = &answer.info;
  LocalText headers;
  params.responseHeaders = &headers;
  // When beforeRequest refuses, no request is sent and the answer is judged cancelled.
  if (!context.beforeRequest()) {
    answer.info.cancelled = true;
    answer.judged = JudgeTransfer(answer.info);
    return answer;
  }
  answer.text = AnswerText(WebRequest(params));
  answer.judged = JudgeTransfer(answer.info);
  NoteRetryAfter(answer.judged, headers);
  return answer;
}

LocalText TimelineAddress(RunContext& context) {
  return ServiceBase(context) + std::string(kTimelinePath) + "?ts=" + FreshStamp(context);
}

LocalText DayPageAddress(RunContext& context, LocalView dayKey, int pageNum) {
  const LocalText day(dayKey);
  // The same day is both start and end, so a page covers one day, kGalleryPageSize pictures at a
  // time.
  return ServiceBase(context) + std::string(kDayGalleryPath) + "?ts=" + FreshStamp(context) +
         "&startDate=" + day + "&endDate=" + day + "&pageNum=" + std::to_string(pageNum) +
         "&pageSize=" + std::to_string(kGalleryPageSize);
}

// Matches "20" followed by six digits, so a run of eight digits inside a longer number also
// counts. Matches are numbered from 1.
std::vector<LocalText> DayKeysIn(LocalView timeline) {
  RegexMatcher matcher;
  std::vector<LocalText> days;
  if (matcher.execute("20[\\d]{6}", timeline)) {
    days.reserve(static_cast<std::size_t>(matcher.matchCount()));
    for (int k = 1; k <= matcher.matchCount(); ++k) days.push_back(matcher.matchText(k));
  }
  return days;
}

TimelineOutcome AskTimeline(RunContext& context) {
  TimelineOutcome outcome;
  TextAnswer answer = GetWithCookie(context, TimelineAddress(context));
  outcome.info = std::move(answer.info);
  outcome.judged = std::move(answer.judged);
  // Only Cancelled and Transient stop here; a Permanent or SessionRejected body is still searched
  // for days.
  if (outcome.judged.verdict == Verdict::Cancelled || outcome.judged.verdict == Verdict::Transient)
    return outcome;
  outcome.dayKeys = DayKeysIn(answer.text);
  if (outcome.dayKeys.empty()) {
    // A refused cookie still gets a well-formed answer, only without days.
    if (outcome.judged.ok()) outcome.judged = {Verdict::SessionRejected, "the timeline holds no day"};
  } else {
    // Finding days makes the verdict Ok even when the transfer was judged Permanent or
    // SessionRejected.
    outcome.judged = {};
  }
  return outcome;
}

// Appends to `pictures` and keeps what is already there. Parsing fails unless data.galleries is an
// array.
bool ReadDayPage(LocalView answer, const std::string& dayKey, std::vector<ListedPicture>& pictures,
                 AnswerReader reader) {
  if (reader == AnswerReader::Fast) {
    if (const std::optional<bool> read = FastReadDayPage(answer, dayKey, pictures)) return *read;
  }
  JsonObject page;
  if (!page.parse(answer) || page.kindOf("data.galleries") != kJsonArray) return false;
  const int n = page.count("data.galleries");
  // A negative count reserves nothing.
  pictures.reserve(pictures.size() + static_cast<std::size_t>(n > 0 ? n : 0));
  for (int i = 0; i < n; ++i) {
    const LocalText item = "data.galleries[" + std::to_string(i) + "].";
    ListedPicture picture;
    picture.thumbnail = page.getText(item + "bigThumbnailInfo.data");
    picture.fileName = page.getText(item + "fileName");
    picture.id = page.getText(item + "id");
    picture.day = dayKey;
    const LocalText size = page.getText(item + "size");
    std::uint64_t stated = 0;
    const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), stated);
    // The size is kept only when the whole text is a decimal number; "" or "12kb" leaves
    // statedSize empty.
    if (!size.empty() && error == std::errc() && end == size.data() + size.size())
      picture.statedSize = stated;
    picture.statedSha1 = NormalisedSha1(page.getText(item + "sha1"));
    pictures.push_back(std::move(picture));
  }
  return true;
}

DayPageOutcome AskDayPage(RunContext& context, const std::string& dayKey, int pageNum) {
  DayPageOutcome outcome;
  TextAnswer answer = GetWithCookie(context, DayPageAddress(context, dayKey, pageNum), kMaxDayPageBytes);
  outcome.info = std::move(answer.info);
  outcome.judged = std::move(answer.judged);
  // Any verdict that is not Ok returns with no pictures.
  if (!outcome.judged.ok()) return outcome;
  // A day answer without its list is no empty day: it is a garbled or
  // refused answer, and the day's pictures would silently go missing.
  const AnswerReader reader = context.service().answerReader;
  if (!ReadDayPage(answer.text, dayKey, outcome.pictures, reader)) {
    if (AsksToSignIn(answer.text, reader)) {
      outcome.judged = SignInAgain();
    } else {
      outcome.judged = Transient("the day's answer holds no picture list");
      outcome.judged.suspect = true;
    }
  }
  return outcome;
}

// The body is read even after a failed transfer, and a failed verdict is kept, so a link may come
// with a verdict that is not Ok. The callback name reuses the same stamp as ts.
StorageOutcome AskStorageLink(RunContext& context, LocalView id) {
  StorageOutcome outcome;
  const LocalText ts = FreshStamp(context);
  TextAnswer answer = GetWithCookie(context,
                                    ServiceBase(context) + std::string(kStoragePath) + "?ts=" + ts +
                                        "&id=" + QueryValue(id) + "&callBack=dl_img_cb_" + ts + "_1",
                                    kMaxLinkAnswerBytes);
  outcome.info = std::move(answer.info);
  outcome.judged = std::move(answer.judged);
  if (context.service().answerReader == AnswerReader::Fast) {
    if (const auto read = FastReadMembers(answer.text, {"data.url", "code"})) {
      outcome.link = (*read)[0];
      // A sign-in request is taken only when there is no link, the transfer went well and the code
      // is "401".
      if (outcome.link.empty() && outcome.judged.ok() && (*read)[1] == "401") outcome.judged = SignInAgain();
      return outcome;
    }
  }
  JsonObject object;
  if (!object.parse(answer.text)) {
    // "Garbled" replaces only an Ok verdict; a failed transfer keeps its own verdict.
    if (outcome.judged.ok()) outcome.judged = Transient("garbled storage answer");
    return outcome;
  }
  outcome.link = object.getText("data.url");
  if (outcome.link.empty() && outcome.judged.ok() && AsksToSignIn(object)) outcome.judged = SignInAgain();
  return outcome;
}

}  // namespace lumbrin
