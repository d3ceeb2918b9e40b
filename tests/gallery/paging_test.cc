// The one paging rule of a day, over scripted pages: however a service
// counts pages, every picture once, and no endless or silent loss.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gallery/listing.h"

namespace lumbrin {
namespace {

// Ids "first" to "last" as a page.
std::vector<std::string> Ids(int first, int last) {
  std::vector<std::string> ids;
  for (int i = first; i <= last; ++i) ids.push_back(std::to_string(i));
  return ids;
}

// Answers page n with pages[n] (the last entry for every page past it); an
// entry {"!"} is a failed request.
DayPageFetch Scripted(std::vector<std::vector<std::string>> pages, std::vector<int>* asked) {
  // Each call records the page number it was asked for, so the tests can check both how many
  // requests ListDay made and the order of the page numbers.
  return [pages = std::move(pages), asked](int page) {
    asked->push_back(page);
    // Pages past the script repeat its last entry. With one scripted page, requests 0, 1 and 2 all
    // get that page, which is how the "ignores pageNum" case is modelled.
    const auto& ids = pages[std::min<std::size_t>(static_cast<std::size_t>(page), pages.size() - 1)];
    DayPageOutcome outcome;
    // A failed page carries only the Transient verdict and no pictures.
    if (ids == std::vector<std::string>{"!"}) {
      outcome.judged = {Verdict::Transient, "HTTP 500"};
      return outcome;
    }
    // The other fields are fixed or derived from the id, so two pictures with equal ids are equal
    // in every field.
    for (const auto& id : ids) outcome.pictures.push_back({id, "thumb", id + ".jpg", "20210301", {}, {}});
    return outcome;
  };
}

std::vector<std::string> IdsOf(const DayListing& listing) {
  std::vector<std::string> ids;
  for (const auto& p : listing.pictures) ids.push_back(p.id);
  return ids;
}

TEST(DayPaging, EveryPictureOnceHoweverTheServiceCountsPages) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> pages;
    std::vector<std::string> listed;
    int requests;
    bool mayBeIncomplete;
  };
  // Take "overlapping pages": page 0 gives 1–30, page 1 repeats 20–30 and adds 31–49, and page 2
  // is short at 6 ids. The day therefore ends after 3 requests with 1–55 each listed once. A page
  // that repeats the one before it is tolerated, as in "counts from 1" and the stale page. In
  // "ignores pageNum", the third identical answer ends the day flagged as possibly incomplete.
  const std::vector<Case> cases = {
      {"counts from 0", {Ids(1, 30), Ids(31, 60), Ids(61, 90), Ids(91, 95)}, Ids(1, 95), 4, false},
      {"counts from 1",
       {Ids(1, 30), Ids(1, 30), Ids(31, 60), Ids(61, 90), Ids(91, 95)},
       Ids(1, 95),
       5,
       false},
      {"ignores pageNum", {Ids(1, 30)}, Ids(1, 30), 3, true},
      {"exactly one full page", {Ids(1, 30), {}}, Ids(1, 30), 2, false},
      {"one full page, counting from 1", {Ids(1, 30), Ids(1, 30), {}}, Ids(1, 30), 3, false},
      {"overlapping pages", {Ids(1, 30), Ids(20, 49), Ids(50, 55)}, Ids(1, 55), 3, false},
      {"a stale page between new ones",
       {Ids(1, 30), Ids(1, 30), Ids(31, 60), Ids(31, 60), Ids(61, 62)},
       Ids(1, 62),
       5,
       false},
      {"empty day", {{}}, {}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> asked;
    const DayListing listing = ListDay(Scripted(c.pages, &asked));
    EXPECT_TRUE(listing.judged.ok());
    EXPECT_EQ(IdsOf(listing), c.listed);
    EXPECT_EQ(listing.pageRequests, c.requests);
    EXPECT_EQ(static_cast<int>(asked.size()), c.requests);
    // Pages are asked strictly in order from 0, with none skipped or asked twice.
    for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(asked[i], static_cast<int>(i));
    EXPECT_EQ(listing.mayBeIncomplete, c.mayBeIncomplete);
  }
}

TEST(DayPaging, EndlessNewPagesStopAtTheBoundAsPossiblyIncomplete) {
  int asked = 0;
  // Every page is full of ids never seen before, so only kMaxGalleryPages can stop the loop, and
  // all kMaxGalleryPages * kGalleryPageSize pictures are kept.
  const DayListing listing = ListDay([&asked](int page) {
    ++asked;
    DayPageOutcome outcome;
    for (int i = 0; i < kGalleryPageSize; ++i) {
      const std::string id = std::to_string(page) + "-" + std::to_string(i);
      outcome.pictures.push_back({id, {}, id, "20210301", {}, {}});
    }
    return outcome;
  });
  EXPECT_EQ(asked, kMaxGalleryPages);
  EXPECT_EQ(listing.pictures.size(), static_cast<std::size_t>(kMaxGalleryPages * kGalleryPageSize));
  EXPECT_TRUE(listing.mayBeIncomplete);
}

TEST(DayPaging, AFailedPageEndsTheDayKeepingThePagesBefore) {
  std::vector<int> asked;
  // The failure on page 1 ends the day. Its verdict and reason are passed through, page 0's 30
  // pictures are kept, and nothing is asked after it.
  const DayListing listing = ListDay(Scripted({Ids(1, 30), {"!"}}, &asked));
  EXPECT_EQ(listing.judged.verdict, Verdict::Transient);
  EXPECT_EQ(listing.judged.reason, "HTTP 500");
  EXPECT_EQ(IdsOf(listing), Ids(1, 30));
  EXPECT_EQ(asked.size(), 2u);
}

TEST(DayPaging, HandsOverOnlyNewPicturesPageByPageAndStopsWhenRefused) {
  std::vector<int> asked;
  std::vector<std::size_t> handed;
  // The callback gets only each page's new pictures: 30 from page 0, then 20 from page 1, since
  // 21–30 repeat. It returns true after the first hand-over and false after the second, so ListDay
  // stops with Cancelled before asking for page 2.
  const DayListing listing = ListDay(Scripted({Ids(1, 30), Ids(21, 50), Ids(51, 60)}, &asked),
                                     [&handed](std::vector<ListedPicture>& added) {
                                       handed.push_back(added.size());
                                       return handed.size() < 2;
                                     });
  EXPECT_EQ(handed, (std::vector<std::size_t>{30, 20}));
  // Pictures handed to the callback are not also kept in the listing.
  EXPECT_TRUE(listing.pictures.empty());
  EXPECT_EQ(listing.judged.verdict, Verdict::Cancelled);
  EXPECT_EQ(asked.size(), 2u);
}

}  // namespace
}  // namespace lumbrin
