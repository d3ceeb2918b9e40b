#pragma once
// A stand-in for the cloud gallery service: a real HTTP or HTTPS server on
// 127.0.0.1 with generated sample data and fault knobs. Used by tests,
// benchmarks and the demo; never linked into the product.
//
// What it answers (all paths relative to baseUrl()):
//   GET  /gallery/user/timeline?ts=T            day keys of the account (cookie checked)
//   GET  /gallery/user/galleries?ts=T&startDate=D&endDate=D&pageNum=P&pageSize=S
//                                                page P (0-based, see setPaging) of size S of day D (cookie
//                                                checked); each picture with its size and, below 64 MB, its
//                                                sha1
//   GET  /gallery/storage?ts=T&id=I&callBack=N  {"data":{"url":".../dl?a=1&b=2&c=3&callback=N&id=I"}}
//                                                (cookie checked)
//   GET  /dl?...&callback=N&id=I                N({"url":".../file/<token>","meta":"<meta>"})
//   POST /file/<token>  body "meta=<meta>"      the file's bytes, streamed
//   GET  /thumb/<hex id>.bmp                    a small generated picture (cookie checked); the
//                                                thumbnail of every picture whose thumbnail was not given
// A wrong or missing cookie gets {"code":401,"info":"login"}: no day keys, no url.
//
// Thread contract: every member may be called from any thread, also while
// the server runs; knob changes apply to requests that arrive afterwards.
// The picture list and the cookie are fixed at construction, but for the
// generated thumbnail addresses, which name the server and are set by
// start(). stop() (and the destructor) interrupts delays and stalls and
// returns once every server thread has ended.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace lumbrin::fake {

struct FakePicture {
  std::string day;  // 8 digits, "YYYYMMDD"
  std::string id;
  std::string fileName;     // UTF-8
  std::string thumbnail;    // the large thumbnail's address
  std::uint64_t size = 0;   // bytes of the file
  std::string contentType;  // "image/jpeg" or "video/mp4"
};

struct FakeGalleryOptions {
  std::uint64_t seed = 1;
  int days = 3;  // consecutive days from 2021-03-01
  int picturesPerDay = 10;
  std::vector<int> picturesOfDay;  // when not empty: one day per entry, that many pictures
  // When not empty: exactly these pictures (day, id, fileName and size are
  // used; an empty thumbnail or contentType is filled in).
  std::vector<FakePicture> explicitPictures;
  // Mixes names like "../x.jpg", "a/b.jpg", "..\\y.jpg", "", control
  // characters and duplicates into the generated names.
  bool unsafeNames = false;
  bool https = false;  // certificate made at start; see caFile()
  std::string cookie = "session=fake-valid-cookie";
  std::uint64_t minSize = 1000;
  std::uint64_t maxSize = 200000;
  int port = 0;                 // 0: an ephemeral port
  int latencyMs = 0;            // see setLatencyMs
  int connectDelayMs = 0;       // see setConnectDelayMs
  int keepAliveMaxCount = 100;  // requests served per connection
  // Generated ids are 19-digit decimal numbers (odd, above 2^62, so no
  // double holds one exactly) and day pages send every all-digit id as a
  // JSON number instead of a string.
  bool idsAsNumbers = false;
};

enum class RequestKind { Timeline, Galleries, Storage, Wrapped, File, Thumbnail, Other };

// One fault for one kind of request. A request is hit when the fault has
// remaining uses, its id matches (when onlyId is set) and the seeded draw is
// below probability; each hit uses one of `remaining`.
struct Fault {
  int status = 0;             // answer with this HTTP status (0: the normal status)
  bool htmlPage = false;      // with status: an HTML error page instead of a JSON one
  bool truncate = false;      // announce the full Content-Length, send half, close
  int stallMs = 0;            // send headers and part of the body, then nothing for this long
  bool malformed = false;     // broken JSON; wrapped: wrong callback name; file: altered bytes
  bool noUrl = false;         // storage / wrapped answer without "url"
  bool resetMidBody = false;  // drop the connection after part of the body
  bool cutAnnounced = false;  // file: announce half the length and send that half (a "complete" short answer)
  int trickleMs = 0;          // file: send one byte, then wait this long, and so on
  // Storage, wrapped and day page answers: this many bytes of answer,
  // streamed without a length.
  std::uint64_t hugeBytes = 0;
  int retryAfterSeconds = -1;  // with status: a Retry-After header of this many seconds
  std::string contentType;     // JSON answers: sent under this type in place of theirs
  std::string onlyId;          // empty: every request of the kind
  int remaining = -1;          // -1: forever
  double probability = 1.0;
};

