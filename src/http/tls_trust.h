#pragma once
// Which certificates a web request trusts. Internal to lumbrin_http.

#include <string>

#include "http/curl_handles.h"
#include "http/web_request.h"

namespace lumbrin {

// The CA bundle libcurl trusts by default plus the caller's extra file, as
// one PEM blob. Handing it over as CURLOPT_CAINFO_BLOB (rather than adding
// certificates in an SSL_CTX callback) makes it part of the TLS settings that
// libcurl compares before it reuses a connection or a TLS session, so a
// connection verified with the extra trust is never reused by a request
// without it. Cached per file; safe to call from any thread.
[[nodiscard]] std::string TrustBundle(const std::string& caFile);

// Sets the verification options of `easy` for `tls`. `trust` receives the
// PEM blob libcurl then reads without copying: it must outlive the transfer.
void SetTlsOptions(CURL* easy, const TlsSettings& tls, std::string& trust);

}  // namespace lumbrin
