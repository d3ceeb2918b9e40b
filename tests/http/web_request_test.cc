/*
 * Exercises WebRequest end to end against two local servers. RawServer records the exact bytes of
 * every request and sends hand-built answers, while FakeGallery is a fuller service with HTTPS,
 * sessions and injectable faults. The tests pin down the request's wire format, how headers,
 * status and cookies come back, redirects, proxies, time-outs, cancellation, TLS trust, body
 * limits and sinks, connection reuse within a WebSession, and Base64Encode. Most fill a
 * WebRequestParams, call WebRequest once, then compare the server's record of the request with the
 * outputs the params point to.
 */
#include "http/web_request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_gallery.h"
#include "http/web_request_internal.h"
#include "raw_server.h"
#include "support/wait_until.h"
#include "text/charset.h"

namespace lumbrin {
namespace {

using fake::FakeGallery;
using fake::FakeGalleryOptions;
using fake::Fault;
using fake::RequestKind;
using test::RawRequest;
using test::RawServer;
using Clock = std::chrono::steady_clock;

// The User-Agent every request is expected to carry when the caller names none.
constexpr const char* kDefaultAgent = "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";

std::string Text(const ByteBuffer& b) {
  return std::string(b.begin(), b.end());
}

// Header names as sent, without the ones libcurl adds for the transport.
std::vector<std::string> SentNames(const RawRequest& r) {
  std::vector<std::string> names;
  for (const auto& n : r.headerNames())
    if (n != "Host" && n != "Content-Length") names.push_back(n);
  return names;
}

// Returns the single recorded request. With none or several it records a test failure, and with
// none it returns an empty request so later checks fail instead of reading past the end.
RawRequest Only(const RawServer& server) {
  const auto all = server.requests();
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? RawRequest{} : all.front();
}

// ---------------------------------------------------------------- wire format

TEST(WebRequestWire, DefaultHeadersInOrderPerVerb) {
  struct Case {
    int method;
    const char* verb;
    bool contentType;
  };
  // Method numbers as this test reads them: 0 GET, 1 POST, 2 HEAD, 3 PUT, while 8 and -1 both go
  // out as GET. Only POST carries the default Content-Type; PUT sends its body without one.
  const Case cases[] = {{0, "GET", false}, {1, "POST", true}, {2, "HEAD", false},
                        {3, "PUT", false}, {8, "GET", false}, {-1, "GET", false}};
  for (const Case& c : cases) {
    // Each case gets its own server, so Only sees that case's single request.
    RawServer server;
    WebRequestParams p;
    p.url = server.url("/path?q=1");
    p.method = c.method;
    if (c.method == 3) p.bodyText = "x=1";
    int status = 0;
    p.status = &status;
    const ByteBuffer body = WebRequest(p);
    const RawRequest r = Only(server);
    SCOPED_TRACE(c.method);
    EXPECT_EQ(r.requestLine(), std::string(c.verb) + " /path?q=1 HTTP/1.1");
    // Default headers in their expected wire order; Referer defaults to the request's own address.
    std::vector<std::string> expected = {"Accept", "Referer", "Accept-Language", "User-Agent"};
    if (c.contentType) expected.push_back("Content-Type");
    EXPECT_EQ(SentNames(r), expected);
    EXPECT_EQ(r.values("Accept"), std::vector<std::string>{"*/*"});
    EXPECT_EQ(r.values("Referer"), std::vector<std::string>{p.url});
    EXPECT_EQ(r.values("Accept-Language"), std::vector<std::string>{"zh-cn"});
    EXPECT_EQ(r.values("User-Agent"), std::vector<std::string>{kDefaultAgent});
    if (c.contentType) {
      EXPECT_EQ(r.values("Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
    }
    if (c.method == 3) {
      EXPECT_EQ(r.body(), "x=1");
    }
    EXPECT_EQ(status, 200);
    // The server sends "ok" in every case, but HEAD must still return an empty body.
    EXPECT_EQ(Text(body), c.method == 2 ? "" : "ok");
  }
}

TEST(WebRequestWire, HeaderTextIsNormalisedAndSuppressesDefaults) {
  struct Case {
    const char* headerText;
    std::optional<bool> normalise;
    std::optional<bool> defaults;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // expected lists the headers as sent, Host aside, in wire order. A missing optional leaves the
  // params' default in force, which capitalises names and adds defaults.
  const Case cases[] = {
      // Lower-case names replace the defaults and go out capitalised.
      {"referer: http://a/gallery/h5\r\nuser-agent: UA",
       {},
       {},
       {{"Referer", "http://a/gallery/h5"},
        {"User-Agent", "UA"},
        {"Accept", "*/*"},
        {"Accept-Language", "zh-cn"}}},
      // A probe inside another header's value suppresses that default too.
      {"X-Note: says user-agent: here",
       {},
       {},
       {{"X-Note", "says user-agent: here"},
        {"Accept", "*/*"},
        {"Referer", "URL"},
        {"Accept-Language", "zh-cn"}}},
      // Only "Connection: keep-alive" exactly is skipped.
      {"Connection: keep-alive\r\nX-A: 1", {}, false, {{"X-A", "1"}}},
      {"Connection: Keep-Alive\r\nX-A: 1", {}, false, {{"Connection", "Keep-Alive"}, {"X-A", "1"}}},
      {"connection: keep-alive\r\nX-A: 1", false, false, {{"connection", "keep-alive"}, {"X-A", "1"}}},
      // A single line is set as it stands, keep-alive or not.
      {"Connection: keep-alive", {}, false, {{"Connection", "keep-alive"}}},
      // Lines without a colon and empty lines disappear; values keep their case.
      {"\r\nno colon here\r\nx-my-header: MiXeD", {}, false, {{"X-My-Header", "MiXeD"}}},
      // Without defaults, libcurl adds none of its own either.
      {"", {}, false, {}},
  };
  for (const Case& c : cases) {
    RawServer server;
    WebRequestParams p;
    p.url = server.url("/");
    p.headerText = c.headerText;
    p.normaliseHeaderNames = c.normalise;
    p.addDefaultHeaders = c.defaults;
    (void)WebRequest(p);
    SCOPED_TRACE(c.headerText);
    auto sent = Only(server).headers();
    // Host is dropped because every request carries one that the caller never set.
    std::erase_if(sent, [](const auto& h) { return h.first == "Host"; });
    auto expected = c.expected;
    for (auto& [n, v] : expected)
      if (v == "URL") v = p.url;
    EXPECT_EQ(sent, expected);
  }
}

TEST(WebRequestWire, CookieHeader) {
  struct Case {
    std::optional<std::string> cookie;
    std::optional<bool> merge;
    std::vector<std::string> sent;  // values of the Cookie header
    std::string after;              // the caller's cookie afterwards
  };
  // No cookie pointer sends no Cookie header, while an empty cookie sends an empty one. after is
  // what the caller's cookie holds once the request ends: unchanged without merging, trimmed with
  // it.
  const Case cases[] = {
      {std::nullopt, {}, {}, ""},
      {"", {}, {""}, ""},
      {"a=1; b=2", {}, {"a=1; b=2"}, "a=1; b=2"},
      // The prefix goes in any letter case; the blank after it stays.
      {"Cookie: a=1", false, {" a=1"}, " a=1"},
      {"COOKIE:a=1; cookie: b=2", false, {"a=1;  b=2"}, "a=1;  b=2"},
      // Merging trims the caller's text again.
      {"Cookie: a=1", {}, {" a=1"}, "a=1"},
      // Line breaks never reach the wire: inner ones separate pairs.
      {"a=1\r\nb=2\nc=3\r\n", false, {"a=1; b=2; c=3"}, "a=1\r\nb=2\nc=3\r\n"},
  };
  for (const Case& c : cases) {
    RawServer server;
    WebRequestParams p;
    p.url = server.url("/");
    LocalText cookie = c.cookie.value_or("");
    // p.cookie points at a local that outlives the call, because WebRequest may rewrite it.
    if (c.cookie) p.cookie = &cookie;
    p.mergeCookies = c.merge;
    (void)WebRequest(p);
    SCOPED_TRACE(c.cookie.value_or("(omitted)"));
    const RawRequest r = Only(server);
    EXPECT_EQ(r.values("Cookie"), c.sent);
    if (c.cookie) {
      EXPECT_EQ(cookie, c.after);
    }
    // In every case, no line of the request may begin with the pair b=2.
    EXPECT_EQ(r.text.find("\r\nb=2"), std::string::npos);
  }
}

TEST(WebRequestWire, LineBreaksInsideValuesCannotAddHeaders) {
  RawServer server;
  WebRequestParams p;
  p.url = server.url("/");
  // A lone \n and a lone \r are mixed with a proper \r\n; only the \r\n splits lines.
  p.headerText = "X-A: 1\nInjected: yes\r\nX-B: 2\rEvil: 1";
  p.addDefaultHeaders = false;
  (void)WebRequest(p);
  const RawRequest r = Only(server);
  // Each stray break is dropped and the text after it joins the value, so no extra header appears.
  EXPECT_EQ(r.values("X-A"), std::vector<std::string>{"1Injected: yes"});
  EXPECT_EQ(r.values("X-B"), std::vector<std::string>{"2Evil: 1"});
  EXPECT_TRUE(r.values("Injected").empty());
  EXPECT_TRUE(r.values("Evil").empty());

  // A line break in the address is refused rather than sent.
  RawServer second;
  WebRequestParams q;
  q.url = second.url("/a\r\nInjected: yes");
  WebResponseInfo info;
  q.info = &info;
  // An address with a line break yields no body and no completed flag.
  EXPECT_TRUE(WebRequest(q).empty());
  EXPECT_FALSE(info.completed);
  // The loop also passes when nothing reached the server.
  for (const auto& req : second.requests()) EXPECT_TRUE(req.values("Injected").empty());
}

// ------------------------------------------------------------ response side

TEST(WebRequestResponse, HeadersStatusAndCookies) {
  // Two proper Set-Cookie lines, one lower-case set-cookie that must not be collected, and one
  // other header.
  RawServer server([](int fd, const RawRequest&, const std::atomic<bool>&) {
    RawServer::SendAll(fd, RawServer::Answer(201,
                                             "Set-Cookie: a=1; Path=/; HttpOnly\r\nSet-Cookie: b=2\r\n"
                                             "set-cookie: ignored=1\r\nX-Y: z\r\n",
                                             "body"));
  });
  // No cookie given: the new pairs only.
  {
    WebRequestParams p;
    p.url = server.url("/");
    // newCookies starts as "stale" to show it is replaced, not appended to.
    LocalText newCookies = "stale", headers;
    int status = 0;
    p.newCookies = &newCookies;
    p.responseHeaders = &headers;
    p.status = &status;
    EXPECT_EQ(Text(WebRequest(p)), "body");
    EXPECT_EQ(status, 201);
    EXPECT_EQ(newCookies, "a=1; b=2");
    // The header text starts after the status line and keeps every header as received, the ignored
    // lower-case one included.
    EXPECT_EQ(headers.find("HTTP/"), std::string::npos);
    EXPECT_NE(headers.find("Set-Cookie: b=2\r\nset-cookie: ignored=1\r\nX-Y: z\r\n"), std::string::npos);
  }
  // Given: merged into the caller's cookie, new pairs first.
  {
    WebRequestParams p;
    p.url = server.url("/");
    LocalText cookie = "a=0; c=3", newCookies;
    p.cookie = &cookie;
    p.newCookies = &newCookies;
    (void)WebRequest(p);
    // Merging puts the new pairs a=1 and b=2 first, drops the old a=0 they replace and keeps the
    // old c=3 after them.
    EXPECT_EQ(cookie, "a=1; b=2; c=3");
    EXPECT_EQ(newCookies, cookie);
  }
}

TEST(WebRequestResponse, FailedRequestClearsOutputsAndKeepsCookies) {
  // A bound socket that does not listen: connecting is refused, and the port
  // cannot be taken by another server meanwhile.
  const int reserved = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(reserved, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(reserved, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  WebRequestParams p;
  p.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Every output starts non-empty so the test can see whether it is overwritten.
  LocalText cookie = "a=1", newCookies = "x", headers = "x";
  int status = 7;
  WebResponseInfo info;
  p.cookie = &cookie;
  p.newCookies = &newCookies;
  p.responseHeaders = &headers;
  p.status = &status;
  p.info = &info;
  EXPECT_TRUE(WebRequest(p).empty());
  // A failed request zeroes status and clears the header text, newCookies gets the caller's cookie
  // as it stands, and that cookie is left as it was.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(headers, "");
  EXPECT_EQ(newCookies, "a=1");
  EXPECT_EQ(cookie, "a=1");
  EXPECT_FALSE(info.completed);
  EXPECT_FALSE(info.error.empty());
  close(reserved);
}

// ------------------------------------------------------------------ redirects

TEST(WebRequestRedirect, FollowedUnlessSwitchedOff) {
  RawServer server([](int fd, const RawRequest& r, const std::atomic<bool>&) {
    // Only /start redirects; any other path, /final included, answers 200 "final".
    if (r.requestLine().find("/start") != std::string::npos)
      RawServer::SendAll(fd, RawServer::Answer(302, "Location: /final\r\n", "moved"));
    else
      RawServer::SendAll(fd, RawServer::Answer(200, "", "final"));
  });
  for (bool noRedirect : {false, true}) {
    WebRequestParams p;
    p.url = server.url("/start");
    p.noRedirect = noRedirect;
    LocalText cookie = "s=1";
    p.cookie = &cookie;
    int status = 0;
    p.status = &status;
    EXPECT_EQ(Text(WebRequest(p)), noRedirect ? "moved" : "final");
    EXPECT_EQ(status, noRedirect ? 302 : 200);
  }
  const auto all = server.requests();
  // Three requests in all: /start and /final while following, then /start alone. all[1] is the
  // followed /final.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].values("Cookie"), std::vector<std::string>{"s=1"}) << "same host keeps the cookie";
}

TEST(WebRequestRedirect, CookieAndCredentialsStayWithTheFirstHost) {
  RawServer other;  // reached as "localhost": another host for the client
  // Every request to this server is sent on to the other one with a 302 to an absolute localhost
  // address.
  RawServer first([&other](int fd, const RawRequest&, const std::atomic<bool>&) {
    RawServer::SendAll(
        fd,
        RawServer::Answer(302, "Location: http://localhost:" + std::to_string(other.port()) + "/x\r\n", ""));
  });
  WebRequestParams p;
  p.url = first.url("/");
  LocalText cookie = "secret=1";
  p.cookie = &cookie;
  int status = 0;
  p.status = &status;
  EXPECT_EQ(Text(WebRequest(p)), "ok");
  EXPECT_EQ(status, 200);
  const RawRequest there = Only(other);
  EXPECT_TRUE(there.values("Cookie").empty());
  // The cookie's text must appear nowhere in the request to the other host, not only in a Cookie
  // header.
  EXPECT_EQ(there.text.find("secret"), std::string::npos);
  EXPECT_EQ(Only(first).values("Cookie"), std::vector<std::string>{"secret=1"});
}

TEST(WebRequestRedirect, OnlyHttpSchemesAreFollowed) {
  RawServer server([](int fd, const RawRequest&, const std::atomic<bool>&) {
    // A redirect to the file scheme must not be followed: the request ends with no body and is not
    // completed.
    RawServer::SendAll(fd, RawServer::Answer(302, "Location: file:///etc/hostname\r\n", ""));
  });
  WebRequestParams p;
  p.url = server.url("/");
  WebResponseInfo info;
  p.info = &info;
  EXPECT_TRUE(WebRequest(p).empty());
  EXPECT_FALSE(info.completed);

  WebRequestParams direct;
  direct.url = "file:///etc/hostname";
  // Nor is a file address accepted when given directly.
  EXPECT_TRUE(WebRequest(direct).empty());
}

// ---------------------------------------------------------------------- proxy

TEST(WebRequestProxy, CredentialsGoToTheProxyOnly) {
  // Basic credentials are "Basic " followed by the base64 of "user:pw".
  const std::string expectedAuth = "Basic " + Base64Encode(ByteBuffer{'u', 's', 'e', 'r', ':', 'p', 'w'});
  // Plain HTTP through the proxy: absolute-form request with Proxy-Authorization.
  {
    RawServer proxy;
    WebRequestParams p;
    p.url = "http://127.0.0.1:9/target?x=1";  // never connected: the proxy answers
    p.proxy = "127.0.0.1:" + std::to_string(proxy.port());
    p.proxyUser = "user";
    p.proxyPassword = "pw";
    EXPECT_EQ(Text(WebRequest(p)), "ok");
    const RawRequest r = Only(proxy);
    // Through a plain HTTP proxy, the request line carries the whole target address, not just the
    // path.
    EXPECT_EQ(r.requestLine(), "GET http://127.0.0.1:9/target?x=1 HTTP/1.1");
    EXPECT_EQ(r.values("Proxy-Authorization"), std::vector<std::string>{expectedAuth});
    EXPECT_TRUE(r.values("Authorization").empty());
  }
  // No proxy: no credentials at all.
  {
    RawServer server;
    WebRequestParams p;
    p.url = server.url("/");
    p.proxyUser = "user";
    p.proxyPassword = "pw";
    (void)WebRequest(p);
    EXPECT_TRUE(Only(server).values("Proxy-Authorization").empty());
    EXPECT_TRUE(Only(server).values("Authorization").empty());
  }
  // Target 0: server credentials, as the server's Basic authorisation.
  {
    RawServer proxy;
    WebRequestParams p;
    p.url = "http://127.0.0.1:9/";
    p.proxy = "127.0.0.1:" + std::to_string(proxy.port());
    p.proxyUser = "user";
    p.proxyPassword = "pw";
    // credentialTarget 0 sends the same pair as Authorization to the server through the proxy, and
    // no Proxy-Authorization.
    p.credentialTarget = 0;
    (void)WebRequest(p);
    EXPECT_TRUE(Only(proxy).values("Proxy-Authorization").empty());
    EXPECT_EQ(Only(proxy).values("Authorization"), std::vector<std::string>{expectedAuth});
  }
}

TEST(WebRequestProxy, TunnelCarriesNeitherCookieToTheProxyNorCredentialsToTheServer) {
  FakeGalleryOptions o;
  o.https = true;
  FakeGallery gallery(o);
  ASSERT_TRUE(gallery.start());
  // The proxy is a RawServer whose tunnel() joins a CONNECT to the gallery on loopback. It records
  // only the CONNECT request, never the TLS traffic inside.
  RawServer proxy;
  WebSession session;
  WebRequestParams p;
  p.url = gallery.baseUrl() + "/gallery/user/timeline?ts=1";
  p.proxy = "127.0.0.1:" + std::to_string(proxy.port());
  p.proxyUser = "user";
  p.proxyPassword = "pw";
  p.tls.caFile = gallery.caFile();
  p.requestObject = &session;
  LocalText cookie = gallery.validCookie();
  p.cookie = &cookie;
  const std::string body = Text(WebRequest(p));
  EXPECT_NE(body.find("20210301"), std::string::npos);
  const RawRequest connect = Only(proxy);
  EXPECT_EQ(connect.requestLine().rfind("CONNECT 127.0.0.1:", 0), 0u);
  // The proxy's credentials travel only with the CONNECT, and the cookie does not travel with it
  // at all.
  EXPECT_EQ(connect.values("Proxy-Authorization").size(), 1u);
  EXPECT_TRUE(connect.values("Cookie").empty());
  const auto inner = gallery.requests();
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_FALSE(inner[0].hasHeader("Proxy-Authorization"));
  // Inside the tunnel the gallery gets the cookie and no proxy credentials.
  EXPECT_EQ(inner[0].header("Cookie"), gallery.validCookie());
}

// ------------------------------------------------------------------ time-outs

TEST(WebRequestTimeouts, PerPhaseValues) {
  struct Case {
    int seconds;
    bool defaults;
    std::int64_t ms;
  };
  for (const Case c : {Case{-1, true, 0}, Case{0, false, 15000}, Case{-5, false, 15000},
                       Case{30, false, 30000}, Case{1, false, 1000}}) {
    // TimeoutsFor maps seconds to per-phase limits: -1 keeps the client's defaults with 0 ms, 0
    // and other negatives give 15000 ms, and n seconds give n * 1000 ms, so 30 gives 30000.
    const auto t = detail::TimeoutsFor(c.seconds);
    EXPECT_EQ(t.clientDefaults, c.defaults) << c.seconds;
    EXPECT_EQ(t.connectMs, c.ms) << c.seconds;
    EXPECT_EQ(t.inactivityMs, c.ms) << c.seconds;
  }
}

TEST(WebRequestTimeouts, StalledAnswerEndsAfterTheInactivityLimit) {
  FakeGalleryOptions o;
  o.days = 1;
  o.picturesPerDay = 1;
  // A single 200000-byte file, whose length the info must still report after the time-out.
  o.minSize = o.maxSize = 200000;
  FakeGallery gallery(o);
  ASSERT_TRUE(gallery.start());
  Fault stall;
  stall.stallMs = 4000;
  // File answers stall for 4000 ms, four times the 1-second limit set below.
  gallery.setFault(RequestKind::File, stall);
  const auto& pic = gallery.pictures().front();
  // The file address and meta as the wrapped answer gives them.
  WebRequestParams w;
  w.url = gallery.baseUrl() + "/dl?a=1&b=2&c=3&callback=cb&id=" + pic.id;
  const std::string wrapped = Text(WebRequest(w));
  // The file address runs from the first "http" to the quote before ","meta, and meta is the 16
  // characters after meta":".
  const std::string url =
      wrapped.substr(wrapped.find("http"), wrapped.find("\",\"meta") - wrapped.find("http"));
  const std::string meta = wrapped.substr(wrapped.find("meta\":\"") + 7, 16);

  WebRequestParams p;
  p.url = url;
  p.method = 1;
  p.bodyText = "meta=" + meta;
  p.timeoutSeconds = 1;
  WebResponseInfo info;
  p.info = &info;
  const auto start = Clock::now();
  EXPECT_TRUE(WebRequest(p).empty());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_TRUE(info.timedOut);
  EXPECT_FALSE(info.completed);
  // Status and Content-Length come from headers that did arrive, and bodyBytes counts the part
  // received before the stall, strictly between 0 and the full size.
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.contentLength, std::optional<std::uint64_t>(200000));
  EXPECT_GT(info.bodyBytes, 0u);
  EXPECT_LT(info.bodyBytes, 200000u);
  EXPECT_GE(ms, 950) << "not before the limit";
}

// A server sending one byte every 200 ms never goes idle long enough for the
// inactivity limit; only the low-speed limit ends it.
TEST(WebRequestTimeouts, TrickleEndsAfterTheLowSpeedWindowAsTooSlow) {
  FakeGalleryOptions o;
  o.days = 1;
  o.picturesPerDay = 1;
  o.minSize = o.maxSize = 100000;
  FakeGallery gallery(o);
  ASSERT_TRUE(gallery.start());
  Fault trickle;
  trickle.trickleMs = 200;
  gallery.setFault(RequestKind::File, trickle);
  const auto& pic = gallery.pictures().front();
  WebRequestParams w;
  w.url = gallery.baseUrl() + "/dl?a=1&b=2&c=3&callback=cb&id=" + pic.id;
  const std::string wrapped = Text(WebRequest(w));
  const std::string url =
      wrapped.substr(wrapped.find("http"), wrapped.find("\",\"meta") - wrapped.find("http"));
  const std::string meta = wrapped.substr(wrapped.find("meta\":\"") + 7, 16);

  WebRequestParams p;
  p.url = url;
  p.method = 1;
  p.bodyText = "meta=" + meta;
  p.timeoutSeconds = 5;
  // At one byte per 200 ms the server sends about 5 bytes a second, far below the 1000 bytes a
  // second required over 2 seconds.
  p.lowSpeedBytesPerSecond = 1000;
  p.lowSpeedSeconds = 2;
  WebResponseInfo info;
  p.info = &info;
  const auto start = Clock::now();
  EXPECT_TRUE(WebRequest(p).empty());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_TRUE(info.tooSlow);
  // An end for being too slow also counts as timed out and names its cause in error.
  EXPECT_TRUE(info.timedOut);
  EXPECT_FALSE(info.completed);
  EXPECT_NE(info.error.find("too slow"), std::string::npos) << info.error;
  EXPECT_GT(info.bodyBytes, 0u);
  EXPECT_GE(ms, 1950) << "not before the window ends";
  // A second 2-second window could end the request only after 4 s.
  EXPECT_LT(ms, 4000) << "the first window decides";
}

// A fast answer meets the limit in every window, however long it lasts.
TEST(WebRequestTimeouts, SteadyAnswerMeetsTheLowSpeedLimit) {
  // The rate stays five times the required 2000 bytes a second in every 1-second window, for the
  // whole 30000 bytes.
  RawServer server([](int fd, const RawRequest&, const std::atomic<bool>& stopping) {
    constexpr int kChunks = 30;
    if (!RawServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kChunks * 1000) +
                                    "\r\nConnection: close\r\n\r\n"))
      return;
    for (int i = 0; i < kChunks && !stopping; ++i) {
      if (!RawServer::SendAll(fd, std::string(1000, 'q'))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // 10 kB/s for 3 s
    }
  });
  WebRequestParams p;
  p.url = server.url("/steady");
  p.lowSpeedBytesPerSecond = 2000;
  p.lowSpeedSeconds = 1;
  WebResponseInfo info;
  p.info = &info;
  EXPECT_EQ(WebRequest(p).size(), 30000u);
  EXPECT_TRUE(info.completed) << info.error;
  EXPECT_FALSE(info.tooSlow);
}

// Sink that counts begin calls and bytes and folds every byte into checksum = checksum * 31 +
// byte, wrapping at 2^64, so the result can be compared with the same fold over the expected
// content.
class CountingSink : public BodySink {
public:
  bool begin(int status, const LocalText& headers) override {
    ++begins;
    beganWith = status;
    headerText = headers;
    return true;
  }
  bool write(const std::uint8_t* data, std::size_t size) override {
    // A nonzero limit refuses any write that would take the total past it, before that write is
    // counted. A limit of 0 means no limit.
    if (limit && bytes + size > limit) return false;
    for (std::size_t i = 0; i < size; ++i) checksum = checksum * 31 + data[i];
    bytes += size;
    return true;
  }
  int begins = 0;
  int beganWith = 0;
  LocalText headerText;
  std::uint64_t bytes = 0;
  std::uint64_t checksum = 0;
  std::uint64_t limit = 0;
};

TEST(WebRequestTimeouts, SlowSteadyBigAnswerOutlastsTheLimit) {
  // 50 MiB in 512 KiB chunks is 100 chunks, and 100 pauses of 25 ms add up to at least 2.5 s, past
  // the 2-second limit set below.
  constexpr std::size_t kTotal = 50u << 20;
  constexpr std::size_t kChunk = 512u << 10;
  RawServer server([](int fd, const RawRequest&, const std::atomic<bool>& stopping) {
    int size = 1 << 20;
    // Asks for a 1 MiB send buffer, room for two chunks.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (!RawServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) +
                                    "\r\nConnection: close\r\n\r\n"))
      return;
    const std::string chunk(kChunk, 'z');
    for (std::size_t sent = 0; sent < kTotal && !stopping; sent += kChunk) {
      if (!RawServer::SendAll(fd, chunk)) return;
      // The pace is the point: a steady trickle whose whole lasts longer
      // than the inactivity limit.
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });
  WebRequestParams p;
  p.url = server.url("/big");
  p.timeoutSeconds = 2;
  CountingSink sink;
  p.sink = &sink;
  WebResponseInfo info;
  p.info = &info;
  const auto start = Clock::now();
  EXPECT_TRUE(WebRequest(p).empty());  // streamed, not returned
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_TRUE(info.completed) << info.error;
  EXPECT_EQ(sink.bytes, kTotal);
  EXPECT_EQ(sink.begins, 1);
  EXPECT_EQ(sink.beganWith, 200);
  EXPECT_GT(ms, 2000) << "the answer must take longer than the limit to show anything";
}

// --------------------------------------------------------------- cancellation

TEST(WebRequestCancel, AlreadyCancelledIsNotSent) {
  RawServer server;
  CancelToken token;
  token.cancel();
  LocalText cookie = "Cookie: a=1";
  int status = 5;
  WebResponseInfo info;
  WebRequestParams p;
  p.url = server.url("/");
  p.cookie = &cookie;
  p.status = &status;
  p.info = &info;
  {
    ScopedCancelToken scope(&token);  // the thread's token when none is passed
    EXPECT_TRUE(WebRequest(p).empty());
  }
  EXPECT_TRUE(info.cancelled);
  // Nothing is written back: status keeps 5, and the cookie keeps its "Cookie: " prefix, which
  // merging on a sent request would have trimmed away.
  EXPECT_EQ(status, 5);
  EXPECT_EQ(cookie, "Cookie: a=1");
  // The server takes connections in order, one at a time: once a later
  // request is recorded, anything the cancelled one had sent would be too.
  WebRequestParams later;
  later.url = server.url("/later");
  (void)WebRequest(later);
  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].requestLine(), "GET /later HTTP/1.1");
}

TEST(WebRequestCancel, RequestInFlightEndsPromptly) {
  FakeGallery gallery;
  ASSERT_TRUE(gallery.start());
  // Answers are held back for 10 s, so the request is still in flight when the token is cancelled.
  gallery.setLatencyMs(10000);
  CancelToken token;
  WebRequestParams p;
  p.url = gallery.baseUrl() + "/gallery/user/timeline?ts=1";
  p.cancel = &token;
  WebResponseInfo info;
  p.info = &info;
  std::atomic<bool> done{false};
  // Written by the worker before done is set, and read only after join.
  Clock::time_point finished;
  std::thread worker([&] {
    (void)WebRequest(p);
    finished = Clock::now();
    done = true;
  });
  // In flight: the service has the request and delays its answer. (No
  // ASSERT: the worker must be joined.)
  EXPECT_TRUE(test::WaitUntil([&] { return gallery.requests().size() == 1; }));
  EXPECT_FALSE(done.load());
  const auto cancelledAt = Clock::now();
  token.cancel();
  worker.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(finished - cancelledAt).count();
  EXPECT_TRUE(info.cancelled);
  EXPECT_FALSE(info.completed);
  // Cancelling must end the request within 1 s, long before the 10 s delay.
  EXPECT_LT(ms, 1000);
}

// ------------------------------------------------------------------------ TLS

TEST(WebRequestTls, SelfSignedServerNeedsItsCa) {
  FakeGalleryOptions o;
  o.https = true;
  FakeGallery gallery(o);
  ASSERT_TRUE(gallery.start());
  WebSession session;  // one session: trust must not leak through reuse
  // Returns the status of one request on the shared session; 0 means no answer was received.
  auto fetch = [&](const std::string& caFile, bool insecure) {
    WebRequestParams p;
    p.url = gallery.baseUrl() + "/gallery/user/timeline?ts=1";
    p.tls.caFile = caFile;
    p.tls.insecure = insecure;
    p.requestObject = &session;
    int status = 0;
    p.status = &status;
    (void)WebRequest(p);
    return status;
  };
  // The gallery's certificate is self-signed, so a request with neither its CA file nor insecure
  // gets no answer.
  EXPECT_EQ(fetch("", false), 0) << "refused by default";
  EXPECT_EQ(fetch(gallery.caFile(), false), 200);
  EXPECT_EQ(fetch("", false), 0) << "a connection verified with the extra CA is not reused without it";
  // A CA file that does not exist gives no trust either.
  EXPECT_EQ(fetch("/nonexistent/ca.pem", false), 0);
  EXPECT_EQ(fetch("", true), 200) << "explicit opt-out";
}

// --------------------------------------------------------------------- bodies

TEST(WebRequestBody, LimitsAndStreaming) {
  FakeGalleryOptions o;
  o.days = 1;
  o.picturesPerDay = 1;
  // One 3000000-byte picture, three times the in-memory limit used in the second block below.
  o.minSize = o.maxSize = 3000000;
  FakeGallery gallery(o);
  ASSERT_TRUE(gallery.start());
  const auto& pic = gallery.pictures().front();
  WebRequestParams w;
  w.url = gallery.baseUrl() + "/dl?a=1&b=2&c=3&callback=cb&id=" + pic.id;
  const std::string wrapped = Text(WebRequest(w));
  const std::string url =
      wrapped.substr(wrapped.find("http"), wrapped.find("\",\"meta") - wrapped.find("http"));
  const std::string meta = wrapped.substr(wrapped.find("meta\":\"") + 7, 16);
  // Each post sends an empty Cookie header, as an empty cookie does.
  LocalText emptyCookie;
  auto post = [&] {
    WebRequestParams p;
    p.url = url;
    p.method = 1;
    p.bodyText = "meta=" + meta;
    p.cookie = &emptyCookie;
    return p;
  };

  {  // In memory: the exact bytes.
    WebRequestParams p = post();
    WebResponseInfo info;
    p.info = &info;
    EXPECT_EQ(WebRequest(p), gallery.contentOf(pic.id));
    EXPECT_TRUE(info.completed);
    EXPECT_EQ(info.contentType, "image/jpeg");
    EXPECT_EQ(info.contentLength, std::optional<std::uint64_t>(3000000));
  }
  {  // Above the in-memory limit: nothing.
    WebRequestParams p = post();
    p.maxBodyBytes = 1000000;
    WebResponseInfo info;
    p.info = &info;
    EXPECT_TRUE(WebRequest(p).empty());
    EXPECT_FALSE(info.completed);
  }
  {  // Streamed: headers first, then every byte.
    WebRequestParams p = post();
    p.maxBodyBytes = 1000;  // does not apply to a sink
    CountingSink sink;
    p.sink = &sink;
    EXPECT_TRUE(WebRequest(p).empty());
    std::uint64_t expected = 0;
    for (std::uint8_t b : gallery.contentOf(pic.id)) expected = expected * 31 + b;
    EXPECT_EQ(sink.begins, 1);
    EXPECT_EQ(sink.beganWith, 200);
    // The sink gets the raw header text, in which the announced length appears.
    EXPECT_NE(sink.headerText.find("Content-Length: 3000000"), std::string::npos);
    EXPECT_EQ(sink.bytes, 3000000u);
    EXPECT_EQ(sink.checksum, expected);
  }
  {  // A sink that refuses ends the transfer as failed.
    WebRequestParams p = post();
    CountingSink sink;
    // The sink refuses once more than 100000 bytes would have arrived, far short of the 3000000
    // sent.
    sink.limit = 100000;
    p.sink = &sink;
    WebResponseInfo info;
    p.info = &info;
    int status = 0;
    p.status = &status;
    (void)WebRequest(p);
    EXPECT_FALSE(info.completed);
    // A transfer that the sink ended reports status 0, though the server answered 200.
    EXPECT_EQ(status, 0);
  }
  {  // Truncated by the server: announced length not reached, reported as failure.
    Fault cut;
    cut.truncate = true;
    gallery.setFault(RequestKind::File, cut);
    WebRequestParams p = post();
    WebResponseInfo info;
    p.info = &info;
    EXPECT_TRUE(WebRequest(p).empty());
    EXPECT_FALSE(info.completed);
    // A truncated answer counts what did arrive: fewer bytes than announced.
    EXPECT_LT(info.bodyBytes, 3000000u);
  }
}

TEST(WebRequestBody, BinaryBodyWinsOverText) {
  RawServer server;
  WebRequestParams p;
  p.url = server.url("/");
  p.method = 1;
  p.bodyText = "text";
  // When both are set, the bytes are sent, the text is ignored, and Content-Length is 4.
  p.bodyBytes = {0x00, 0x01, 0xFF, 'b'};
  (void)WebRequest(p);
  // The explicit length 4 is needed because the body holds a NUL byte.
  EXPECT_EQ(Only(server).body(), std::string("\x00\x01\xFF"
                                             "b",
                                             4));
  EXPECT_EQ(Only(server).values("Content-Length"), std::vector<std::string>{"4"});
}

// ------------------------------------------------------------ session reuse

TEST(WebRequestSession, ConnectionsAreReusedWithinASession) {
  FakeGallery gallery;
  ASSERT_TRUE(gallery.start());
  const std::string url = gallery.baseUrl() + "/gallery/user/timeline?ts=1";
  {
    WebSession session;
    for (int i = 0; i < 5; ++i) {
      WebRequestParams p;
      p.url = url;
      p.requestObject = &session;
      EXPECT_FALSE(WebRequest(p).empty());
    }
  }
  // Five requests in one session shared one connection.
  EXPECT_EQ(gallery.connectionsAccepted(), 1u);
  for (int i = 0; i < 3; ++i) {
    WebSession fresh;
    WebRequestParams p;
    p.url = url;
    p.requestObject = &fresh;
    EXPECT_FALSE(WebRequest(p).empty());
  }
  // Each fresh session opened its own connection: 1 + 3 = 4.
  EXPECT_EQ(gallery.connectionsAccepted(), 4u);
}

// One thread's requests on one session share a handle that keeps its
// settings: each request must go out as its own, whatever came before.
TEST(WebRequestSession, ARequestCarriesNothingOfThePreviousOne) {
  RawServer server;
  WebSession session;
  struct Case {
    int method;
    const char* body;
    const char* cookie;  // null: no Cookie header
    const char* headerText;
    const char* requestLine;
  };
  // Methods, bodies, cookies and extra headers change from row to row, so any setting left on the
  // reused handle would show in a later row.
  const Case cases[] = {
      {kMethodPost, "a=1", "c=1", "X-A: 1", "POST /p HTTP/1.1"},
      {kMethodGet, "", nullptr, "", "GET /p HTTP/1.1"},
      {kMethodHead, "", "c=2", "", "HEAD /p HTTP/1.1"},
      {kMethodPut, "b=2", nullptr, "X-B: 2", "PUT /p HTTP/1.1"},
      {kMethodGet, "", "c=3", "X-A: 1", "GET /p HTTP/1.1"},
      {kMethodPost, "a=1", "c=1", "X-A: 1", "POST /p HTTP/1.1"},
  };
  for (const Case& c : cases) {
    WebRequestParams p;
    p.url = server.url("/p");
    p.method = c.method;
    p.bodyText = c.body;
    LocalText cookie = c.cookie != nullptr ? c.cookie : "";
    if (c.cookie != nullptr) p.cookie = &cookie;
    p.headerText = c.headerText;
    p.requestObject = &session;
    (void)WebRequest(p);
  }
  const std::vector<RawRequest> sent = server.requests();
  ASSERT_EQ(sent.size(), std::size(cases));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].requestLine(), c.requestLine);
    EXPECT_EQ(sent[i].body(), c.body);
    EXPECT_EQ(sent[i].values("Cookie"),
              c.cookie != nullptr ? std::vector<std::string>{c.cookie} : std::vector<std::string>{});
    EXPECT_EQ(sent[i].values("X-A").size(), std::string_view(c.headerText) == "X-A: 1" ? 1u : 0u);
    EXPECT_EQ(sent[i].values("X-B").size(), std::string_view(c.headerText) == "X-B: 2" ? 1u : 0u);
    // Only POST gets the default Content-Type, so a POST's header must not linger into the GET,
    // HEAD or PUT after it.
    EXPECT_EQ(sent[i].values("Content-Type").size(), c.method == kMethodPost ? 1u : 0u);
  }
}