struct RecordedRequest {
  RequestKind kind = RequestKind::Other;
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw text after "?", empty when none
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int remotePort = 0;  // tells connections apart
  // First value of the header `name` (letter case ignored); empty when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool hasHeader(std::string_view name) const;
};

class FakeGallery {
public:
  explicit FakeGallery(FakeGalleryOptions options = {});
  ~FakeGallery();
  FakeGallery(const FakeGallery&) = delete;
  FakeGallery& operator=(const FakeGallery&) = delete;

  // Binds 127.0.0.1 and starts serving on background threads. False when the
  // port cannot be bound or the certificate cannot be made.
  [[nodiscard]] bool start();
  void stop();

  // "http://127.0.0.1:PORT" (or https), no trailing "/". Empty before start().
  [[nodiscard]] std::string baseUrl() const;
  [[nodiscard]] int port() const;
  [[nodiscard]] const std::string& validCookie() const;
  // PEM file of the server's self-signed CA certificate (https only; removed
  // with the object). Empty for http.
  [[nodiscard]] std::string caFile() const;

  [[nodiscard]] const std::vector<FakePicture>& pictures() const;
  // Day keys in timeline order.
  [[nodiscard]] std::vector<std::string> dayKeys() const;
  // The exact bytes the file request of `id` answers (empty for an unknown
  // id). Generated from (seed, id); costs the file's size in memory.
  [[nodiscard]] ByteBuffer contentOf(const std::string& id) const;
  // The n-th byte of that content, without building it.
  [[nodiscard]] std::uint8_t contentByte(const std::string& id, std::uint64_t n) const;

  void setFault(RequestKind kind, Fault fault);
  void clearFaults();
  void setLatencyMs(int ms);       // every answer goes out this long after its request came in
  void setConnectDelayMs(int ms);  // delay before the first answer of each new connection
  // With a valid cookie the timeline answers exactly this text (e.g. a huge
  // answer or one with stray digits). An empty text restores the normal answer.
  void setTimelineOverride(std::string text);
  // The session expires with the `afterRequests`-th request of `kind` (of
  // any kind for RequestKind::Other): from that request on, the cookie is
  // refused as a wrong one is. restoreSession() makes it valid again (the
  // user signed in anew).
  void expireSessionAfter(RequestKind kind, long afterRequests);
  // Every day page answers the same `count` pictures (ids "rep0", "rep1",
  // ...), whatever the day and page; 0 restores the normal pages.
  void setDayPageRepeat(int count);
  // Answers 429 to every request past `perSecond` within the last second
  // (those let through count), with "Retry-After: 1" when `retryAfter`;
  // 0 ends the throttling.
  void setThrottle(int perSecond, bool retryAfter);
  [[nodiscard]] std::uint64_t throttledAnswers() const;
  void restoreSession();
  // The day pages stop (or, with false, start again) listing picture `id`,
  // as when its owner deleted it on the service.
  void setPictureListed(const std::string& id, bool listed);
  // How the day gallery reads pageNum, as services differ in it.
  enum class Paging {
    FromZero,  // page 0 is the first
    FromOne,   // page 1 is the first; page 0 answers the same as page 1
    Ignored,   // every page answers the first one
  };
  void setPaging(Paging paging);

  // Sends every file (with `answersToo`, every JSON and wrapped answer and
  // thumbnail too) with "Content-Encoding: <encoding>", whatever the request
  // asked: "gzip" and "deflate" (zlib format) encode the bytes,
  // "raw-deflate" sends raw deflate data named "deflate" (as some servers
  // do), any other token is named with the bytes left as they are (which a
  // client cannot decode). Empty: bytes as they are, no header.
  void setContentEncoding(std::string encoding, bool answersToo = false);
  // After the `afterRequests`-th request from now the service goes away for
  // `seconds`: the connections in progress are dropped, new ones refused;
  // then it answers again on the same port. Once per call; 0 cancels one not
  // yet begun.
  void setOutage(long afterRequests, int seconds);
  // Outages begun and ended so far.
  [[nodiscard]] int outagesBegun() const;
  [[nodiscard]] int outagesEnded() const;

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  void clearRequests();
  [[nodiscard]] std::uint64_t connectionsAccepted() const;

  struct Impl;

private:
  bool startLocked(int port);  // with Impl::lifeMutex held
  void stopLocked();
  void runOutages();
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumbrin::fake
