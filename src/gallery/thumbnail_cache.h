#pragma once
// The pictures' thumbnails for a display: fetched once each over the
// service's session, kept in a bounded in-memory cache, failures remembered.
// Toolkit-free; the front end supplies the worker thread, turns the bytes
// into its own image type (the cache holds it as an opaque, shared value
// with a cost) and shows it.
//
// Thread contract: every member of ThumbnailCache may be called from any
// thread. For each address at most one fetch is handed out at a time:
// lookup() says Fetch to exactly one caller, which must end it with
// finish() or fail(). Images handed out stay valid while the caller holds
// them, also after the cache evicted them.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/text.h"
#include "gallery/host.h"

namespace lumbrin {

struct ThumbnailLimits {
  std::size_t maxFetchBytes = std::size_t{2} << 20;  // one thumbnail's answer
  std::size_t maxEntries = 256;                      // images kept
  std::size_t maxTotalCost = std::size_t{32} << 20;  // sum of the images' costs
  std::size_t maxFailures = 4096;                    // addresses remembered as failed
};

class ThumbnailCache {
public:
  explicit ThumbnailCache(ThumbnailLimits limits = {}) : limits_(limits) {}
  ThumbnailCache(const ThumbnailCache&) = delete;
  ThumbnailCache& operator=(const ThumbnailCache&) = delete;

  enum class Status {
    Ready,    // `image` holds it
    Fetch,    // the caller is to fetch it now, then finish() or fail()
    Pending,  // another caller is fetching it
    Failed,   // it failed before and is not tried again
  };
  struct Lookup {
    Status status = Status::Failed;
    std::shared_ptr<const void> image;  // when Ready
  };
  [[nodiscard]] Lookup lookup(const std::string& url);

  // Ends the fetch of `url` with its image, costing `cost` (bytes, say).
  // The least recently used images go to stay within the limits; an image
  // costing more than the whole cache may is not kept (the caller still has
  // it).
  void finish(const std::string& url, std::shared_ptr<const void> image, std::size_t cost);
  // Ends the fetch of `url` without an image: later lookups say Failed.
  void fail(const std::string& url);

  [[nodiscard]] std::size_t entries() const;
  [[nodiscard]] std::size_t totalCost() const;
  [[nodiscard]] const ThumbnailLimits& limits() const { return limits_; }

private:
  struct Entry {
    std::shared_ptr<const void> image;
    std::size_t cost = 0;
    std::list<std::string>::iterator use;  // position in lru_
  };
  void evict();

  const ThumbnailLimits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> ready_;
  std::list<std::string> lru_;  // most recently used first
  std::unordered_map<std::string, bool> pending_;
  std::unordered_map<std::string, bool> failed_;
  std::list<std::string> failedOrder_;  // oldest first, to bound failed_
  std::size_t total_ = 0;
};

// The bytes of the thumbnail at `url` (local text): only an absolute http(s)
// address without user info is fetched, with the page headers, no
// redirects, and the answer bound to `maxBytes`; the context's cookie goes
// along only when the address is on the service's own host, so an address
// from an answer cannot carry the session elsewhere. Empty on any failure
// (status other than 200, empty or oversized answer, cancelled). Blocks:
// call it on a worker thread (it watches that thread's cancel token).
[[nodiscard]] std::optional<ByteBuffer> FetchThumbnail(RunContext& context, LocalView url,
                                                       std::size_t maxBytes);

// The host of an absolute http(s) address, lower-cased, port dropped; empty
// when `url` is no such address or carries user info.
[[nodiscard]] std::string WebAddressHost(std::string_view url);

}  // namespace lumbrin