// The extra trust of a CA file stays with the requests that name it, on
// the same session and thread.
TEST(WebRequestSession, TrustOfACaFileDoesNotOutliveItsRequest) {
  FakeGalleryOptions o;
  o.https = true;
  FakeGallery gallery(o);
  ASSERT_TRUE(gallery.start());
  WebSession session;
  const auto get = [&](bool withCa) {
    WebRequestParams p;
    p.url = gallery.baseUrl() + "/gallery/user/timeline?ts=1";
    if (withCa) p.tls.caFile = gallery.caFile();
    p.requestObject = &session;
    int status = 0;
    p.status = &status;
    (void)WebRequest(p);
    return status;
  };
  EXPECT_EQ(get(true), 200);
  // The same session without the CA file must fail again, and the third call shows that trust
  // returns once the file is named.
  EXPECT_EQ(get(false), 0);
  EXPECT_EQ(get(true), 200);
}

TEST(WebRequestSession, ConcurrentRequestsOnTheDefaultSession) {
  FakeGalleryOptions o;
  o.https = true;
  FakeGallery gallery(o);
  ASSERT_TRUE(gallery.start());
  std::atomic<int> ok{0};
  std::mutex mutex;
  std::string errors;
  std::vector<std::thread> threads;
  // Six threads each send five requests on the default session, so all 30 answers must contain the
  // expected text.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        WebRequestParams p;
        p.url = gallery.baseUrl() + "/gallery/user/timeline?ts=1";
        p.tls.caFile = gallery.caFile();
        LocalText cookie = gallery.validCookie();
        p.cookie = &cookie;
        WebResponseInfo info;
        p.info = &info;
        if (Text(WebRequest(p)).find("20210301") != std::string::npos) {
          ++ok;
        } else {
          // errors collects each failure's message under the mutex, for the report at the end.
          std::lock_guard lock(mutex);
          errors += info.error + "; ";
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 30) << errors;
  // However the 30 requests interleave, the default session must open no more than 16 connections.
  EXPECT_LE(gallery.connectionsAccepted(), 16u);
}

// --------------------------------------------------------------------- base64

TEST(Base64Encode, PaddingAndLength) {
  // Known encodings of growing prefixes cover all three padding cases, plus the bytes 0xFF, 0xFE
  // and 0x00.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFF\xFE\x00", 3), "//4A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64Encode(ByteBuffer(in.begin(), in.end())), out);
  const ByteBuffer big(1000, 0xAB);
  const std::string encoded = Base64Encode(big);
  // Four characters per started group of three bytes: 1000 bytes give 4 * 334 = 1336.
  EXPECT_EQ(encoded.size(), 4 * ((big.size() + 2) / 3));
  // No line breaks appear, however long the output.
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace lumbrin
