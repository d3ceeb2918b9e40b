#include "http/web_request.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include "http/curl_handles.h"
#include "http/header_text.h"
#include "http/request_headers.h"
#include "http/session_pool.h"
#include "http/tls_trust.h"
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

// Session, protocols, time-outs, proxy and address: everything about where
// and how the request connects.
void SetConnectionOptions(CURL* easy, const WebRequestParams& p, WebSession& session, char* errorText,
                          const detail::WebTimeouts& timeouts) {
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A cancelled lookup must not hold the caller until the resolver thread ends.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  if (session.impl().share) curl_easy_setopt(easy, CURLOPT_SHARE, session.impl().share.get());
  if (session.impl().keepSpares.load()) session.impl().spares.install(easy);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  // Time-outs: per phase, never on the whole transfer, so big files may take
  // as long as data keeps flowing.
  if (!timeouts.clientDefaults)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connectMs));

  // An empty proxy also keeps libcurl from taking one from the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, p.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Server headers (the cookie among them) never go into a proxy's CONNECT.
  curl_easy_setopt(easy, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);

  curl_easy_setopt(easy, CURLOPT_URL, p.url.c_str());
  if (!p.noRedirect) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // The cookie and credentials stay with the host they were given for.
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  }
}

// The proxy or server credentials. Returns the proxy's own header list,
// which libcurl reads during the transfer: the caller keeps it until then.
SlistPtr SetCredentials(CURL* easy, const WebRequestParams& p) {
  SlistPtr proxyHeaders;
  if (p.proxy.empty() || p.proxyUser.empty()) return proxyHeaders;
  const int target = p.credentialTarget.value_or(1);
  if (target == 1) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, p.proxyUser.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, p.proxyPassword.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    const LocalText pair = p.proxyUser + ":" + p.proxyPassword;
    const std::string line =
        "Proxy-Authorization: Basic " + Base64Encode(ByteBuffer(pair.begin(), pair.end()));
    // Only for the proxy: in a CONNECT tunnel it must not reach the server.
    proxyHeaders.reset(curl_slist_append(nullptr, line.c_str()));
    curl_easy_setopt(easy, CURLOPT_PROXYHEADER, proxyHeaders.get());
  } else if (target == 0) {
    curl_easy_setopt(easy, CURLOPT_USERNAME, p.proxyUser.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, p.proxyPassword.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
  return proxyHeaders;
}

// The verb and the body: bytes when given, else the text as its bytes.
// Returns whether a body goes out. libcurl reads the body from `p` without
// copying it.
bool SetVerbAndBody(CURL* easy, const WebRequestParams& p, std::string_view verb) {
  const bool useBytes = !p.bodyBytes.empty();
  const char* bodyData = useBytes ? reinterpret_cast<const char*>(p.bodyBytes.data()) : p.bodyText.data();
  const std::size_t bodySize = useBytes ? p.bodyBytes.size() : p.bodyText.size();
  if (verb == "GET" && bodySize == 0) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    return false;
  }
  if (verb == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return false;
  }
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
void ReportHeadersAndCookies(const WebRequestParams& p, const Transfer& t, bool completed) {
  const LocalText responseHeaders = completed ? t.headers : LocalText();
  if (p.responseHeaders != nullptr) *p.responseHeaders = responseHeaders;
  if (p.status != nullptr) *p.status = completed ? t.status : 0;
  LocalText collected = CollectSetCookies(responseHeaders);
  if (p.mergeCookies.value_or(true) && p.cookie != nullptr) collected = MergeCookieText(*p.cookie, collected);
  if (p.newCookies != nullptr) *p.newCookies = std::move(collected);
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
      if (!lane.multi || !lane.easy) return;
      // Out of its multi handle also when the transfer ended in a throw.
      curl_multi_remove_handle(lane.multi.get(), lane.easy.get());
      pool.giveBack(std::move(lane));
    }
  } hold{session.impl(), session.impl().lease()};
  if (!hold.lane.easy || !hold.lane.multi) return {};
  CURL* easy = hold.lane.easy.get();
  char errorText[CURL_ERROR_SIZE] = {0};

  // Everything libcurl reads during the transfer lives until its end here.
  const detail::WebTimeouts timeouts = detail::TimeoutsFor(p.timeoutSeconds);
  SetConnectionOptions(easy, p, session, errorText, timeouts);
  TrustHold trust;
  SetTlsOptions(easy, p.tls, trust);
  const LocalText headerText = HeaderTextWithDefaults(p, verb);
  const SlistPtr proxyHeaders = SetCredentials(easy, p);
  const HeaderList headers = RequestHeaders(p, headerText);
  const bool hasBody = SetVerbAndBody(easy, p, verb);
  const SlistPtr headerList = headers.toSlist(hasBody);
  if (!headerList) return {};
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList.get());

  Transfer t;
  t.params = &p;
  t.easy = easy;
  SetTransferCallbacks(easy, t);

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
             easy, t, end, errorText);
  if (p.observer != nullptr) {
    p.observer->requestEnded(
        verb, p.url, p.info != nullptr ? *p.info : observed,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
  }
  ReportHeadersAndCookies(p, t, end.completed);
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
