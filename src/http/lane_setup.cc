#include "http/lane_setup.h"

#include <cstdint>
#include <utility>

#include "base/ascii.h"
#include "http/request_headers.h"
#include "http/session_pool.h"
#include "http/transfer.h"
#include "text/local_text.h"

namespace lumbrin {
namespace {

// The connection settings of a request in one key: a handle configured
// with the same key needs none of them set again.
void ConnectionKey(std::string& key, const WebRequestParams& p, const TrustHold& trust, bool keepSpares,
                   const detail::WebTimeouts& timeouts) {
  key.clear();
  const auto add = [&key](std::string_view text) {
    key += std::to_string(text.size());
    key += ':';
    key += text;
  };
  add(p.proxy);
  add(p.proxyUser);
  add(p.proxyPassword);
  add(p.tls.caFile);
  const int target = p.credentialTarget.value_or(1);
  key += target == 1 ? 'p' : target == 0 ? 's' : 'n';
  key += p.tls.insecure ? 'i' : 'v';
  key += p.noRedirect ? 'n' : 'r';
  key += keepSpares ? 'k' : 'o';
  key += timeouts.clientDefaults ? 'd' : 't';
  key += std::to_string(timeouts.connectMs);
  key += ':';
  key += std::to_string(reinterpret_cast<std::uintptr_t>(trust.get()));
}

// Session, protocols, time-outs, proxy and redirects: everything about
// where and how the request connects, the same from request to request.
void SetConnectionOptions(CURL* easy, const WebRequestParams& p, WebSession& session, char* errorText,
                          bool keepSpares, const detail::WebTimeouts& timeouts) {
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A cancelled lookup must not hold the caller until the resolver thread ends.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  if (session.impl().share) curl_easy_setopt(easy, CURLOPT_SHARE, session.impl().share.get());
  if (keepSpares) session.impl().spares.install(easy);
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

}  // namespace

const curl_slist* HeadersFor(LaneSetup& setup, const WebRequestParams& p, int method, std::string_view verb,
                             bool hasBody) {
  const bool defaults = p.addDefaultHeaders.value_or(true);
  const bool normalise = p.normaliseHeaderNames.value_or(true);
  constexpr LocalView kReferer = "Referer:";
  const bool refererFromUrl = defaults && (!ContainsIgnoringAsciiCase(p.headerText, kReferer) ||
                                           FindIgnoringAsciiCase(p.headerText, kReferer) == LocalView::npos);
  const unsigned flags = (defaults ? 1u : 0u) | (normalise ? 2u : 0u) | (p.cookie != nullptr ? 4u : 0u) |
                         (hasBody ? 8u : 0u) | (refererFromUrl ? 16u : 0u);
  const LocalView cookie = p.cookie != nullptr ? LocalView(*p.cookie) : LocalView();
  const LocalView referer = refererFromUrl ? LocalView(p.url) : LocalView();
  for (LaneSetup::Headers& kept : setup.headers) {
    if (kept.verb == method && kept.flags == flags && kept.headerText == p.headerText &&
        kept.cookie == cookie && kept.referer == referer)
      return kept.list.get();
  }
  LaneSetup::Headers& entry = setup.headers[setup.nextHeaders];
  setup.nextHeaders = (setup.nextHeaders + 1) % setup.headers.size();
  entry.verb = -1;
  entry.list = RequestHeaders(p.cookie, HeaderTextWithDefaults(p, verb)).toSlist(hasBody);
  if (!entry.list) return nullptr;
  entry.flags = flags;
  entry.headerText = p.headerText;
  entry.cookie = cookie;
  entry.referer = referer;
  entry.verb = method;
  return entry.list.get();
}

void ConfigureLane(CURL* easy, const WebRequestParams& p, WebSession& session, LaneSetup& setup,
                   const detail::WebTimeouts& timeouts) {
  TrustHold trust = TrustOf(p.tls);
  const bool keepSpares = session.impl().keepSpares.load();
  std::string& key = setup.nextConnection;
  ConnectionKey(key, p, trust, keepSpares, timeouts);
  if (key == setup.connection) return;
  // Unconfigured until the last option is set, should one of them throw.
  setup.connection.clear();
  curl_easy_reset(easy);
  setup.trust.reset();
  setup.proxyHeaders.reset();
  SetConnectionOptions(easy, p, session, setup.errorText, keepSpares, timeouts);
  SetTlsOptions(easy, p.tls, trust);
  setup.trust = std::move(trust);
  setup.proxyHeaders = SetCredentials(easy, p);
  SetTransferCallbacks(easy);
  setup.connection.swap(key);
}

}  // namespace lumbrin
