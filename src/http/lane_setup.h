#pragma once
// What a lane's easy handle keeps between the requests it makes, and the
// set-up of a request on it. Internal to lumbrin_http; used by the thread
// that holds the lane.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/text.h"
#include "http/curl_handles.h"
#include "http/tls_trust.h"
#include "http/web_request.h"
#include "http/web_request_internal.h"

namespace lumbrin {

// Kept so that a worker's run of requests with the same settings sets only
// what changes: the connection settings the handle was configured with,
// what libcurl reads of them, and the header lists it sent lately.
struct LaneSetup {
  // The connection settings the handle holds (a key made by the request);
  // empty when it holds none, as after a reset.
  std::string connection;
  std::string nextConnection;  // the key of the request being set up
  TrustHold trust;
  SlistPtr proxyHeaders;
  char errorText[CURL_ERROR_SIZE] = {};

  // A header list as built for the inputs it was built from.
  struct Headers {
    int verb = -1;  // -1: unused
    unsigned flags = 0;
    LocalText headerText;
    LocalText cookie;
    LocalText referer;  // the address, when it is the default Referer
    SlistPtr list;
  };
  std::array<Headers, 4> headers;  // a worker's few kinds of request
  std::size_t nextHeaders = 0;     // the entry replaced next

  // The last merge of cookies that brought no new ones: its input and
  // result (the same input always gives the same result).
  bool merged = false;
  LocalText mergedFrom;
  LocalText mergedTo;
};

// Configures `easy` for the connection settings of `p` (session, protocols,
// time-outs, proxy and its credentials, TLS trust, redirects, callbacks),
// unless it holds them already.
void ConfigureLane(CURL* easy, const WebRequestParams& p, WebSession& session, LaneSetup& setup,
                   const detail::WebTimeouts& timeouts);

// The header list of `p` (its cookie already stripped), from the lane's
// recent lists when one was built for the same inputs, else built and kept
// there. Null when libcurl cannot make it.
[[nodiscard]] const curl_slist* HeadersFor(LaneSetup& setup, const WebRequestParams& p, int method,
                                           std::string_view verb, bool hasBody);

}  // namespace lumbrin
