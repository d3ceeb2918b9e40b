#include "http/web_request.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "http/curl_handles.h"
#include "http/header_text.h"
#include "http/lane_setup.h"
#include "http/request_headers.h"
#include "http/session_pool.h"
#include "http/transfer.h"
#include "http/web_request_internal.h"

namespace lumbrin {
namespace {

// Indexed by kMethodGet .. kMethodConnect (web_request.h).
constexpr std::array<const char*, 8> kVerbs = {"GET",     "POST",   "HEAD",  "PUT",
                                               "OPTIONS", "DELETE", "TRACE", "CONNECT"};
constexpr std::int64_t kDefaultTimeoutMs = 15000;

// True when the request must not be sent at all; says so in p.info.
bool CancelledBeforeSending(const WebRequestParams& p, const CancelToken* token) {
  if (token == nullptr || !token->cancelled()) return false;
  if (p.info) {
    *p.info = WebResponseInfo{};
    p.info->cancelled = true;
    p.info->error = "cancelled before sending";
  }
  return true;
}

// The verb and the body: bytes when given, else the text as its bytes.
// Returns whether a body goes out. libcurl reads the body from `p` without
// copying it.
bool SetVerbAndBody(CURL* easy, const WebRequestParams& p, std::string_view verb) {
  const bool useBytes = !p.bodyBytes.empty();
  const char* bodyData = useBytes ? reinterpret_cast<const char*>(p.bodyBytes.data()) : p.bodyText.data();
  const std::size_t bodySize = useBytes ? p.bodyBytes.size() : p.bodyText.size();
  // Every setting of the handle's previous request is replaced: its verb,
  // its body (which is gone) and whether it wanted one.
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  if ((verb == "GET" && bodySize == 0) || verb == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (verb == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return false;
  }
  curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bodySize == 0 ? "" : bodyData);
  if (verb != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.data());
  return true;
}

// How a transfer ended, as Perform hands it on.
struct Ending {
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  bool timedOut = false;
  bool completed = false;
};

void ReportInfo(WebResponseInfo* out, CURL* easy, const Transfer& t, const Ending& end,
                const char* errorText) {
  if (out == nullptr) return;
  WebResponseInfo& info = *out;
  info = WebResponseInfo{};
  long code = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK)
    info.status = static_cast<int>(code);
  if (info.status == 0) info.status = t.status;
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    info.contentLength = static_cast<std::uint64_t>(length);
  info.bodyBytes = t.received;
  char* type = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
    info.contentType = type;
  info.completed = end.completed;
  info.cancelled = end.cancelled;
  info.timedOut = end.timedOut || end.result == CURLE_OPERATION_TIMEDOUT;
  info.tooSlow = t.tooSlow;
  if (t.decoder) info.contentEncoding = t.decoder->name();
  info.encodingUnknown = t.encodingUnknown;
  info.encodingBroken = t.decoder != nullptr && !t.decoder->error().empty();
  if (!end.completed) {
    if (!t.refusal.empty())
      info.error = t.refusal;
    else if (errorText[0] != '\0')
      info.error = errorText;
    else
      info.error = curl_easy_strerror(end.result);
  }
}

// Response headers, status and cookies into the caller's out parameters. A
// failed transfer reports like a failed send: no headers, status 0.
void ReportHeadersAndCookies(const WebRequestParams& p, Transfer& t, bool completed, LaneSetup& setup) {
  if (!completed) t.headers.clear();
  if (p.status != nullptr) *p.status = completed ? t.status : 0;
  const bool merge = p.mergeCookies.value_or(true) && p.cookie != nullptr;
  if (merge || p.newCookies != nullptr) {
    // Set-Cookie matches only in this case, so an answer without it brings none.
    LocalText collected =
        t.headers.find("Set-Cookie") == LocalText::npos ? LocalText() : CollectSetCookies(t.headers);
    if (merge && collected.empty() && p.cookie->empty()) {
      // Nothing merged with nothing.
    } else if (merge && collected.empty()) {
      // The same cookie merged with nothing gives the same result each time.
      if (!setup.merged || setup.mergedFrom != *p.cookie) {
        setup.merged = false;
        setup.mergedFrom = *p.cookie;
        setup.mergedTo = MergeCookieText(*p.cookie, collected);
        setup.merged = true;
      }
      *p.cookie = setup.mergedTo;
      collected = setup.mergedTo;
    } else if (merge) {
      collected = MergeCookieText(*p.cookie, collected);
    }
    if (p.newCookies != nullptr) *p.newCookies = std::move(collected);
  }
  if (p.responseHeaders != nullptr) *p.responseHeaders = std::move(t.headers);
}

ByteBuffer Perform(const WebRequestParams& p) {
  const CancelToken* token = p.cancel != nullptr ? p.cancel : CurrentCancelToken();
  if (CancelledBeforeSending(p, token)) return {};
  const int method = (p.method < kMethodGet || p.method > kMethodConnect) ? kMethodGet : p.method;
  const std::string_view verb = kVerbs[static_cast<std::size_t>(method)];

  CurlGlobalInit();
  WebSession& session = p.requestObject != nullptr ? *p.requestObject : DefaultWebSession();
  // The lane goes back to the pool at the end of this scope, after every
  // object libcurl reads during the transfer is gone from the easy handle's
  // use (the handle is out of its multi handle by then).
  struct LaneHold {
    WebSession::Impl& pool;
    WebSession::Impl::Lane lane;
    ~LaneHold() {
      if (!lane.multi || !lane.easy || !lane.setup) return;
      // Out of its multi handle also when the transfer ended in a throw.
      curl_multi_remove_handle(lane.multi.get(), lane.easy.get());
      pool.giveBack(std::move(lane));
    }
  } hold{session.impl(), session.impl().lease()};
  if (!hold.lane.easy || !hold.lane.multi || !hold.lane.setup) return {};
  CURL* easy = hold.lane.easy.get();
  LaneSetup& setup = *hold.lane.setup;

  const detail::WebTimeouts timeouts = detail::TimeoutsFor(p.timeoutSeconds);
  ConfigureLane(easy, p, session, setup, timeouts);
  setup.errorText[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_URL, p.url.c_str());
  if (p.cookie != nullptr) StripCookiePrefixes(*p.cookie);
  const bool hasBody = SetVerbAndBody(easy, p, verb);
  const curl_slist* headerList = HeadersFor(setup, p, method, verb, hasBody);
  if (headerList == nullptr) return {};
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);

