/*
 * Lists the account's pictures day by day into the host's picture list. ListDay pages through one
 * day through the `fetch` callback, keeps a set of ids seen that day, and either collects the new
 * pictures or hands each page's new ones to `added`. ListEveryDay takes the day keys from the
 * timeline, runs ListDay for each with AskDayPage, and appends one row per new picture, counting
 * days and pictures. ListAllPictures brackets this with the counters' begin and end and keeps
 * exceptions inside the worker. A stop is seen through the thread's cancel token, or through
 * runState for the stop before each picture.
 */
#include "gallery/listing.h"

#include <exception>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/cancel.h"
#include "text/charset.h"

namespace lumbrin {
namespace {

bool Ended() {
  const CancelToken* token = CurrentCancelToken();
  return token != nullptr && token->cancelled();
}

bool StopRequested(RunContext& context) {
  return context.state().runState.load() == kRunStopRequested || Ended();
}

}  // namespace

DayListing ListDay(const DayPageFetch& fetch, const DayPicturesAdded& added) {
  DayListing listing;
  std::unordered_set<LocalText> seen;
  int stalePages = 0;
  for (int page = 0;; ++page) {
    // Checked before the fetch, so a day makes at most kMaxGalleryPages requests.
    if (page == kMaxGalleryPages) {
      listing.mayBeIncomplete = true;
      break;
    }
    DayPageOutcome outcome = fetch(page);
    ++listing.pageRequests;
    if (!outcome.judged.ok()) {
      listing.judged = std::move(outcome.judged);
      break;
    }
    // Judged on the raw page before duplicates are dropped, so a full page of repeated ids still
    // asks for the next page.
    const bool full = outcome.pictures.size() >= static_cast<std::size_t>(kGalleryPageSize);
    std::vector<ListedPicture> fresh;
    fresh.reserve(outcome.pictures.size());
    for (ListedPicture& picture : outcome.pictures) {
      if (seen.insert(picture.id).second) fresh.push_back(std::move(picture));
    }
    // Counts pages in a row that added no new id. If pages 0 and 1 are alike, page 1 makes it 1,
    // and new ids on page 2 set it back to 0.
    stalePages = fresh.empty() ? stalePages + 1 : 0;
    if (!fresh.empty()) {
      if (added) {
        if (!added(fresh)) {
          listing.judged = {Verdict::Cancelled, "cancelled"};
          break;
        }
      } else {
        for (ListedPicture& picture : fresh) listing.pictures.push_back(std::move(picture));
      }
    }
    // A short page ends the day before the stale check, without marking it as maybe incomplete.
    if (!full) break;
    if (stalePages == 2) {
      listing.mayBeIncomplete = true;
      break;
    }
  }
  return listing;
}

LocalText FetchTimeline(Host& host) {
  if (host.cookieText().empty()) {
    host.showMessage(Utf8ToLocal("必须要有cookie才能获取"));
    return Utf8ToLocal("无");
  }
  return GetWithCookie(host, TimelineAddress(host)).text;
}

LocalText FetchDayGallery(RunContext& context, LocalView dayKey, int pageNum) {
  return GetWithCookie(context, DayPageAddress(context, dayKey, pageNum)).text;
}

namespace {

// False when the listing ended before its last day.
bool ListEveryDay(Host& host) {
  const LocalText timeline = FetchTimeline(host);
  // Still true: only a stop or cancellation makes this function return false.
  if (timeline == Utf8ToLocal("无")) {
    host.counters().listingFailed();
    return true;
  }

  const std::vector<LocalText> days = DayKeysIn(timeline);
  if (days.empty()) {
    host.counters().listingFailed();
    host.showMessage(Utf8ToLocal("获取失败,请重新抓包获取cookie"));
    return true;
  }
  host.counters().daysFound(static_cast<std::int32_t>(days.size()));

  // A day that fails adds what its pages before the failure gave, and the
  // listing goes on with the next day, silently.
  for (const LocalText& day : days) {
    // Between days only the cancel token is checked; within a day StopRequested is checked before
    // each picture.
    if (Ended()) return false;
    const DayListing listing =
        ListDay([&](int page) { return AskDayPage(host, day, page); },
                [&](std::vector<ListedPicture>& added) {
                  for (ListedPicture& picture : added) {
                    if (StopRequested(host)) return false;
                    // Refused: the listing has been ended.
                    if (host.appendRow({std::move(picture.id), std::move(picture.thumbnail),
                                        std::move(picture.fileName)}) < 0) {
                      // Stops the day; ListDay then judges it Cancelled, which ends the whole
                      // listing.
                      return false;
                    }
                    host.counters().pictureListed();
                  }
                  return true;
                });
    // Any other failure still counts the day as listed, and the next day follows.
    if (listing.judged.verdict == Verdict::Cancelled) return false;
    host.counters().dayListed();
  }
  return true;
}

}  // namespace

void ListAllPictures(Host& host) {
  host.counters().beginListing();
  // Stays false when an exception escapes ListEveryDay.
  bool complete = false;
  try {
    complete = ListEveryDay(host);
  } catch (const std::exception&) {
    // Nothing escapes a worker; the rows appended so far stay.
  }
  host.counters().endListing(!complete);
}

}  // namespace lumbrin
