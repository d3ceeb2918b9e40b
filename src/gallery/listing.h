#pragma once
// The listing of a day's pictures page by page (one rule for the window and
// the exporter), and the window's listing of every picture of the account
// into its picture list.
//
// Thread contract: runs on a worker thread (the host's calls block until the
// front end has carried them out). Ending the thread's cancel token, or
// runState kRunStopRequested, ends the window's listing before its next picture; rows
// already appended stay, and no row is ever half written (each is appended
// in one step).

#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "gallery/host.h"
#include "gallery/service.h"

namespace lumbrin {

// Bound on the pages asked for per day, so a service that always answers a
// full page of new ids cannot keep the listing going for ever.
inline constexpr int kMaxGalleryPages = 1000;

struct DayListing {
  // Of the page that ended the day by failing (the pictures of the pages
  // before it stay); Ok otherwise.
  Judged judged;
  std::vector<ListedPicture> pictures;  // each id once, in the service's order; empty when handed out
  int pageRequests = 0;
  // The service kept answering pages without new pictures (it ignores
  // pageNum, say) or the page bound was reached: pictures may be missing.
  bool mayBeIncomplete = false;
};

// One page request; callers may retry inside it.
using DayPageFetch = std::function<DayPageOutcome(int pageNum)>;
// Takes the pictures a page added (ids not seen on this day before); false
// stops the day at once (its listing is then judged Cancelled).
using DayPicturesAdded = std::function<bool(std::vector<ListedPicture>& added)>;

// Lists one day: pageNum 0, 1, 2, ... while pages come back full. A short
// page ends the day; so does a second page in a row that adds nothing new
// (a service counting pages from 1 answers pages 0 and 1 alike and still has
// page 2), and the page bound. Without `added` the pictures are kept in the
// result; with it they are handed over page by page.
[[nodiscard]] DayListing ListDay(const DayPageFetch& fetch, const DayPicturesAdded& added = {});

// The timeline answer as local text; "无" (after the message box "必须要有
// cookie才能获取") when the cookie box is empty; empty when the request failed.
[[nodiscard]] LocalText FetchTimeline(Host& host);

// One page (0-based) of the pictures of `dayKey`, as local text; empty when
// the request failed.
[[nodiscard]] LocalText FetchDayGallery(RunContext& context, LocalView dayKey, int pageNum = 0);

// Appends one row {id, thumbnail, file name} per picture of every day key
// found in the timeline, paging through each day.
void ListAllPictures(Host& host);

}  // namespace lumbrin
