// The listing into the window: rows reach the store at once and the view in
// blocks, in order; "暂停获取" keeps every row listed before it and lets none
// follow; download runs see rows while the listing still appends them.

#include <QApplication>
#include <QPlainTextEdit>
#include <QTreeView>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "app/picture_rows.h"
#include "app/window_fixture.h"
#include "fake_gallery.h"
#include "gallery/listing.h"
#include "http/web_request.h"

namespace lumbrin::test {
namespace {

using namespace std::chrono_literals;

// A worker appends as fast as it can while another thread ends it and
// settles: every append that was granted is in the store, the store does not
// grow after settle() has returned, and the rows are in the order appended.
TEST(PictureRowsTest, EndingAndSettlingKeepsEveryGrantedRowAndAdmitsNoneAfter) {
  std::mt19937 random(7);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    PictureRows rows;
    CancelToken token;
    std::atomic<int> granted{0};
    std::thread worker([&] {
      for (int i = 0;; ++i) {
        const int row = rows.append(&token, {std::to_string(i), "u", "f"});
        if (row < 0) return;
        ASSERT_EQ(row, i);
        granted.store(i + 1);
      }
    });
    const int until = static_cast<int>(random() % 200);
    while (granted.load() < until) std::this_thread::yield();
    token.cancel();
    rows.settle();
    const int atSettle = rows.size();
    worker.join();
    EXPECT_EQ(rows.size(), atSettle);
    EXPECT_EQ(granted.load(), atSettle);
    EXPECT_EQ(rows.count(&token), 0);  // the ended worker reads nothing
    EXPECT_EQ(rows.cell(&token, 0, 0), "");
    const auto all = rows.range(nullptr, 0, atSettle);
    ASSERT_EQ(static_cast<int>(all.size()), atSettle);
    for (int i = 0; i < atSettle; ++i) ASSERT_EQ(all[static_cast<std::size_t>(i)][0], std::to_string(i));
  }
}

class ListingTest : public WindowTest {
protected:
  void startGallery(int days, int perDay, int latencyMs) {
    fake::FakeGalleryOptions options;
    options.days = days;
    options.picturesPerDay = perDay;
    options.latencyMs = latencyMs;
    gallery = std::make_unique<fake::FakeGallery>(options);
    ASSERT_TRUE(gallery->start());
    service.baseUrl = gallery->baseUrl();
    service.timeoutSeconds = 10;
    service.session = &session;
    workers.listing = [](Host& host) { ListAllPictures(host); };
  }
  void TearDown() override {
    WindowTest::TearDown();
    gallery.reset();
  }
  void list() {
    control<QPlainTextEdit>("输入cookie框")->setPlainText(QString::fromStdString(gallery->validCookie()));
    click("按钮1");
  }
  // The ids the view shows, once it has caught up with the store.
  std::vector<std::string> shownIds() {
    const QAbstractItemModel* model = control<QTreeView>("超级列表框1")->model();
    EXPECT_TRUE(WaitFor([&] { return model->rowCount() == window->rows(); }, 2000));
    std::vector<std::string> ids;
    for (int row = 0; row < model->rowCount(); ++row)
      ids.push_back(model->index(row, 0).data().toString().toStdString());
    return ids;
  }
  std::vector<std::string> listedIds(std::size_t count) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count && i < gallery->pictures().size(); ++i)
      ids.push_back(gallery->pictures()[i].id);
    return ids;
  }

  std::unique_ptr<fake::FakeGallery> gallery;
  WebSession session;
};

TEST_F(ListingTest, EveryPictureBecomesARowInTheServicesOrder) {
  startGallery(12, 100, 0);
  open();
  list();
  ASSERT_TRUE(WaitFor([&] { return window->listingThread()->finished(); }, 60000));
  const std::size_t total = gallery->pictures().size();
  ASSERT_EQ(window->rows(), static_cast<int>(total));
  EXPECT_EQ(shownIds(), listedIds(total));
  const std::string lastName = gallery->pictures().back().fileName;
  EXPECT_EQ(window->cell(static_cast<int>(total) - 1, kColumnFileName), Utf8ToLocal(lastName));
  EXPECT_TRUE(control<QPlainTextEdit>("编辑框1")->toPlainText().isEmpty());  // a listing writes no log line
}

TEST_F(ListingTest, PauseKeepsEveryRowListedBeforeItAndNoneFollows) {
  startGallery(40, 100, 2);
  open();
  list();
  ASSERT_TRUE(WaitFor([&] { return window->rows() >= 250; }, 60000));
  const ThreadHandle listing = window->listingThread();
  click("按钮3");
  const int atPause = window->rows();
  ASSERT_TRUE(WaitFor([&] { return listing->finished(); }));
  QTest::qWait(100);  // a row that slipped past would reach the store by now
  EXPECT_EQ(window->rows(), atPause);
  ASSERT_LT(atPause, static_cast<int>(gallery->pictures().size()));
  // Every picture the listing counted as listed is a row, in order.
  EXPECT_EQ(window->host().counters().snapshot().picturesListed, atPause);
  EXPECT_EQ(shownIds(), listedIds(static_cast<std::size_t>(atPause)));
}

// The GUI thread takes no part in a row's way from the listing to a
// download run: here it is blocked the whole time, dispatching nothing.
TEST_F(WindowTest, DownloadRunsSeeRowsWhileTheListingAppendsThem) {
  constexpr int kRows = 300;
  std::mutex mutex;
  std::condition_variable changed;
  int seen = 0;
  std::atomic<bool> inOrder{true};
  workers.listing = [&](Host& h) {
    for (int i = 0; i < kRows; ++i) {
      if (h.appendRow({std::to_string(i), "u", std::to_string(i) + ".jpg"}) != i) return;
      // The next row only once the run has seen this one.
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, 10s, [&] { return seen > i; })) return;
    }
  };
  workers.dispatcher = [&](Host& h) {
    const auto bound = std::chrono::steady_clock::now() + 20s;
    int taken = 0;
    while (taken < kRows && std::chrono::steady_clock::now() < bound) {
      for (const auto& cells : h.readRows(taken, h.rowCount() - taken)) {
        if (cells.at(kColumnId) != std::to_string(taken)) inOrder = false;
        ++taken;
      }
      std::lock_guard lock(mutex);
      seen = taken;
      changed.notify_all();
    }
  };
  open();
  click("按钮1");
  click("按钮2");
  const ThreadHandle listing = window->listingThread();
  ASSERT_TRUE(listing->waitFinished(30s));
  ASSERT_TRUE(window->dispatcherThread()->waitFinished(30s));
  EXPECT_EQ(seen, kRows);
  EXPECT_TRUE(inOrder.load());
  const QAbstractItemModel* model = control<QTreeView>("超级列表框1")->model();
  ASSERT_TRUE(WaitFor([&] { return model->rowCount() == kRows; }, 2000));
  EXPECT_EQ(model->index(kRows - 1, kColumnFileName).data().toString(), QString::fromLatin1("299.jpg"));
}

}  // namespace
}  // namespace lumbrin::test
