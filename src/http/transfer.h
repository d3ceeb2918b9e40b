#pragma once
// One transfer: the state its callbacks share, and the run on a leased multi
// handle that a cancel can wake. Internal to lumbrin_http; everything here is
// used on the requesting thread (the cancel's waker excepted).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/cancel.h"
#include "base/text.h"
#include "http/content_decoding.h"
#include "http/curl_handles.h"
#include "http/session_pool.h"
#include "http/web_request.h"

namespace lumbrin {

// Everything the callbacks of one transfer share; lives on the requesting
// thread's stack for the whole transfer.
struct Transfer {
  const WebRequestParams* params = nullptr;
  ByteBuffer body;
  LocalText headers;
  int status = 0;
  bool sinkBegun = false;
  bool refused = false;  // our own callback ended the transfer
  std::string refusal;
  std::uint64_t received = 0;  // body bytes as they came, before any decoding
  // The final response's Content-Encoding, looked at with its first body
  // byte; null while the body goes on as it came.
  bool encodingChecked = false;
  bool encodingUnknown = false;
  std::unique_ptr<ContentDecoder> decoder;
  std::uint64_t moved = 0;  // header, body and upload bytes: what the low-speed limit counts
  bool tooSlow = false;     // the low-speed limit ended the transfer
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  curl_off_t lastUp = 0;
  curl_off_t lastDown = 0;
  CURL* easy = nullptr;

  void touch() { lastActivity = std::chrono::steady_clock::now(); }
  bool beginSink() {
    if (params->sink == nullptr || sinkBegun) return true;
    sinkBegun = true;
    return params->sink->begin(status, headers);
  }
};

// Sets the header, body and progress callbacks of `easy`; they stay set
// from one transfer to the next.
void SetTransferCallbacks(CURL* easy);
// Points the callbacks of `easy` at `t` for its transfer.
void PointCallbacksAt(CURL* easy, Transfer& t);

// After a transfer that ended well: false (with t.refused and t.refusal
// set) when the body's encoded data ended before its end.
bool FinishBody(Transfer& t);

// Runs the transfer on `multi` (a leased lane's, used by this thread alone)
// so that the wait can be woken by a cancel; `easy` is out of `multi` again
// on return. Returns libcurl's result; sets the flags for our own endings
// (the low-speed limit of t.params sets t.tooSlow and t.refusal besides
// timedOut).
CURLcode RunTransfer(CURLM* multi, CURL* easy, Transfer& t, const CancelToken* token,
                     std::int64_t inactivityMs, bool& cancelled, bool& timedOut);

}  // namespace lumbrin
