// The runs' counters as real listings and downloads keep them, and the
// thumbnail fetch, against the fake service.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_gallery.h"
#include "gallery/listing.h"
#include "gallery/run_counters.h"
#include "gallery/runs.h"
#include "gallery/thumbnail_cache.h"
#include "test_host.h"
#include "text/charset.h"
#include "threads/thread_start.h"

namespace lumbrin {
namespace {

using fake::FakeGallery;
using fake::FakeGalleryOptions;
using fake::Fault;
using fake::RequestKind;
using Stage = RunSnapshot::Stage;
using namespace std::chrono_literals;

// Starts the fake service, then a host that uses the service's CA file and carries its valid
// session cookie; picture sizes are capped by maxSize 20000.
struct Service {
  explicit Service(std::vector<int> perDay) : fake(Options(std::move(perDay))) {
    EXPECT_TRUE(fake.start());
    host = std::make_unique<test::TestHost>(fake.baseUrl(), fake.caFile());
    host->setCookie(Utf8ToLocal(fake.validCookie()));
  }
  static FakeGalleryOptions Options(std::vector<int> perDay) {
    FakeGalleryOptions options;
    options.picturesOfDay = std::move(perDay);
    options.maxSize = 20000;
    return options;
  }
  // Counts the requests of one kind that the fake has recorded so far.
  std::size_t requestsOf(RequestKind kind) {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r.kind == kind ? 1 : 0;
    return n;
  }
  FakeGallery fake;
  std::unique_ptr<test::TestHost> host;
};

TEST(RunStatus, ListingAndTenWorkerRunCountAsTheyGo) {
  Service s({4, 0, 7});
  ListAllPictures(*s.host);
  // After listing, the counters read Listed; the days {4, 0, 7} give 4 + 7 = 11 pictures.
  RunSnapshot snap = s.host->counters().snapshot();
  EXPECT_EQ(snap.stage, Stage::Listed);
  EXPECT_EQ(snap.daysListed, 2);  // the empty day is not in the timeline
  EXPECT_EQ(snap.picturesListed, 11);

  // Storage requests fail with HTTP 500 only for the third picture's id, so the run expects 10
  // done and 1 failed out of 11.
  Fault f;
  f.status = 500;
  f.onlyId = s.fake.pictures()[2].id;
  s.fake.setFault(RequestKind::Storage, f);
  // Run mode 2, which the snapshot later reports back as runMode.
  s.host->state().downloadMode = 2;
  DownloadDispatcher(*s.host);
  ASSERT_TRUE(s.host->waitFor([&] { return s.host->counters().snapshot().runsEnded == 1; }));
  snap = s.host->counters().snapshot();
  EXPECT_EQ(snap.stage, Stage::Finished);
  EXPECT_TRUE(snap.runCompleted);
  EXPECT_EQ(snap.runMode, 2);
  EXPECT_EQ(snap.picturesDone, 10);
  EXPECT_EQ(snap.picturesFailed, 1);
  EXPECT_EQ(snap.picturesTotal, 11);
  // This is the byte total of every file that should be saved; the byte counter is checked only as
  // at least this much.
  std::uint64_t saved = 0;
  for (const auto& p : s.fake.pictures()) saved += p.id == f.onlyId ? 0 : p.size;
  EXPECT_GE(snap.bytes, saved);
  EXPECT_EQ(s.host->state().activeWorkers.load(), 0);

  // A second run over the same list has nothing left: it ends at once, completed.
  DownloadDispatcher(*s.host);
  // The second run hands out nothing, yet it still ends, is counted as a second run and is marked
  // completed.
  ASSERT_TRUE(s.host->waitFor([&] { return s.host->counters().snapshot().runsEnded == 2; }));
  snap = s.host->counters().snapshot();
  EXPECT_EQ(snap.picturesDone + snap.picturesFailed, 0);
  EXPECT_TRUE(snap.runCompleted);
}

TEST(RunStatus, AFrozenTenWorkerRunEndsStoppedAfterItsPicturesFinish) {
  Service s({25});
  ListAllPictures(*s.host);
  // Each answer takes 150 ms, so the 25 pictures are still under way when the run is interrupted.
  s.fake.setLatencyMs(150);
  s.host->state().downloadMode = 2;
  test::TestHost& host = *s.host;
  // The dispatcher runs on its own thread so the test can set runState and freeze it in the middle
  // of the run.
  ThreadHandle dispatcher = StartThread(
      [&host](std::int32_t) {
        DownloadDispatcher(host);
        return std::int32_t{0};
      },
      0);
  // Waiting for at least 3 busy workers makes sure pictures are in flight when runState becomes 2
  // and the dispatcher is frozen.
  ASSERT_TRUE(host.waitFor([&] { return host.state().activeWorkers.load() >= 3; }));
  EXPECT_EQ(host.counters().snapshot().stage, Stage::Running);
  host.state().runState = 2;
  dispatcher->freeze();
  ASSERT_TRUE(dispatcher->waitFinished(5s));
  // The run is counted as ended only once, after its workers' pictures finish; it is not
  // completed, and fewer than 25 pictures are done.
  ASSERT_TRUE(host.waitFor([&] { return host.counters().snapshot().runsEnded == 1; }));
  EXPECT_EQ(host.state().activeWorkers.load(), 0);  // the run ended after its last picture
  const RunSnapshot snap = host.counters().snapshot();
  EXPECT_FALSE(snap.runCompleted);
  EXPECT_LT(snap.picturesDone, 25);
}

TEST(Thumbnails, FetchedWithTheCookieOnlyFromTheServiceHost) {
  Service s({2});
  const std::string url = s.fake.pictures()[0].thumbnail;
  // rfind at position 0 is a prefix test: the thumbnail address must begin with the service's
  // /thumb/ path.
  ASSERT_EQ(url.rfind(s.fake.baseUrl() + "/thumb/", 0), 0u) << url;
  // 2u << 20 caps the fetch at 2,097,152 bytes; the answer starts with the bitmap signature "BM".
  const auto bytes = FetchThumbnail(*s.host, Utf8ToLocal(url), 2u << 20);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 2), "BM");

  // The same server under another host name gets no cookie (and refuses).
  std::string other = url;
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  EXPECT_FALSE(FetchThumbnail(*s.host, Utf8ToLocal(other), 2u << 20).has_value());
  const auto records = s.fake.requests();
  // Both requests reached the server; only the first carried a Cookie header.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[0].header("Cookie").empty());
  EXPECT_TRUE(records[1].header("Cookie").empty());

  const struct {
    std::string url;
    std::size_t maxBytes;
  } failing[] = {
      {url, 100},                                      // larger than allowed
      {s.fake.baseUrl() + "/thumb/00.bmp", 2u << 20},  // 404
      {s.fake.baseUrl() + "/gallery/h5", 2u << 20},    // 404 page
      {"file:///etc/passwd", 2u << 20},                // never fetched
      {"http://u:p@127.0.0.1:1/x.bmp", 2u << 20},      // user info
  };
  // Only the first three cases reach the server, which raises the count from 2 to 5. The file:
  // address and the one with user info are refused before any request. Of the 5 requests, 4 are
  // thumbnails: the two above, the oversized one and /thumb/00.bmp. The /gallery/h5 request is of
  // another kind.
  for (const auto& c : failing)
    EXPECT_FALSE(FetchThumbnail(*s.host, Utf8ToLocal(c.url), c.maxBytes)) << c.url;
  EXPECT_EQ(s.fake.requests().size(), 5u);
  EXPECT_EQ(s.requestsOf(RequestKind::Thumbnail), 4u);
}

}  // namespace
}  // namespace lumbrin
