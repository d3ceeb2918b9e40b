/*
 * Runs `jobs` threads that each own a Job, one reused libcurl handle carrying the same headers,
 * referer and cookie on every request. Thread 0 asks for the timeline and publishes its days; the
 * other threads make one throwaway request meanwhile so their connections are already open. After
 * that, every thread loops on one mutex-guarded state: a thread either lists one day page by page,
 * pushing picture ids into a shared queue, or takes an id and follows its chain of storage answer,
 * wrapped link and posted file. Any failure sets `failed`, which wakes and ends every thread, and
 * the time is reported only when nothing failed.
 */
#include "reference_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace lumbrin::bench {
namespace {

// Returning the full chunk size tells libcurl that every byte was taken; a smaller return would
// abort the transfer.
size_t Keep(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Counts the answer's bytes without keeping them.
size_t Count(char*, size_t size, size_t count, void* user) {
  *static_cast<std::size_t*>(user) += size * count;
  return size * count;
}

// Every `"name":"value"` of a flat answer, in order. The fake's values hold
// no escaped quotes.
std::vector<std::string> Values(const std::string& text, const std::string& name) {
  std::vector<std::string> values;
  const std::string key = "\"" + name + "\":\"";
  // Each search resumes at the previous value's start, so `{"id":"a","id":"b"}` with name "id"
  // gives {"a","b"}; a value with no closing quote ends the scan.
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    at += key.size();
    const std::size_t end = text.find('"', at);
    if (end == std::string::npos) break;
    values.push_back(text.substr(at, end - at));
  }
  return values;
}

// An empty result doubles as "not found", which callers treat as a failure.
std::string Value(const std::string& text, const std::string& name) {
  std::vector<std::string> values = Values(text, name);
  return values.empty() ? std::string() : values.front();
}

// One job's handle and connection. Used by one thread.
class Job {
public:
  // `cookie_` and `caFile_` keep references, so the strings passed in must outlive the Job; here
  // they are RunReferenceClient's parameters.
  Job(const std::string& baseUrl, const std::string& cookie, const std::string& caFile)
      : easy_(curl_easy_init()), referer_(baseUrl + "/gallery/h5"), cookie_(cookie), caFile_(caFile) {
    headers_ = curl_slist_append(headers_, "Accept: */*");
    headers_ = curl_slist_append(headers_, "Accept-Language: zh-cn");
  }
  ~Job() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // The answer's body; false on any failure or a status other than 200
  // (`allowNotFound`: 404 too).
  bool get(const std::string& url, std::string& body, bool allowNotFound = false) {
    body.clear();
    // Options stay set on the reused handle, so HTTPGET undoes a previous post's POST method.
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy_, CURLOPT_COOKIE, cookie_.c_str());
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Keep);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body);
    return perform(url, allowNotFound);
  }

  // Posts the form and counts the answer's bytes into `bytes`.
  bool post(const std::string& url, const std::string& form, std::size_t& bytes) {
    bytes = 0;
    // The file post goes out without the cookie; it must be cleared explicitly because the handle
    // kept the one set by the last get.
    curl_easy_setopt(easy_, CURLOPT_COOKIE, nullptr);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Count);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &bytes);
    return perform(url, false);
  }

private:
  bool perform(const std::string& url, bool allowNotFound) {
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_REFERER, referer_.c_str());
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, "Mozilla/5.0");
    // Without NOSIGNAL, libcurl's timeout handling may use signals, which does not work with
    // several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, 30L);
    if (!caFile_.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, caFile_.c_str());
    if (curl_easy_perform(easy_) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    // A transfer that received no status leaves `status` at 0, which counts as a failure.
    return status == 200 || (allowNotFound && status == 404);
  }

  CURL* easy_;
  curl_slist* headers_ = nullptr;
  const std::string referer_;
  const std::string& cookie_;
  const std::string& caFile_;
};

}  // namespace