  Transfer t;
  t.params = &p;
  t.easy = easy;
  PointCallbacksAt(easy, t);

  const auto started = std::chrono::steady_clock::now();
  Ending end;
  end.result = RunTransfer(hold.lane.multi.get(), easy, t, token,
                           timeouts.clientDefaults ? 0 : timeouts.inactivityMs, end.cancelled, end.timedOut);
  const bool ok = end.result == CURLE_OK && !t.refused && FinishBody(t);
  if (ok && p.sink != nullptr && !t.beginSink()) t.refused = true;
  end.completed = ok && !t.refused;

  WebResponseInfo observed;
  ReportInfo(p.info != nullptr       ? p.info
             : p.observer != nullptr ? &observed
                                     : nullptr,
             easy, t, end, setup.errorText);
  if (p.observer != nullptr) {
    p.observer->requestEnded(
        verb, p.url, p.info != nullptr ? *p.info : observed,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
  }
  ReportHeadersAndCookies(p, t, end.completed, setup);
  if (!end.completed || p.sink != nullptr) return {};
  return std::move(t.body);
}

}  // namespace

namespace detail {

WebTimeouts TimeoutsFor(int timeoutSeconds) noexcept {
  WebTimeouts t;
  if (timeoutSeconds == -1) {
    t.clientDefaults = true;
    return t;
  }
  const std::int64_t ms = timeoutSeconds < 1 ? kDefaultTimeoutMs : std::int64_t{timeoutSeconds} * 1000;
  t.connectMs = ms;
  t.inactivityMs = ms;
  return t;
}

}  // namespace detail

ByteBuffer WebRequest(const WebRequestParams& params) {
  try {
    return Perform(params);
  } catch (...) {
    return {};
  }
}

std::string Base64Encode(const ByteBuffer& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0u) |
                                (left > 2 ? std::uint32_t{bytes[i + 2]} : 0u);
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(left > 1 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[group & 63] : '=');
  }
  return out;
}

}  // namespace lumbrin
