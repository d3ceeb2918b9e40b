#pragma once
// The fake service's state, shared by its request handlers (handlers.cc)
// and its server (fake_gallery.cc). Internal to the fake.

#include <httplib.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_gallery.h"
#include "fake_text.h"
#include "test_certificate.h"

namespace lumbrin::fake {

struct FakeGallery::Impl {
  explicit Impl(FakeGalleryOptions o) : options(std::move(o)), rng(options.seed) {
    latencyMs = options.latencyMs;
    connectDelayMs = options.connectDelayMs;
    generatePictures();
  }

  // Fixed after construction.
  FakeGalleryOptions options;
  std::vector<FakePicture> pictures;
  std::vector<std::string> days;                          // timeline order
  std::map<std::string, std::vector<std::size_t>> byDay;  // day -> picture indexes
  std::map<std::string, std::size_t> byId;
  std::vector<std::size_t> servedThumbnails;  // pictures whose thumbnail this server answers

  // Server; touched only by start()/stop() (serialised by lifeMutex).
  std::mutex lifeMutex;
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  X509Ptr cert;
  PkeyPtr key;
  std::filesystem::path certDir;
  std::string base;  // guarded by mutex
  int boundPort = 0;
  int listenSocket = -1;       // the server's own socket, set while binding
  std::string thumbnailsBase;  // the address the thumbnails are named under

  // Knobs and records.
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::atomic<bool> stopping{false};  // changed under `mutex` (for `wake`), read anywhere
  std::map<RequestKind, Fault> faults;
  std::mt19937_64 rng;
  std::atomic<int> latencyMs{0};
  std::atomic<FakeGallery::Paging> paging{FakeGallery::Paging::FromZero};
  std::atomic<int> connectDelayMs{0};
  std::string timelineOverride;
  RequestKind expiryKind = RequestKind::Other;  // guarded by mutex
  long expiryCountdown = 0;                     // guarded by mutex; 0: no expiry planned
  std::atomic<bool> sessionExpired{false};
  std::atomic<int> dayPageRepeat{0};
  int throttleRate = 0;                                        // guarded by mutex; 0: no throttling
  bool throttleRetryAfter = false;                             // guarded by mutex
  std::deque<std::chrono::steady_clock::time_point> admitted;  // guarded by mutex
  std::uint64_t throttledCount = 0;                            // guarded by mutex
  std::map<std::string, std::string> sha1OfId;                 // guarded by mutex; filled on demand
  std::string contentEncoding;                                 // guarded by mutex; see setContentEncoding
  bool encodeAnswers = false;                                  // guarded by mutex
  long outageCountdown = 0;                                    // guarded by mutex; 0: none planned
  int outageSeconds = 0;                                       // guarded by mutex
  bool outageDue = false;                                      // guarded by mutex
  bool outageEnding = false;  // guarded by mutex: the outage thread is to end
  std::condition_variable outageWake;
  std::thread outageThread;  // started by the first setOutage
  std::atomic<int> outagesBegun{0};
  std::atomic<int> outagesEnded{0};
  bool downForOutage = false;      // guarded by lifeMutex
  std::set<std::string> unlisted;  // guarded by mutex; ids the day pages leave out
  std::vector<RecordedRequest> records;
  std::atomic<std::uint64_t> connections{0};

