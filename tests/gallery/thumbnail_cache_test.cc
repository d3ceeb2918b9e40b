// The window's thumbnail cache: one fetch per address, bounded by count,
// cost and failures, and only http(s) hosts are fetched from.

#include "gallery/thumbnail_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace lumbrin {
namespace {

std::shared_ptr<const void> Image(const std::string& text) {
  return std::make_shared<const std::string>(text);
}

TEST(ThumbnailCache, OneFetchPerAddressThenReadyOrFailedForGood) {
  ThumbnailCache cache;
  EXPECT_EQ(cache.lookup("http://h/a").status, ThumbnailCache::Status::Fetch);
  EXPECT_EQ(cache.lookup("http://h/a").status, ThumbnailCache::Status::Pending);
  cache.finish("http://h/a", Image("A"), 1);
  const auto found = cache.lookup("http://h/a");
  ASSERT_EQ(found.status, ThumbnailCache::Status::Ready);
  EXPECT_EQ(*std::static_pointer_cast<const std::string>(found.image), "A");

  EXPECT_EQ(cache.lookup("http://h/b").status, ThumbnailCache::Status::Fetch);
  cache.fail("http://h/b");
  EXPECT_EQ(cache.lookup("http://h/b").status, ThumbnailCache::Status::Failed);
  EXPECT_EQ(cache.lookup("http://h/c").status, ThumbnailCache::Status::Fetch);
  cache.finish("http://h/c", nullptr, 0);  // no image is a failure
  EXPECT_EQ(cache.lookup("http://h/c").status, ThumbnailCache::Status::Failed);
}

TEST(ThumbnailCache, LeastRecentlyUsedGoFirstWithinCountAndCost) {
  ThumbnailCache cache({.maxFetchBytes = 100, .maxEntries = 3, .maxTotalCost = 10, .maxFailures = 2});
  for (const char* url : {"a", "b", "c"}) {
    ASSERT_EQ(cache.lookup(url).status, ThumbnailCache::Status::Fetch);
    cache.finish(url, Image(url), 2);
  }
  (void)cache.lookup("a");  // used: b is now the oldest
  ASSERT_EQ(cache.lookup("d").status, ThumbnailCache::Status::Fetch);
  cache.finish("d", Image("d"), 2);
  EXPECT_EQ(cache.entries(), 3u);
  EXPECT_EQ(cache.lookup("b").status, ThumbnailCache::Status::Fetch);  // evicted: fetched again
  cache.fail("b");
  EXPECT_EQ(cache.lookup("a").status, ThumbnailCache::Status::Ready);

  // Cost: one big image pushes out the older ones; one above the cap is not kept.
  ASSERT_EQ(cache.lookup("big").status, ThumbnailCache::Status::Fetch);
  cache.finish("big", Image("big"), 7);
  EXPECT_LE(cache.totalCost(), 10u);
  EXPECT_EQ(cache.lookup("big").status, ThumbnailCache::Status::Ready);
  ASSERT_EQ(cache.lookup("huge").status, ThumbnailCache::Status::Fetch);
  cache.finish("huge", Image("huge"), 11);
  EXPECT_LE(cache.totalCost(), 10u);
  EXPECT_EQ(cache.lookup("big").status, ThumbnailCache::Status::Ready);

  // Failures are bounded too: the oldest is forgotten and may be tried again.
  for (const char* url : {"f1", "f2", "f3"}) {
    ASSERT_EQ(cache.lookup(url).status, ThumbnailCache::Status::Fetch);
    cache.fail(url);
  }
  EXPECT_EQ(cache.lookup("f3").status, ThumbnailCache::Status::Failed);
  EXPECT_NE(cache.lookup("b").status, ThumbnailCache::Status::Failed);  // b, then f1, were forgotten
}

TEST(ThumbnailCache, HostOfAnAddress) {
  const struct {
    const char* url;
    const char* host;
  } cases[] = {{"https://Thumb.Example.com/a.jpg", "thumb.example.com"},
               {"http://127.0.0.1:8080/thumb/x.bmp", "127.0.0.1"},
               {"HTTP://h?x", "h"},
               {"http://[::1]:80/", "[::1]"},
               {"http://user:pw@h/", ""},
               {"file:///etc/passwd", ""},
               {"javascript:alert(1)", ""},
               {"ftp://h/x", ""}};
  for (const auto& c : cases) EXPECT_EQ(WebAddressHost(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace lumbrin
