#include "http/transfer.h"

#include <algorithm>
#include <string>

#include "http/request_headers.h"

namespace lumbrin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxResponseHeaderBytes = std::size_t{1} << 20;

size_t OnHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  try {
    t.touch();
    t.moved += len;
    std::string_view line(data, len);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      // A new response (interim, redirect or final): only the last one counts.
      t.headers.clear();
      t.status = 0;
      t.encodingChecked = false;
      t.decoder.reset();
      const std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
          code = code * 10 + (line[i] - '0');
        t.status = code;
      }
      return len;
    }
    while (!line.empty() && IsLineBreak(line.back())) line.remove_suffix(1);
    if (line.empty()) return len;
    if (t.headers.size() + line.size() + 2 > kMaxResponseHeaderBytes) {
      t.refused = true;
      t.refusal = "response headers too large";
      return 0;
    }
    t.headers.append(line);
    t.headers.append("\r\n");
    return len;
  } catch (...) {
    t.refused = true;
    return 0;
  }
}

// Hands on body bytes as the caller gets them (decoded): into the sink, or
// into the bounded in-memory body. False, with the refusal set, stops the
// transfer.
bool Deliver(Transfer& t, const std::uint8_t* data, std::size_t len) {
  const WebRequestParams& p = *t.params;
  if (p.sink != nullptr) {
    if (!t.beginSink() || !p.sink->write(data, len)) {
      t.refused = true;
      t.refusal = "body refused by its receiver";
      return false;
    }
    return true;
  }
  if (len > p.maxBodyBytes - std::min(p.maxBodyBytes, t.body.size())) {
    t.refused = true;
    t.refusal = "response body too large";
    return false;
  }
  t.body.insert(t.body.end(), data, data + len);
  return true;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  try {
    t.touch();
    const WebRequestParams& p = *t.params;
    // Only a successful answer's body is decoded: another status tells all
    // there is to tell, and an error page in an odd encoding must not hide it.
    if (!t.encodingChecked && (t.status < 200 || t.status > 299)) {
      t.encodingChecked = true;
    } else if (!t.encodingChecked) {
      t.encodingChecked = true;
      std::string refusal;
      t.decoder = ContentDecoder::ForHeaders(t.headers, refusal);
      if (!refusal.empty()) {
        t.refused = true;
        t.encodingUnknown = true;
        t.refusal = std::move(refusal);
        return CURL_WRITEFUNC_ERROR;
      }
    }
    if (p.sink == nullptr && t.body.empty() && t.received == 0) {
      curl_off_t announced = -1;
      if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
          announced > 0 && static_cast<std::uint64_t>(announced) > p.maxBodyBytes) {
        t.refused = true;
        t.refusal = "response body too large";
        return CURL_WRITEFUNC_ERROR;
      }
    }
    t.received += len;
    t.moved += len;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    if (!t.decoder) return Deliver(t, bytes, len) ? len : CURL_WRITEFUNC_ERROR;
    // Decoded bytes meet the same bounds as plain ones, so a small body
    // that inflates without end is refused once it passes them.
    if (!t.decoder->feed(bytes, len,
                         [&t](const std::uint8_t* out, std::size_t n) { return Deliver(t, out, n); })) {
      if (!t.refused) {
        t.refused = true;
        t.refusal = t.decoder->error();
      }
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  } catch (...) {
    t.refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
}

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  if (dlnow != t.lastDown || ulnow != t.lastUp) {
    // Downloaded bytes are counted as they are written; uploads only here.
    if (ulnow > t.lastUp) t.moved += static_cast<std::uint64_t>(ulnow - t.lastUp);
    t.lastDown = dlnow;
    t.lastUp = ulnow;
    t.touch();
  }
  return 0;
}

}  // namespace

bool FinishBody(Transfer& t) {
  if (!t.decoder || t.decoder->finish()) return true;
  t.refused = true;
  t.refusal = t.decoder->error();
  return false;
}

void SetTransferCallbacks(CURL* easy) {
  // Bodies reach OnBody as they came; a Content-Encoding is undone there.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

void PointCallbacksAt(CURL* easy, Transfer& t) {
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
}

CURLcode RunTransfer(CURLM* raw, CURL* easy, Transfer& t, const CancelToken* token, std::int64_t inactivityMs,
                     bool& cancelled, bool& timedOut) {
  if (curl_multi_add_handle(raw, easy) != CURLM_OK) return CURLE_FAILED_INIT;

  // The token is only read and waited on here; addWaker/removeWaker are
  // non-const merely because they change the list of waiters.
  auto* watched = const_cast<CancelToken*>(token);
  const std::uint64_t waker = watched ? watched->addWaker([raw] { curl_multi_wakeup(raw); }) : 0;

  CURLcode result = CURLE_OK;
  bool finished = false;
  t.touch();
  // The low-speed limit: consecutive windows from the start, each of which
  // must move at least its share of bytes.
  const WebRequestParams& p = *t.params;
  const bool lowSpeed = p.lowSpeedBytesPerSecond > 0 && p.lowSpeedSeconds > 0;
  const std::chrono::milliseconds window(std::int64_t{p.lowSpeedSeconds} * 1000);
  const std::uint64_t windowShare = lowSpeed ? static_cast<std::uint64_t>(p.lowSpeedBytesPerSecond) *
                                                   static_cast<std::uint64_t>(p.lowSpeedSeconds)
                                             : 0;
  auto windowStart = Clock::now();
  std::uint64_t windowBytes = t.moved;
  for (;;) {
    if (watched && watched->cancelled()) {
      cancelled = true;
      break;
    }
    int running = 0;
    if (curl_multi_perform(raw, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(raw, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    int waitMs = 1000;
    if (inactivityMs > 0) {
      const auto idleFor =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.lastActivity).count();
      if (idleFor >= inactivityMs) {
        timedOut = true;
        break;
      }
      waitMs = static_cast<int>(std::min<std::int64_t>(waitMs, inactivityMs - idleFor));
    }
    if (lowSpeed) {
      const auto now = Clock::now();
      if (now - windowStart >= window) {
        if (t.moved - windowBytes < windowShare) {
          timedOut = true;
          t.tooSlow = true;
          t.refusal = "too slow: under " + std::to_string(p.lowSpeedBytesPerSecond) + " bytes/s over " +
                      std::to_string(p.lowSpeedSeconds) + " s";
          break;
        }
        windowStart = now;
        windowBytes = t.moved;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(windowStart + window - now).count();
      waitMs = static_cast<int>(std::clamp<std::int64_t>(left, 1, waitMs));
    }
    if (curl_multi_poll(raw, nullptr, 0, waitMs, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  if (watched) watched->removeWaker(waker);
  curl_multi_remove_handle(raw, easy);
  if (cancelled) return CURLE_ABORTED_BY_CALLBACK;
  if (timedOut) return CURLE_OPERATION_TIMEDOUT;
  if (!finished && result == CURLE_OK) return CURLE_RECV_ERROR;
  return result;
}

}  // namespace lumbrin
