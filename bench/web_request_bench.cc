// Sequential requests to the fake service, whose every new connection costs
// a fixed delay (standing in for TCP and TLS round trips): one shared
// WebSession, which keeps connections and TLS sessions, against a fresh
// session per request. Prints requests per second for both. Then the time
// limits and cancellation as they play out: when a stalled answer ends
// against its limit, how long a big answer at a steady pace takes past its
// limit, and how soon a request in flight returns after cancel().
//
// usage: web_request_bench [requests=40] [connect-delay-ms=40]

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "fake_gallery.h"
#include "http/raw_server.h"
#include "http/web_request.h"
#include "support/wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figure {
  double perSecond = 0;
  int failures = 0;
  std::uint64_t connections = 0;
};

Figure Run(lumbrin::fake::FakeGallery& gallery, int requests, bool shared) {
  lumbrin::WebSession session;
  const std::uint64_t before = gallery.connectionsAccepted();
  Figure f;
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    lumbrin::WebSession fresh;
    lumbrin::WebRequestParams p;
    p.url = gallery.baseUrl() + "/gallery/user/timeline?ts=" + std::to_string(1600000000000LL + i);
    lumbrin::LocalText cookie = gallery.validCookie();
    p.cookie = &cookie;
    p.tls.caFile = gallery.caFile();
    p.requestObject = shared ? &session : &fresh;
    int status = 0;
    p.status = &status;
    if (lumbrin::WebRequest(p).empty() || status != 200) ++f.failures;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.perSecond = requests / seconds;
  f.connections = gallery.connectionsAccepted() - before;
  return f;
}

long long MsSince(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return static_cast<long long>(elapsed.count());
}

// A file answer that sends its headers and part of the body, then stalls for
// 4 s, fetched with a 1 s limit.
void StalledAnswer() {
  lumbrin::fake::FakeGalleryOptions o;
  o.days = 1;
  o.picturesPerDay = 1;
  o.minSize = o.maxSize = 200000;
  lumbrin::fake::FakeGallery gallery(o);
  if (!gallery.start()) return;
  lumbrin::fake::Fault stall;
  stall.stallMs = 4000;
  gallery.setFault(lumbrin::fake::RequestKind::File, stall);
  lumbrin::WebRequestParams w;
  w.url = gallery.baseUrl() + "/dl?a=1&b=2&c=3&callback=cb&id=" + gallery.pictures().front().id;
  const lumbrin::ByteBuffer answer = lumbrin::WebRequest(w);
  const std::string wrapped(answer.begin(), answer.end());
  const std::size_t urlAt = wrapped.find("http"), urlEnd = wrapped.find("\",\"meta");
  const std::size_t metaAt = wrapped.find("meta\":\"");
  if (urlAt == std::string::npos || urlEnd == std::string::npos || metaAt == std::string::npos) return;
  lumbrin::WebRequestParams p;
  p.url = wrapped.substr(urlAt, urlEnd - urlAt);
  p.method = 1;
  p.bodyText = "meta=" + wrapped.substr(metaAt + 7, 16);
  p.timeoutSeconds = 1;
  lumbrin::WebResponseInfo info;
  p.info = &info;
  const auto start = Clock::now();
  (void)lumbrin::WebRequest(p);
  std::printf("  stalled answer ended after        : %6lld ms (limit 1000 ms%s)\n", MsSince(start),
              info.timedOut ? "" : ", NOT timed out");
}

class CountingSink : public lumbrin::BodySink {
public:
  bool write(const std::uint8_t*, std::size_t size) override {
    bytes += size;
    return true;
  }
  std::uint64_t bytes = 0;
};

// 50 MB in 512 KB pieces every 25 ms, fetched with a 2 s limit.
void SteadyBigAnswer() {
  constexpr std::size_t kTotal = 50u << 20;
  constexpr std::size_t kChunk = 512u << 10;
  using lumbrin::test::RawServer;
  RawServer server([](int fd, const lumbrin::test::RawRequest&, const std::atomic<bool>& stopping) {
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (!RawServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) +
                                    "\r\nConnection: close\r\n\r\n"))
      return;
    const std::string chunk(kChunk, 'z');
    for (std::size_t sent = 0; sent < kTotal && !stopping; sent += kChunk) {
      if (!RawServer::SendAll(fd, chunk)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });
  lumbrin::WebRequestParams p;
  p.url = server.url("/big");
  p.timeoutSeconds = 2;
  CountingSink sink;
  p.sink = &sink;
  lumbrin::WebResponseInfo info;
  p.info = &info;
  const auto start = Clock::now();
  (void)lumbrin::WebRequest(p);
  std::printf("  50 MB at a steady pace took       : %6lld ms (limit 2000 ms%s)\n", MsSince(start),
              info.completed && sink.bytes == kTotal ? "" : ", NOT complete");
}

// A request the service holds for 10 s, cancelled once the service has it.
void CancelInFlight() {
  lumbrin::fake::FakeGallery gallery;
  if (!gallery.start()) return;
  gallery.setLatencyMs(10000);
  lumbrin::CancelToken token;
  lumbrin::WebRequestParams p;
  p.url = gallery.baseUrl() + "/gallery/user/timeline?ts=1";
  p.cancel = &token;
  Clock::time_point returned;
  std::thread worker([&] {
    (void)lumbrin::WebRequest(p);
    returned = Clock::now();
  });
  (void)lumbrin::test::WaitUntil([&] { return gallery.requests().size() == 1; });
  const auto cancelledAt = Clock::now();
  token.cancel();
  worker.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(returned - cancelledAt).count();
  std::printf("  cancelled request returned after  : %6lld ms\n", static_cast<long long>(ms));
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  const int delayMs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 40;
  for (bool https : {false, true}) {
    lumbrin::fake::FakeGalleryOptions options;
    options.https = https;
    options.connectDelayMs = delayMs;
    lumbrin::fake::FakeGallery gallery(options);
    if (!gallery.start()) {
      std::fprintf(stderr, "cannot start the fake service\n");
      return 1;
    }
    (void)Run(gallery, 2, true);  // warm-up: certificate bundle, DNS, code paths
    const Figure shared = Run(gallery, requests, true);
    const Figure fresh = Run(gallery, requests, false);
    std::printf("%-5s %d sequential requests, %d ms per new connection\n", https ? "https" : "http", requests,
                delayMs);
    std::printf("  shared session     : %8.1f requests/s  (%llu connections, %d failed)\n", shared.perSecond,
                static_cast<unsigned long long>(shared.connections), shared.failures);
    std::printf("  session per request: %8.1f requests/s  (%llu connections, %d failed)\n", fresh.perSecond,
                static_cast<unsigned long long>(fresh.connections), fresh.failures);
    std::printf("  gain               : %8.1fx\n", shared.perSecond / fresh.perSecond);
  }
  std::printf("time limits and cancellation\n");
  StalledAnswer();
  SteadyBigAnswer();
  CancelInFlight();
  return 0;
}
