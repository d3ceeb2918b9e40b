// The exporter's work machinery in-process: the pool that lists while it
// fetches, the committer's batches, and the compact tables the plan keeps.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/compact_keys.h"
#include "export/export_state.h"
#include "export/file_committer.h"
#include "export/work_pool.h"
#include "gallery/part_file.h"
#include "support/temp_dir.h"

namespace lumbrin::test {
namespace {

// Listing pauses while `maxQueued` items wait, so a large account is never
// held whole; every released item is still fetched, once.
TEST(ListingPool, ListingWaitsWhileManyItemsWaitAndEveryItemIsFetched) {
  constexpr std::size_t kListings = 40;
  constexpr int kPerListing = 25;
  constexpr std::size_t kMostWaiting = 60;
  exporter::ListingPool<int> pool(kListings, 4, 2, kMostWaiting);
  CancelToken stop;
  CancelToken halt;
  std::mutex mutex;
  std::multiset<int> fetched;
  std::atomic<std::size_t> waiting{0};
  std::atomic<std::size_t> mostWaiting{0};
  pool.run(
      stop, halt,
      [&](std::size_t listing) {
        // What waits when this listing began, plus what it releases.
        const std::size_t before = waiting.load();
        for (int k = 0; k < kPerListing; ++k) {
          ++waiting;
          pool.release(static_cast<int>(listing) * kPerListing + k);
        }
        std::size_t seen = mostWaiting.load();
        while (before + kPerListing > seen &&
               !mostWaiting.compare_exchange_weak(seen, before + kPerListing)) {
        }
      },
      [&](int item) {
        --waiting;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::lock_guard lock(mutex);
        fetched.insert(item);
      });
  ASSERT_EQ(fetched.size(), kListings * kPerListing);
  EXPECT_EQ(std::set<int>(fetched.begin(), fetched.end()).size(), fetched.size()) << "an item fetched twice";
  // A listing starts only below the bound; two run at once at the most.
  EXPECT_LE(mostWaiting.load(), kMostWaiting + 2 * kPerListing);
}

// A batch commits every file it can and fails only those that cannot be:
// a folder blocked by a plain file fails its picture, not its neighbours.
// Records are written only for files that were saved.
TEST(FileCommitter, SavesAndRecordsEachFileOfABatchAndFailsOnlyTheBlockedOne) {
  TempDir dir;
  std::ofstream(dir.path() / "2021") << "not a folder";
  std::string error;
  auto state = exporter::ExportState::Open(dir.path(), &error);
  ASSERT_TRUE(state) << error;
  const std::vector<std::string> paths = {"a.jpg", "b.jpg", "2021/03/01/c.jpg", "d.jpg"};
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> ended;
  {
    exporter::FileCommitter committer(dir.path(), *state, 8);
    for (const std::string& path : paths) {
      exporter::FinishedFile finished;
      finished.file = std::make_unique<PartFile>(dir.path(), path, 1 << 20, PartFile::Create::WhenNeeded);
      ASSERT_TRUE(finished.file->begin(200, {}));
      const std::string content = "bytes of " + path;
      ASSERT_TRUE(
          finished.file->write(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
      finished.record.id = "id-" + path;
      finished.record.path = path;
      finished.record.day = "20210301";
      finished.ended = [&mutex, &ended, path](bool saved, const PartFile&) {
        std::lock_guard lock(mutex);
        ended.emplace_back(path, saved);
      };
      committer.submit(std::move(finished));
    }
    committer.finish();
  }
  ASSERT_EQ(ended.size(), paths.size());
  std::set<std::string> recorded;
  for (const auto& saved : state->all()) {
    recorded.insert(saved.path);
    EXPECT_EQ(saved.size, ("bytes of " + saved.path).size());
  }
  for (const auto& [path, saved] : ended) {
    const bool blocked = path.rfind("2021/", 0) == 0;
    EXPECT_EQ(saved, !blocked) << path;
    EXPECT_EQ(recorded.count(path), blocked ? 0U : 1U) << path;
    struct stat info {};
    EXPECT_EQ(::stat((dir.path() / path).c_str(), &info) == 0, !blocked) << path;
  }
  // Nothing but the pictures, the state and the blocking file: no part file left.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(IsPartFileName(entry.path().filename().string())) << entry.path();
    ++entries;
  }
  EXPECT_GE(entries, 4U);
}

// Numbers are given in order of first sight and texts compared exactly,
// through the table's growth; a hashed map keeps the first value of a key.
TEST(CompactKeys, InternedTextsKeepTheirNumbersThroughGrowth) {
  TextInterner ids;
  HashedKeyMap owners;
  constexpr std::uint32_t kCount = 20000;
  for (std::uint32_t n = 0; n < kCount; ++n) {
    const std::string id = "id" + std::to_string(n * 7919U);
    const auto [number, added] = ids.intern(id);
    ASSERT_TRUE(added);
    ASSERT_EQ(number, n);
    EXPECT_TRUE(owners.tryEmplace(HashText(id), n).second);
  }
  for (std::uint32_t n = 0; n < kCount; n += 997) {
    const std::string id = "id" + std::to_string(n * 7919U);
    EXPECT_EQ(ids.intern(id), std::make_pair(n, false));
    EXPECT_EQ(ids.find(id), n);
    EXPECT_EQ(ids.text(n), id);
    EXPECT_EQ(owners.tryEmplace(HashText(id), kCount).first, n) << "the first value stays";
  }
  EXPECT_FALSE(ids.find("id1").has_value());
  EXPECT_FALSE(ids.find("").has_value());
  EXPECT_EQ(ids.intern("").first, kCount) << "the empty text is a text like any other";
  EXPECT_EQ(ids.size(), kCount + 1);
  EXPECT_EQ(owners.size(), kCount);
}

}  // namespace
}  // namespace lumbrin::test