ReferenceRun RunReferenceClient(const std::string& baseUrl, const std::string& cookie,
                                const std::string& caFile, int jobs) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  jobs = std::max(1, jobs);
  const auto start = std::chrono::steady_clock::now();
  std::mutex mutex;
  std::condition_variable changed;
  bool daysKnown = false;
  std::vector<std::string> days;
  std::size_t nextDay = 0;
  int listing = 0;
  std::deque<std::string> ids;
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> saved{0};
  std::atomic<long> callbacks{0};
  // With jobs 10, at most 5 days are listed at once; with jobs 1 the cap is still 1, so listing
  // can begin.
  const int listingCap = std::max(1, jobs / 2);

  const auto fail = [&] {
    std::lock_guard lock(mutex);
    failed = true;
    changed.notify_all();
  };
  const auto work = [&](int index) {
    Job job(baseUrl, cookie, caFile);
    std::string body;
    if (index == 0) {
      if (!job.get(baseUrl + "/gallery/user/timeline?ts=1", body)) return fail();
      std::lock_guard lock(mutex);
      days = Values(body, "day");
      daysKnown = true;
      changed.notify_all();
    } else if (!job.get(baseUrl + "/bare", body, true)) {  // the connection, opened meanwhile
      return fail();
    }
    for (;;) {
      std::string day;
      std::string id;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] {
          if (failed) return true;
          if (!daysKnown) return false;
          // With days known, a thread wakes when a day or an id is waiting, or when no listing is
          // running, which may mean the work is over.
          return nextDay < days.size() || !ids.empty() || listing == 0;
        });
        if (failed) return;
        // A day is preferred while fewer than `listingCap` are being listed; past that cap, a day
        // is taken only when no id is waiting. With jobs 4 (cap 2), two running listings and ids
        // queued, the thread takes an id.
        if (nextDay < days.size() && (listing < listingCap || ids.empty())) {
          day = days[nextDay++];
          ++listing;
        } else if (!ids.empty()) {
          id = std::move(ids.front());
          ids.pop_front();
        } else {
          return;  // every day listed and every picture taken
        }
      }
      if (!day.empty()) {
        // Page by page: a page holding fewer than 30 ends the day.
        bool ok = true;
        // A day of 65 pictures takes pages 0, 1 and 2, holding 30, 30 and 5 ids.
        for (int page = 0; ok; ++page) {
          ok = job.get(baseUrl + "/gallery/user/galleries?ts=1&startDate=" + day + "&endDate=" + day +
                           "&pageNum=" + std::to_string(page) + "&pageSize=30",
                       body);
          std::vector<std::string> found = Values(body, "id");
          const bool more = found.size() >= 30;
          {
            std::lock_guard lock(mutex);
            for (std::string& each : found) ids.push_back(std::move(each));
          }
          // Threads waiting for work are woken as soon as a page's ids are queued, not only after
          // the whole day.
          changed.notify_all();
          if (!more) break;
        }
        std::lock_guard lock(mutex);
        // Lowering `listing` can make it 0, which lets waiting threads see that everything is
        // done.
        --listing;
        if (!ok) failed = true;
        changed.notify_all();
        continue;
      }
      // The counter is shared, so callback names are unique across threads and start at
      // dl_img_cb_1_1.
      const std::string callback = "dl_img_cb_1_" + std::to_string(callbacks.fetch_add(1) + 1);
      std::size_t bytes = 0;
      if (!job.get(baseUrl + "/gallery/storage?ts=1&id=" + id + "&callBack=" + callback, body)) return fail();
      const std::string link = Value(body, "url");
      if (link.empty() || !job.get(link, body)) return fail();
      const std::string file = Value(body, "url");
      // An empty file answer counts as a failure, as does a missing link.
      if (file.empty() || !job.post(file, "meta=" + Value(body, "meta"), bytes) || bytes == 0) return fail();
      saved.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(jobs));
  for (int i = 0; i < jobs; ++i) threads.emplace_back(work, i);
  for (std::thread& thread : threads) thread.join();
  ReferenceRun run;
  run.pictures = saved.load();
  // On failure `seconds` keeps its -1 default, while `pictures` still reports how many came whole.
  if (!failed) run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

}  // namespace lumbrin::bench
