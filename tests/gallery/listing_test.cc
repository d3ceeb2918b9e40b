// The listing against the fake service over real HTTP on loopback.

#include "gallery/listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fake_gallery.h"
#include "gallery/service.h"
#include "test_host.h"
#include "text/charset.h"
#include "text_checks.h"

namespace lumbrin {
namespace {

using fake::FakeGallery;
using fake::FakeGalleryOptions;
using fake::RequestKind;
using test::QueryValueOf;

// Starts the fake service and builds a host aimed at it, holding the fake's valid cookie in local
// encoding. Tests that check cookie problems replace that cookie afterwards.
struct Listing {
  explicit Listing(FakeGalleryOptions options) : fake(std::move(options)) {
    EXPECT_TRUE(fake.start());
    host = std::make_unique<test::TestHost>(fake.baseUrl());
    host->setCookie(Utf8ToLocal(fake.validCookie()));
  }
  // Copies the recorded requests of one kind, in the order the fake received them.
  std::vector<fake::RecordedRequest> requestsOf(RequestKind kind) {
    std::vector<fake::RecordedRequest> out;
    for (auto& r : fake.requests()) {
      if (r.kind == kind) out.push_back(r);
    }
    return out;
  }
  // Rows as UTF-8 {id, thumbnail, fileName}.
  std::vector<std::vector<std::string>> rows() {
    std::vector<std::vector<std::string>> out;
    for (const auto& row : host->rows())
      out.push_back({LocalToUtf8(row[0]), LocalToUtf8(row[1]), LocalToUtf8(row[2])});
    return out;
  }
  // Gives the expected listing order: day by day as passed, then the fake's order within each day.
  // A day passed twice contributes its pictures twice.
  std::vector<std::vector<std::string>> picturesOfDays(const std::vector<std::string>& days) {
    std::vector<std::vector<std::string>> out;
    for (const auto& day : days) {
      for (const auto& p : fake.pictures()) {
        if (p.day == day) out.push_back({p.id, p.thumbnail, p.fileName});
      }
    }
    return out;
  }