  void generatePictures();
  std::uint64_t contentKey(const std::string& id) const { return HashText(options.seed, id); }
  std::string metaOf(const std::string& id) const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016llx",
                  static_cast<unsigned long long>(HashText(options.seed ^ 0xABCDull, id)));
    return buf;
  }
  std::uint8_t byteAt(std::uint64_t key, const FakePicture& p, std::uint64_t n) const {
    if (p.contentType == "image/jpeg" && n < 3) return n == 1 ? 0xD8 : 0xFF;
    return static_cast<std::uint8_t>(SplitMix(key + n / 8) >> ((n % 8) * 8));
  }
  // byteAt over a range, a word at a time: byte by byte it cost the server
  // about 2 ms per 160 KB picture, enough to show in the exporter's benchmark.
  void fill(std::uint64_t key, const FakePicture& p, std::uint64_t offset, std::size_t count,
            char* out) const {
    std::uint64_t n = offset;
    for (std::size_t i = 0; i < count;) {
      const std::uint64_t word = SplitMix(key + n / 8);
      for (std::uint64_t b = n % 8; b < 8 && i < count; ++b, ++n, ++i)
        out[i] = static_cast<char>(word >> (b * 8));
    }
    for (std::uint64_t k = offset; k < 3 && k < offset + count; ++k) {
      out[k - offset] = static_cast<char>(byteAt(key, p, k));
    }
  }

  // Waits up to `ms`, returning early (false) when the server stops.
  bool pause(int ms) {
    if (ms <= 0) return true;
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping.load(); });
  }
  bool isStopping() {
    std::lock_guard lock(mutex);
    return stopping.load();
  }

  std::string baseUrl() const {
    std::lock_guard lock(mutex);
    return base;
  }

  bool cookieValid(const httplib::Request& req) const {
    if (sessionExpired.load()) return false;
    if (!req.has_header("Cookie")) return false;
    const auto sent = CookiePairs(req.get_header_value("Cookie"));
    const auto wanted = CookiePairs(options.cookie);
    if (wanted.empty()) return true;
    return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
      return std::find(sent.begin(), sent.end(), w) != sent.end();
    });
  }

  void record(RequestKind kind, const httplib::Request& req) {
    {
      std::lock_guard lock(mutex);
      if (expiryCountdown > 0 && (expiryKind == RequestKind::Other || expiryKind == kind) &&
          --expiryCountdown == 0) {
        sessionExpired.store(true);
      }
    }
    RecordedRequest r;
    r.kind = kind;
    r.method = req.method;
    r.path = req.path;
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    r.body = req.body;
    for (const auto& [n, v] : req.headers) r.headers.emplace_back(n, v);
    r.remotePort = req.remote_port;
    std::lock_guard lock(mutex);
    records.push_back(std::move(r));
  }

  // After an answer has gone out (the server's logger): counts towards a
  // planned outage, which thus begins after the planned answer.
  void answered() {
    std::lock_guard lock(mutex);
    if (outageCountdown > 0 && --outageCountdown == 0) {
      outageDue = true;
      outageWake.notify_all();
    }
  }

  std::optional<Fault> takeFault(RequestKind kind, const std::string& id) {
    std::lock_guard lock(mutex);
    if (throttleRate > 0) {
      // A sliding second: requests past the rate get 429; only those let
      // through count.
      const auto now = std::chrono::steady_clock::now();
      while (!admitted.empty() && now - admitted.front() >= std::chrono::seconds(1)) admitted.pop_front();
      if (static_cast<int>(admitted.size()) >= throttleRate) {
        Fault slowDown;
        slowDown.status = 429;
        slowDown.retryAfterSeconds = throttleRetryAfter ? 1 : -1;
        ++throttledCount;
        return slowDown;
      }
      admitted.push_back(now);
    }
    auto it = faults.find(kind);
    if (it == faults.end()) return std::nullopt;
    Fault& f = it->second;
    if (f.remaining == 0) return std::nullopt;
    if (!f.onlyId.empty() && f.onlyId != id) return std::nullopt;
    if (f.probability < 1.0) {
      const double draw = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
      if (draw >= f.probability) return std::nullopt;
    }
    if (f.remaining > 0) --f.remaining;
    return f;
  }

  // The latency is counted from the request's arrival: the handler does its
  // work at once and the answer waits in holdAnswer() until it is due, so
  // every answer takes the configured time rather than that plus the work.
  void begin(RequestKind kind, const httplib::Request& req) {
    const auto arrived = std::chrono::steady_clock::now();
    record(kind, req);
    const int ms = latencyMs.load();
    answerDue = ms > 0 ? std::optional(arrived + std::chrono::milliseconds(ms)) : std::nullopt;
  }
  // Runs after every handler, on its thread, before the answer is written.
  void holdAnswer() {
    if (!answerDue) return;
    const auto due = *answerDue;
    answerDue.reset();
    // The kernel may end a normal thread's sleep up to 50 us late to batch
    // wake-ups; an answer meant to take the configured time should not.
    static thread_local const bool exactTimers = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)exactTimers;
    // Slept without the shared lock, in slices short enough to see a stop.
    for (auto now = std::chrono::steady_clock::now(); now < due && !stopping.load();
         now = std::chrono::steady_clock::now())
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::milliseconds(5)));
  }
  static inline thread_local std::optional<std::chrono::steady_clock::time_point> answerDue;

  // Sends `body`, shaped by the fault's transport knobs.
  // The SHA-1 (hex) of the picture's content; empty above 64 MB, whose
  // digest would cost the listing too much time.
  std::string sha1Of(const FakePicture& p);

  // The encoding setContentEncoding asked for, for a file or an answer;
  // empty when the bytes go as they are.
  std::string encodingFor(bool file) {
    std::lock_guard lock(mutex);
    return file || encodeAnswers ? contentEncoding : std::string();
  }

  void send(httplib::Response& res, std::string body, const std::string& rightType,
            const std::optional<Fault>& fault, bool file = false) {
    const std::string& type = fault && !fault->contentType.empty() ? fault->contentType : rightType;
    if (const std::string encoding = encodingFor(file);
        !encoding.empty() && !(fault && fault->hugeBytes > 0)) {
      body = EncodeBody(std::move(body), encoding);
      res.set_header("Content-Encoding", encoding == "raw-deflate" ? "deflate" : encoding);
    }
    if (fault && fault->hugeBytes > 0) {
      // The answer's start, then spaces: valid-looking, endless-seeming.
      auto remaining = std::make_shared<std::uint64_t>(fault->hugeBytes);
      auto head = std::make_shared<std::string>(std::move(body));
      res.set_chunked_content_provider(type, [this, remaining, head](std::size_t, httplib::DataSink& sink) {
        if (*remaining == 0 || isStopping()) {
          sink.done();
          return true;
        }
        std::string chunk = head->empty() ? std::string(64 * 1024, ' ') : std::exchange(*head, std::string());
        if (chunk.size() > *remaining) chunk.resize(static_cast<std::size_t>(*remaining));
        *remaining -= chunk.size();
        return sink.write(chunk.data(), chunk.size());
      });
      return;
    }
    const bool cut = fault && (fault->truncate || fault->resetMidBody);
    const int stall = fault ? fault->stallMs : 0;
    if (!cut && stall <= 0) {
      res.set_content(body, type);
      return;
    }
    auto shared = std::make_shared<std::string>(std::move(body));
    const std::size_t half = shared->size() / 2;
    res.set_content_provider(shared->size(), type,
                             [this, shared, half, cut, stall, stalled = false](
                                 std::size_t offset, std::size_t, httplib::DataSink& sink) mutable {
                               if (offset < half) return sink.write(shared->data() + offset, half - offset);
                               if (cut) return false;
                               if (!stalled) {
                                 stalled = true;
                                 if (!pause(stall)) return false;
                               }
                               return sink.write(shared->data() + offset, shared->size() - offset);
                             });
  }

  bool answerStatusFault(httplib::Response& res, const std::optional<Fault>& fault) {
    if (!fault || fault->status == 0) return false;
    res.status = fault->status;
    if (fault->retryAfterSeconds >= 0)
      res.set_header("Retry-After", std::to_string(fault->retryAfterSeconds));
    if (fault->htmlPage) {
      res.set_content("<html><head><title>" + std::to_string(fault->status) +
                          "</title></head><body><h1>Service unavailable</h1></body></html>",
                      "text/html; charset=utf-8");
    } else {
      res.set_content("{\"code\":" + std::to_string(fault->status) + ",\"info\":\"error\"}",
                      "application/json;charset=UTF-8");
    }
    return true;
  }

  void install(httplib::Server& s);
  void onTimeline(const httplib::Request& req, httplib::Response& res);
  void onGalleries(const httplib::Request& req, httplib::Response& res);
  void onStorage(const httplib::Request& req, httplib::Response& res);
  void onWrapped(const httplib::Request& req, httplib::Response& res);
  void onFile(const httplib::Request& req, httplib::Response& res);
  void onThumbnail(const httplib::Request& req, httplib::Response& res);
  // The served thumbnails' addresses under `base`; before the server runs.
  void nameThumbnails(const std::string& base);
};

}  // namespace lumbrin::fake
