/*
 * Keeps fetched images in ready_, with each entry holding its iterator into lru_, marks addresses
 * being fetched in pending_, and keeps failed ones in failed_, with failedOrder_ giving their age.
 * Each public member takes mutex_, and evict runs under finish's lock. lookup hands Fetch to one
 * caller per address, and finish or fail clears the mark. FetchThumbnail gets the bytes over the
 * service's session.
 */
#include "gallery/thumbnail_cache.h"

#include <utility>

#include "gallery/service.h"
#include "http/web_request.h"
#include "text/web_address.h"

namespace lumbrin {

ThumbnailCache::Lookup ThumbnailCache::lookup(const std::string& url) {
  std::lock_guard lock(mutex_);
  if (const auto it = ready_.find(url); it != ready_.end()) {
    // splice relinks the node at the front without copying, so the iterator stored in the entry
    // stays valid.
    lru_.splice(lru_.begin(), lru_, it->second.use);
    return {Status::Ready, it->second.image};
  }
  if (failed_.count(url) != 0) return {Status::Failed, nullptr};
  // emplace fails while the address is already pending, so only the first caller since the last
  // finish or fail gets Fetch.
  if (!pending_.emplace(url, true).second) return {Status::Pending, nullptr};
  return {Status::Fetch, nullptr};
}

void ThumbnailCache::finish(const std::string& url, std::shared_ptr<const void> image, std::size_t cost) {
  if (image == nullptr) return fail(url);
  std::lock_guard lock(mutex_);
  pending_.erase(url);
  // pending_ is already cleared, so an image that is too costly, or refused because maxEntries is
  // 0, gets Fetch again on the next lookup.
  if (ready_.count(url) != 0 || cost > limits_.maxTotalCost || limits_.maxEntries == 0) return;
  lru_.push_front(url);
  ready_.emplace(url, Entry{std::move(image), cost, lru_.begin()});
  total_ += cost;
  evict();
}

void ThumbnailCache::fail(const std::string& url) {
  std::lock_guard lock(mutex_);
  pending_.erase(url);
  if (limits_.maxFailures == 0 || !failed_.emplace(url, true).second) return;
  failedOrder_.push_back(url);
  // The oldest failures are forgotten first: at worst tried once more.
  while (failed_.size() > limits_.maxFailures) {
    failed_.erase(failedOrder_.front());
    failedOrder_.pop_front();
  }
}

void ThumbnailCache::evict() {
  // Removes from the back of lru_, the least recently used end, until both limits hold. Example:
  // with maxEntries 2, a third image drops the oldest.
  while (!lru_.empty() && (ready_.size() > limits_.maxEntries || total_ > limits_.maxTotalCost)) {
    const auto it = ready_.find(lru_.back());
    total_ -= it->second.cost;
    ready_.erase(it);
    lru_.pop_back();
  }
}

std::size_t ThumbnailCache::entries() const {
  std::lock_guard lock(mutex_);
  return ready_.size();
}

std::size_t ThumbnailCache::totalCost() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::string WebAddressHost(std::string_view url) {
  const std::optional<WebAddress> address = WebAddress::Parse(url);
  if (!address || !address->isWeb() || address->hasUserInfo()) return {};
  return address->host();
}

std::optional<ByteBuffer> FetchThumbnail(RunContext& context, LocalView url, std::size_t maxBytes) {
  const std::string host = WebAddressHost(url);
  if (host.empty()) return std::nullopt;
  LocalText cookie;
  // The session stays with the service: another host gets no cookie.
  if (host == WebAddressHost(ServiceBase(context))) cookie = context.cookieText();
  WebResponseInfo info;
  WebRequestParams params = ServiceRequestParams(context, LocalText(url));
  params.method = kMethodGet;
  if (!cookie.empty()) params.cookie = &cookie;
  params.headerText = PageHeaderText(context);
  params.noRedirect = true;
  params.maxBodyBytes = maxBytes;
  params.info = &info;
  ByteBuffer body = WebRequest(params);
  if (!info.completed || info.cancelled || info.status != 200 || body.empty()) return std::nullopt;
  return body;
}

}  // namespace lumbrin