  // Declared before host, so host is destroyed first while the fake still exists.
  FakeGallery fake;
  std::unique_ptr<test::TestHost> host;
};

TEST(Listing, ListsEveryPictureOfEveryDayPagingThroughFullDays) {
  FakeGalleryOptions options;
  // The total is 3 + 95 + 1 + 30 = 129. With pages of 30, the 95-picture day takes four pages (30,
  // 30, 30, 5). The 30-picture day takes two, because a full page does not end a day and only the
  // empty page after it does.
  options.picturesOfDay = {3, 95, 1, 30};
  Listing t(options);

  ListAllPictures(*t.host);

  EXPECT_EQ(t.rows(), t.picturesOfDays(t.fake.dayKeys()));
  EXPECT_EQ(t.host->rows().size(), 129u);
  EXPECT_TRUE(t.host->messages().empty());
  const RunSnapshot counted = t.host->counters().snapshot();
  EXPECT_EQ(counted.daysFound, 4);
  EXPECT_EQ(counted.daysListed, 4);
  EXPECT_FALSE(counted.listingFailed);
  EXPECT_FALSE(counted.listingStopped);
  EXPECT_EQ(FormatListingEnd(counted), "获取完毕：共 129 张图片");

  // Pages asked per day: a page short of 30 ends the day.
  std::map<std::string, std::vector<std::string>> pages;
  for (const auto& r : t.requestsOf(RequestKind::Galleries)) {
    // Each galleries request covers exactly one day, with equal start and end dates.
    EXPECT_EQ(QueryValueOf(r.query, "startDate"), QueryValueOf(r.query, "endDate"));
    EXPECT_EQ(QueryValueOf(r.query, "pageSize"), "30");
    pages[QueryValueOf(r.query, "startDate")].push_back(QueryValueOf(r.query, "pageNum"));
  }
  const auto days = t.fake.dayKeys();
  ASSERT_EQ(days.size(), 4u);
  EXPECT_EQ(pages[days[0]], (std::vector<std::string>{"0"}));
  EXPECT_EQ(pages[days[1]], (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(pages[days[2]], (std::vector<std::string>{"0"}));
  EXPECT_EQ(pages[days[3]], (std::vector<std::string>{"0", "1"}));

  // Every request: the cookie box's text, the page as referer, the browser's
  // user agent and a fresh 13-digit stamp.
  const auto timeline = t.requestsOf(RequestKind::Timeline);
  ASSERT_EQ(timeline.size(), 1u);
  auto all = t.requestsOf(RequestKind::Galleries);
  // The timeline request is put in front so the header checks cover every request of the listing.
  all.insert(all.begin(), timeline[0]);
  for (const auto& r : all) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Cookie"), t.fake.validCookie());
    EXPECT_EQ(r.header("Referer"), t.fake.baseUrl() + "/gallery/h5");
    EXPECT_EQ(r.header("User-Agent"), kServiceUserAgent);
    // ts must be exactly 13 digits.
    EXPECT_TRUE(test::IsDigits(QueryValueOf(r.query, "ts"), 13)) << r.query;
  }
}

TEST(Listing, ListsEachPictureOnceHoweverTheServiceCountsPages) {
  struct Case {
    FakeGallery::Paging paging;
    std::size_t listedOfBigDay;
    std::size_t pageRequestsOfBigDay;
  };
  // FromZero lists all 95 pictures in four requests. FromOne lists them in five. Ignored lists
  // only the first 30, after three requests. The rows are checked the same way in each case, so a
  // page the service repeats adds no rows a second time.
  for (const Case& c : {Case{FakeGallery::Paging::FromZero, 95, 4}, Case{FakeGallery::Paging::FromOne, 95, 5},
                        Case{FakeGallery::Paging::Ignored, 30, 3}}) {
    // Labels any failure with the numeric paging case.
    SCOPED_TRACE(static_cast<int>(c.paging));
    FakeGalleryOptions options;
    options.picturesOfDay = {95, 2};
    Listing t(options);
    t.fake.setPaging(c.paging);

    ListAllPictures(*t.host);

    const auto days = t.fake.dayKeys();
    auto expected = t.picturesOfDays({days[0]});
    // Only the first listedOfBigDay pictures of the big day are expected, followed by all of the
    // second day.
    expected.resize(c.listedOfBigDay);
    const auto second = t.picturesOfDays({days[1]});
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(t.rows(), expected);
    std::size_t bigDayRequests = 0;
    for (const auto& r : t.requestsOf(RequestKind::Galleries)) {
      bigDayRequests += QueryValueOf(r.query, "startDate") == days[0] ? 1 : 0;
    }
    EXPECT_EQ(bigDayRequests, c.pageRequestsOfBigDay);
    EXPECT_TRUE(t.host->messages().empty());
  }
}

// The override lists days[0] twice, hides days[1] inside the number 7<day>99, and adds a date with
// no pictures.
TEST(Listing, EveryDayKeyInTheTimelineTextCountsRepeatsIncluded) {
  FakeGalleryOptions options;
  options.picturesOfDay = {2, 3};
  Listing t(options);
  const auto days = t.fake.dayKeys();
  // The second day only appears inside a longer number; a day key of a day
  // without pictures adds nothing.
  t.fake.setTimelineOverride("{\"data\":[\"" + days[0] + "\",\"" + days[0] + "\"],\"n\":7" + days[1] +
                             "99,\"x\":\"20991231\"}");

  ListAllPictures(*t.host);

  EXPECT_EQ(t.rows(), t.picturesOfDays({days[0], days[0], days[1]}));
  // Four galleries requests: two for the repeated day, one for the key inside the number, and one
  // for the date with no pictures.
  EXPECT_EQ(t.requestsOf(RequestKind::Galleries).size(), 4u);
  EXPECT_TRUE(t.host->messages().empty());
}

TEST(Listing, CookieProblemsEndWithTheirMessage) {
  FakeGalleryOptions options;
  options.picturesOfDay = {2};
  // An empty cookie ends the listing before any request. A stale cookie, or one of blanks, gets
  // one timeline request and then its message. None of these cases reaches a galleries request.
  const struct {
    const char* cookie;
    const char* message;
    std::size_t timelineRequests;
  } cases[] = {
      {"", "必须要有cookie才能获取", 0},
      {"session=stale", "获取失败,请重新抓包获取cookie", 1},
      {"  ", "获取失败,请重新抓包获取cookie", 1},  // blanks are not empty: sent as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("cookie \"") + c.cookie + "\"");
    Listing t(options);
    t.host->setCookie(c.cookie);
    ListAllPictures(*t.host);
    EXPECT_EQ(t.host->messages(), std::vector<std::string>{c.message});
    EXPECT_EQ(t.requestsOf(RequestKind::Timeline).size(), c.timelineRequests);
    EXPECT_TRUE(t.requestsOf(RequestKind::Galleries).empty());
    EXPECT_TRUE(t.host->rows().empty());
    EXPECT_TRUE(t.host->counters().snapshot().listingFailed);
    // The window's title says the failure, not "获取完毕：共 0 张图片".
    EXPECT_EQ(FormatRunStatus(t.host->counters().snapshot(), 0), "Lumbrin - 获取失败");
  }
}

TEST(Listing, AFailingDayIsSkippedSilently) {
  FakeGalleryOptions options;
  options.picturesOfDay = {4, 5, 6};
  Listing t(options);
  // Only the first galleries request fails with 500, which is the first page of the first day.
  // That day adds no rows and no message, and the listing goes on to the other two days.
  fake::Fault fault;
  fault.status = 500;
  fault.remaining = 1;
  t.fake.setFault(RequestKind::Galleries, fault);

  ListAllPictures(*t.host);

  const auto days = t.fake.dayKeys();
  EXPECT_EQ(t.rows(), t.picturesOfDays({days[1], days[2]}));
  EXPECT_TRUE(t.host->messages().empty());
}

TEST(Listing, AStopRequestEndsTheListingBeforeItsNextPicture) {
  FakeGalleryOptions options;
  options.picturesOfDay = {3, 4};
  Listing t(options);
  // runState is set to 2 before the listing starts, and the checks below show what the listing
  // does in that state.
  t.host->state().runState = 2;

  ListAllPictures(*t.host);

  // The first day was asked for, but no row was added and no further request was sent.
  EXPECT_TRUE(t.host->rows().empty());
  EXPECT_TRUE(t.host->messages().empty());
  // It asked for the first day, found a picture there, and asked no further.
  EXPECT_EQ(t.requestsOf(RequestKind::Galleries).size(), 1u);
}

}  // namespace
}  // namespace lumbrin
