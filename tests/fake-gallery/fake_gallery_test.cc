// The fake service answers what the gallery client sends; these tests pin the
// answers other suites rely on, and its fault knobs.

#include "fake_gallery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http/web_request.h"

namespace lumbrin {
namespace {

using fake::FakeGallery;
using fake::FakeGalleryOptions;
using fake::Fault;
using fake::RequestKind;
using Clock = std::chrono::steady_clock;

// Drives the fake gallery service through the real web request function and pins what it answers.
// Each test starts a service, sends requests to its base URL and checks the bodies, statuses and
// response info that come back. Fetch wraps one request into an Answer, and Between, Ids and
// HasDayKey pull values out of answer text by plain string search rather than by parsing JSON. The
// fixture starts a service with two days of pictures (95 and 2) and adds helpers for the listing
// page, the storage request and the full chain from storage to wrapped link to file. The other
// tests build their own service to cover numeric ids, unsafe names, a big file, an outage, a
// connection delay and injected faults.
struct Answer {
  std::string body;
  int status = 0;
  WebResponseInfo info;
};

// Sends one request and gathers its body, status and info. Method 1 is sent as POST, as the
// recorded request in LinkChainYieldsTheFileBytes shows. A present but empty cookie still sets the
// cookie pointer, while std::nullopt leaves it unset, so the tests can tell no cookie apart from
// an empty one.
Answer Fetch(const std::string& url, std::optional<std::string> cookie = std::nullopt, int method = 0,
             const std::string& body = {}) {
  WebRequestParams p;
  p.url = url;
  p.method = method;
  p.bodyText = body;
  // Declared outside the if because p.cookie points at it, and it must live until WebRequest
  // returns.
  LocalText c = cookie.value_or("");
  if (cookie) p.cookie = &c;
  Answer a;
  // Both are written through pointers into a. Status stays 0 when no answer arrives, which the
  // outage test reads as refused.
  p.status = &a.status;
  p.info = &a.info;
  const ByteBuffer bytes = WebRequest(p);
  a.body.assign(bytes.begin(), bytes.end());
  return a;
}

// Returns the text between the first `left` and the next `right` after it, or an empty string if
// either is missing. For example, Between("{\"url\":\"x\"}", "\"url\":\"", "\"") gives "x". A
// missing key and an empty value therefore look the same.
std::string Between(const std::string& text, const std::string& left, const std::string& right) {
  const std::size_t a = text.find(left);
  if (a == std::string::npos) return {};
  const std::size_t b = text.find(right, a + left.size());
  return b == std::string::npos ? std::string() : text.substr(a + left.size(), b - a - left.size());
}

// Collects each value written as "id":"…". Ids sent as bare numbers are not matched, because the
// key includes the opening quote. The search resumes one past the last match.
std::vector<std::string> Ids(const std::string& galleries) {
  std::vector<std::string> ids;
  const std::string key = "\"id\":\"";
  for (std::size_t at = galleries.find(key); at != std::string::npos; at = galleries.find(key, at + 1)) {
    const std::size_t end = galleries.find('"', at + key.size());
    if (end == std::string::npos) break;
    ids.push_back(galleries.substr(at + key.size(), end - at - key.size()));
  }
  return ids;
}

// Whether the text holds what the listing takes for a day key: "20" and six digits.
bool HasDayKey(const std::string& text) {
  // The bound i + 8 <= size keeps the whole eight-character window inside the text. For example,
  // "20210301" matches at i = 0, and so does the stray "2099123456789" used in the timeline
  // override.
  for (std::size_t i = 0; i + 8 <= text.size(); ++i) {
    if (text.compare(i, 2, "20") != 0) continue;
    if (std::all_of(text.begin() + static_cast<long>(i) + 2, text.begin() + static_cast<long>(i) + 8,
                    [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  return false;
}

class FakeGalleryTest : public ::testing::Test {
protected:
  // The service is built here rather than in a constructor, so options_ is filled before emplace
  // copies it in. A failed start ends the test at once.
  void SetUp() override {
    options_.picturesOfDay = {95, 2};
    gallery_.emplace(options_);
    ASSERT_TRUE(gallery_->start());
  }
  // Uses the same day as both start and end date, so each call lists a single day, one page at a
  // time.
  std::string page(const std::string& day, int num, int size, std::optional<std::string> cookie) {
    return Fetch(gallery_->baseUrl() + "/gallery/user/galleries?ts=1614567890123&startDate=" + day +
                     "&endDate=" + day + "&pageNum=" + std::to_string(num) +
                     "&pageSize=" + std::to_string(size),
                 cookie)
        .body;
  }
  // The callBack value sent here comes back as the fourth field of the returned link.
  std::string storage(const std::string& id, std::optional<std::string> cookie) {
    return Fetch(gallery_->baseUrl() + "/gallery/storage?ts=1614567890123&id=" + id +
                     "&callBack=dl_img_cb_1614567890123_1",
                 cookie)
        .body;
  }
  std::string cookie() const { return gallery_->validCookie(); }
  // The file request's answer for `id`, after the storage and link requests.
  Answer file(const std::string& id) {
    // If the storage answer holds no url, the link is empty and every later request in the chain
    // fails.
    const std::string link = Between(storage(id, cookie()), "\"url\":\"", "\"");
    const Answer wrapped = Fetch(link);
    // Sent with an empty cookie and as a POST whose body is the meta value taken from the wrapped
    // answer.
    return Fetch(Between(wrapped.body, "\"url\":\"", "\""), "", 1,
                 "meta=" + Between(wrapped.body, "\"meta\":\"", "\""));
  }

  FakeGalleryOptions options_;
  std::optional<FakeGallery> gallery_;
};

TEST_F(FakeGalleryTest, TimelineHoldsDayKeysOnlyForTheValidCookie) {
  const std::string url = gallery_->baseUrl() + "/gallery/user/timeline?ts=1614567890123";
  // The valid cookie sits between other pairs, so the service must find it within a multi-pair
  // header.
  const std::string good = Fetch(url, "other=1; " + cookie() + "; x=y").body;
  EXPECT_NE(good.find("\"20210301\""), std::string::npos);
  EXPECT_NE(good.find("\"20210302\""), std::string::npos);
  EXPECT_TRUE(HasDayKey(good));
  EXPECT_EQ(gallery_->dayKeys(), (std::vector<std::string>{"20210301", "20210302"}));
  for (const std::optional<std::string>& bad : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                std::optional<std::string>{"session=wrong"}}) {
    // Even for a missing, empty or wrong cookie the answer is not empty, yet it carries no day key
    // a listing could take.
    const std::string answer = Fetch(url, bad).body;
    EXPECT_FALSE(answer.empty());
    EXPECT_FALSE(HasDayKey(answer)) << answer;
  }
  // The override is returned verbatim, even though it contains a run that HasDayKey would accept.
  gallery_->setTimelineOverride("stray 2099123456789 digits");
  EXPECT_EQ(Fetch(url, cookie()).body, "stray 2099123456789 digits");
}

TEST_F(FakeGalleryTest, GalleriesArePagedPerDay) {
  std::vector<std::string> all;
  for (int num = 0; num < 5; ++num) {
    const auto ids = Ids(page("20210301", num, 30, cookie()));
    // With 95 pictures and pages of 30, the pages hold 30, 30, 30 and 5 ids, and page 4 holds
    // none.
    EXPECT_EQ(ids.size(), (std::vector<std::size_t>{30, 30, 30, 5, 0})[static_cast<std::size_t>(num)]);
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::vector<std::string> expected;
  for (const auto& p : gallery_->pictures())
    if (p.day == "20210301") expected.push_back(p.id);
  // Pages come in the same order as pictures() lists that day.
  EXPECT_EQ(all, expected);
  EXPECT_EQ(Ids(page("20210302", 0, 30, cookie())).size(), 2u);
  EXPECT_TRUE(Ids(page("20991231", 0, 30, cookie())).empty());
  EXPECT_TRUE(Ids(page("20210301", 0, 30, "session=wrong")).empty());
  const std::string one = page("20210302", 0, 1, cookie());
  // Index 95 is the first picture after the 95 of the first day, which here is the only entry on
  // page 0 of 20210302 at size 1.
  EXPECT_NE(one.find("\"bigThumbnailInfo\":{\"data\":\"" + gallery_->pictures()[95].thumbnail + "\"}"),
            std::string::npos);
}

TEST_F(FakeGalleryTest, LinkChainYieldsTheFileBytes) {
  const auto& pic = gallery_->pictures()[7];
  const std::string s = storage(pic.id, cookie());
  const std::string link = Between(s, "\"url\":\"", "\"");
  ASSERT_FALSE(link.empty()) << s;
  // The fourth "&"-separated field names the callback the request asked for.
  std::vector<std::string> fields;
  // The a <= size bound keeps a trailing empty field. b is assigned on every pass before use, and
  // a = b + 1 steps past each '&'.
  for (std::size_t a = 0, b; a <= link.size(); a = b + 1) {
    b = link.find('&', a);
    if (b == std::string::npos) b = link.size();
    fields.push_back(link.substr(a, b - a));
  }
  ASSERT_GE(fields.size(), 4u);
  EXPECT_EQ(fields[3], "callback=dl_img_cb_1614567890123_1");

  const Answer wrapped = Fetch(link);  // no cookie needed
  // rfind with position 0 is a starts-with test. The body must open with the requested callback
  // name.
  ASSERT_EQ(wrapped.body.rfind("dl_img_cb_1614567890123_1({", 0), 0u) << wrapped.body;
  EXPECT_EQ(wrapped.body.back(), ')');
  const std::string fileUrl = Between(wrapped.body, "\"url\":\"", "\"");
  const std::string meta = Between(wrapped.body, "\"meta\":\"", "\"");

  const Answer file = Fetch(fileUrl, "", 1, "meta=" + meta);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(ByteBuffer(file.body.begin(), file.body.end()), gallery_->contentOf(pic.id));
  EXPECT_EQ(file.body.size(), pic.size);
  EXPECT_EQ(file.info.contentType, pic.contentType);
  // A wrong meta value makes the file request fail with 403 instead of returning bytes.
  EXPECT_EQ(Fetch(fileUrl, "", 1, "meta=wrong").status, 403);

  EXPECT_TRUE(Between(storage(pic.id, "session=wrong"), "\"url\":\"", "\"").empty());
  EXPECT_TRUE(Between(storage("nope", cookie()), "\"url\":\"", "\"").empty());

  // Everything sent was recorded, cookie and body included.
  const auto records = gallery_->requests();
  // The first three records are the storage, wrapped and file requests made above. The two failing
  // storage requests come after them.
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0].kind, RequestKind::Storage);
  EXPECT_EQ(records[0].header("cookie"), cookie());
  EXPECT_EQ(records[0].query, "ts=1614567890123&id=" + pic.id + "&callBack=dl_img_cb_1614567890123_1");
  EXPECT_EQ(records[1].kind, RequestKind::Wrapped);
  EXPECT_EQ(records[2].kind, RequestKind::File);
  EXPECT_EQ(records[2].method, "POST");
  EXPECT_EQ(records[2].body, "meta=" + meta);
  gallery_->clearRequests();
  EXPECT_TRUE(gallery_->requests().empty());
}

TEST_F(FakeGalleryTest, ContentEncodingsOfFilesAndAnswers) {
  const auto& pic = gallery_->pictures()[3];
  const ByteBuffer content = gallery_->contentOf(pic.id);
  // raw-deflate is reported to the client as "deflate", and gzip as "gzip".
  for (const char* encoding : {"gzip", "deflate", "raw-deflate"}) {
    SCOPED_TRACE(encoding);
    gallery_->setContentEncoding(encoding);
    const Answer plainAnswers = Fetch(gallery_->baseUrl() + "/gallery/user/timeline?ts=1", cookie());
    EXPECT_TRUE(plainAnswers.info.contentEncoding.empty());
    const Answer got = file(pic.id);
    EXPECT_EQ(got.info.contentEncoding, std::string(encoding) == "gzip" ? "gzip" : "deflate");
    EXPECT_EQ(ByteBuffer(got.body.begin(), got.body.end()), content);
    // The byte count on the wire differs from the picture size because the file travelled encoded
    // and was decoded on receipt.
    EXPECT_NE(got.info.bodyBytes, pic.size);  // sent encoded
    // The second argument also encodes ordinary answers. A day key found in the body shows the
    // client decoded it.
    gallery_->setContentEncoding(encoding, true);
    const Answer encodedAnswer = Fetch(gallery_->baseUrl() + "/gallery/user/timeline?ts=1", cookie());
    EXPECT_FALSE(encodedAnswer.info.contentEncoding.empty());
    EXPECT_TRUE(HasDayKey(encodedAnswer.body));
  }
  // Any other name goes on the bytes as they are, which no client decodes.
  gallery_->setContentEncoding("br");
  gallery_->clearRequests();
  const Answer unknown = file(pic.id);
  // An unknown name is flagged, and the length equals the picture size because the bytes were not
  // changed.
  EXPECT_TRUE(unknown.info.encodingUnknown);
  EXPECT_EQ(unknown.info.contentLength, pic.size);
  gallery_->setContentEncoding("");
  EXPECT_EQ(file(pic.id).info.contentEncoding, "");
}

TEST(FakeGalleryData, IdsAsNumbersAreNineteenDigitsSentAsNumbers) {
  FakeGalleryOptions options;
  options.picturesOfDay = {40};
  options.idsAsNumbers = true;
  FakeGallery gallery(options);
  ASSERT_TRUE(gallery.start());
  const std::string body = Fetch(gallery.baseUrl() +
                                     "/gallery/user/galleries?ts=1&startDate=20210301&endDate=20210301"
                                     "&pageNum=0&pageSize=100",
                                 gallery.validCookie())
                               .body;
  std::set<std::string> ids;
  for (const auto& p : gallery.pictures()) {
    EXPECT_EQ(p.id.size(), 19u);
    EXPECT_EQ(p.id.find_first_not_of("0123456789"), std::string::npos) << p.id;
    // Round-tripping through double changes the value, so a client that parses these ids as
    // numbers loses digits.
    EXPECT_NE(static_cast<std::uint64_t>(static_cast<double>(std::stoull(p.id))), std::stoull(p.id)) << p.id;
    // The id appears unquoted in the listing, followed directly by a comma.
    EXPECT_NE(body.find("\"id\":" + p.id + ","), std::string::npos) << p.id;
    ids.insert(p.id);
  }
  EXPECT_EQ(ids.size(), 40u);
}

TEST(FakeGalleryTransport, OutageRefusesForItsTimeThenAnswersOnTheSamePort) {
  FakeGallery gallery;
  ASSERT_TRUE(gallery.start());
  const std::string url = gallery.baseUrl() + "/gallery/user/timeline?ts=1";
  const int port = gallery.port();
  gallery.setOutage(2, 1);
  EXPECT_EQ(Fetch(url, gallery.validCookie()).status, 200);
  EXPECT_EQ(Fetch(url, gallery.validCookie()).status, 200);
  const auto begun = Clock::now();
  bool refused = false;
  // Polls for up to five seconds until a request gets neither status nor a completed answer.
  while (!refused && Clock::now() - begun < std::chrono::seconds(5)) {
    const Answer a = Fetch(url, gallery.validCookie());
    refused = a.status == 0 && !a.info.completed;
  }
  EXPECT_TRUE(refused) << "the service never went away";
  EXPECT_EQ(gallery.outagesBegun(), 1);
  int status = 0;
  while (status != 200 && Clock::now() - begun < std::chrono::seconds(10))
    status = Fetch(url, gallery.validCookie()).status;
  EXPECT_EQ(status, 200);
  // Recovery must take at least 900 ms from the start of polling.
  EXPECT_GE(Clock::now() - begun, std::chrono::milliseconds(900));
  EXPECT_EQ(gallery.outagesEnded(), 1);
  EXPECT_EQ(gallery.port(), port);
  EXPECT_EQ(gallery.baseUrl() + "/gallery/user/timeline?ts=1", url);
  // Once per call.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Fetch(url, gallery.validCookie()).status, 200);
  EXPECT_EQ(gallery.outagesBegun(), 1);
}

TEST_F(FakeGalleryTest, FaultsHitTheChosenRequests) {
  const auto& a = gallery_->pictures()[0];
  const auto& b = gallery_->pictures()[1];
  // Only one id, only twice.
  Fault status;
  status.status = 503;
  status.htmlPage = true;
  status.onlyId = a.id;
  // Only requests for a's id are hit, and only the first two of them. The request for b and the
  // third request for a get 200.
  status.remaining = 2;
  gallery_->setFault(RequestKind::Storage, status);
  const auto url = [&](const std::string& id) {
    return gallery_->baseUrl() + "/gallery/storage?ts=1&id=" + id + "&callBack=cb";
  };
  EXPECT_EQ(Fetch(url(b.id), cookie()).status, 200);
  const Answer hit = Fetch(url(a.id), cookie());
  EXPECT_EQ(hit.status, 503);
  EXPECT_NE(hit.body.find("<html>"), std::string::npos);
  EXPECT_EQ(Fetch(url(a.id), cookie()).status, 503);
  EXPECT_EQ(Fetch(url(a.id), cookie()).status, 200);

  Fault noUrl;
  noUrl.noUrl = true;
  gallery_->setFault(RequestKind::Storage, noUrl);
  EXPECT_EQ(Fetch(url(a.id), cookie()).body.find("\"url\""), std::string::npos);

  Fault malformed;
  malformed.malformed = true;
  gallery_->setFault(RequestKind::Wrapped, malformed);
  // A malformed wrapped answer does not open with the callback that was asked for.
  const Answer w = Fetch(gallery_->baseUrl() + "/dl?a=1&b=2&c=3&callback=mine&id=" + a.id);
  EXPECT_EQ(w.body.find("mine("), std::string::npos);

  // A seeded draw: some requests hit, some not, the same way every run.
  gallery_->clearFaults();
  Fault sometimes;
  sometimes.status = 500;
  sometimes.probability = 0.5;
  gallery_->setFault(RequestKind::Timeline, sometimes);
  int hits = 0;
  for (int i = 0; i < 40; ++i)
    hits += Fetch(gallery_->baseUrl() + "/gallery/user/timeline?ts=1", cookie()).status == 500;
  // Out of 40 draws at probability 0.5, the count must fall strictly between 5 and 35.
  EXPECT_GT(hits, 5);
  EXPECT_LT(hits, 35);
}

TEST(FakeGalleryData, UnsafeNamesAreEscapedAndDuplicated) {
  FakeGalleryOptions o;
  o.days = 1;
  o.picturesPerDay = 30;
  o.unsafeNames = true;
  FakeGallery gallery(o);
  ASSERT_TRUE(gallery.start());
  std::vector<std::string> names;
  for (const auto& p : gallery.pictures()) names.push_back(p.fileName);
  // The unsafe names include path climbing, separators of both kinds and the empty name.
  for (const char* unsafe : {"../x.jpg", "a/b.jpg", "..\\y.jpg", ""})
    EXPECT_NE(std::find(names.begin(), names.end(), unsafe), names.end()) << unsafe;
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_NE(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "two ids share a name";

  const std::string answer = Fetch(gallery.baseUrl() +
                                       "/gallery/user/galleries?ts=1&startDate=20210301&endDate="
                                       "20210301&pageNum=0&pageSize=30",
                                   gallery.validCookie())
                                 .body;
  EXPECT_EQ(Ids(answer).size(), 30u);
  // The bytes are read as unsigned char, so only bytes below 0x20 fail. Bytes at or above 0x80
  // pass.
  for (unsigned char c : answer) EXPECT_GE(c, 0x20) << "control characters travel escaped";
  EXPECT_NE(answer.find("\\u0001"), std::string::npos);
  // The backslash in "..\y.jpg" is sent doubled, as the JSON escape requires.
  EXPECT_NE(answer.find("\"..\\\\y.jpg\""), std::string::npos);
}

TEST(FakeGalleryTransport, ConnectDelayOnlyOnNewConnectionsAndStopIsPrompt) {
  FakeGallery gallery;
  ASSERT_TRUE(gallery.start());
  gallery.setConnectDelayMs(300);
  const std::string url = gallery.baseUrl() + "/gallery/user/timeline?ts=1";
  auto timed = [&] {
    const auto start = Clock::now();
    EXPECT_EQ(Fetch(url).status, 200);  // the default session keeps the connection
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  const auto first = timed();
  const auto second = timed();
  // A 10 ms margin below the 300 ms delay allows for timer granularity.
  EXPECT_GE(first, 290);
  // The second request reuses the kept connection, so it skips the delay, which leaves exactly one
  // accepted connection.
  EXPECT_LT(second, first);
  EXPECT_EQ(gallery.connectionsAccepted(), 1u);
  // The idle kept connection must not hold stop() up until its time-out.
  const auto start = Clock::now();
  gallery.stop();
  const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_LT(stopMs, 1000);
  EXPECT_TRUE(gallery.baseUrl().empty());
}

TEST(FakeGalleryData, BigFileIsStreamedExactly) {
  FakeGalleryOptions o;
  // 40 << 20 is 41,943,040 bytes.
  o.explicitPictures = {{"20210301", "big-one", "big.mp4", "", std::uint64_t{40} << 20, ""}};
  FakeGallery gallery(o);
  ASSERT_TRUE(gallery.start());
  const auto& pic = gallery.pictures().front();
  EXPECT_EQ(pic.contentType, "video/mp4");
  const Answer wrapped = Fetch(gallery.baseUrl() + "/dl?a=1&b=2&c=3&callback=cb&id=big-one");
  class Check : public BodySink {
  public:
    Check(const FakeGallery& g) : gallery_(g) {}
    bool write(const std::uint8_t* data, std::size_t size) override {
      // Checks every 4093rd byte of each chunk against the service's byte at its absolute offset
      // at + i. Sampling restarts at each chunk's first byte.
      for (std::size_t i = 0; i < size; i += 4093)
        if (data[i] != gallery_.contentByte("big-one", at + i)) ++mismatches;
      at += size;
      // Returning true keeps the body flowing to the sink.
      return true;
    }
    const FakeGallery& gallery_;
    std::uint64_t at = 0;
    int mismatches = 0;
  } check(gallery);
  WebRequestParams p;
  p.url = Between(wrapped.body, "\"url\":\"", "\"");
  p.method = 1;
  p.bodyText = "meta=" + Between(wrapped.body, "\"meta\":\"", "\"");
  p.sink = &check;
  WebResponseInfo info;
  p.info = &info;
  (void)WebRequest(p);
  EXPECT_TRUE(info.completed) << info.error;
  // Together with a completed answer, the byte count shows the whole file arrived through the
  // sink.
  EXPECT_EQ(check.at, pic.size);
  EXPECT_EQ(check.mismatches, 0);
}

}  // namespace
}  // namespace lumbrin
