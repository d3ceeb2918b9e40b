#pragma once
// Which certificates a web request trusts. Internal to lumbrin_http.

#include <memory>
#include <string>

#include "http/curl_handles.h"
#include "http/web_request.h"

namespace lumbrin {

// What a transfer needs kept alive while libcurl may still read it.
using TrustHold = std::shared_ptr<const void>;

// The trust an extra CA file of `tls` adds; null when there is none to add
// (no file, an unusable one, or verification turned off). What it holds is
// read by the transfer's TLS set-up: keep it until the transfer has ended.
// The same file gives the same hold until the file changes.
[[nodiscard]] TrustHold TrustOf(const TlsSettings& tls);

// Sets the verification options of `easy` for `tls` and `trust` (from
// TrustOf(tls)).
//
// An extra CA file adds to the trust libcurl has by default. The certificate
// store holding both is parsed once per file (a system bundle takes tens of
// milliseconds to parse, which every new connection used to pay), on a
// thread of its own while the first connection is being made, and given to
// each new connection from an SSL_CTX callback. The extra file's path is
// also set as CURLOPT_CAINFO: libcurl compares that setting before it reuses
// a connection or a TLS session, so a connection verified with the extra
// trust is never reused by a request without it. Safe from any thread.
void SetTlsOptions(CURL* easy, const TlsSettings& tls, const TrustHold& trust);

}  // namespace lumbrin
