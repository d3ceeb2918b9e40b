// The whole system through the real window on the offscreen platform: paste
// the cookie, list every picture, download them with one worker and with
// ten, against the fake service on loopback; check the log, the completion
// message and the files.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTest>
#include <QTreeView>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include "app/main_window.h"
#include "app/window_fixture.h"
#include "fake_gallery.h"
#include "gallery/runs.h"
#include "http/web_request.h"
#include "support/temp_dir.h"

namespace lumbrin {
namespace {

namespace fs = std::filesystem;
using test::OpenMessageBoxes;
using test::Ui;

// A file that cannot be opened yields an empty string, so a missing picture fails the content
// comparison rather than throwing.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class WindowDownloads : public ::testing::Test {
protected:
  // The fake is built here and started in SetUp, before any test opens the window.
  WindowDownloads() : fake(Options()) {}

  static fake::FakeGalleryOptions Options() {
    fake::FakeGalleryOptions options;
    // 7 + 35 = 42 pictures, the row count of the FromOne case below.
    options.picturesOfDay = {7, 35};  // the second day spans two pages
    options.maxSize = 150000;
    return options;
  }

  void SetUp() override { ASSERT_TRUE(fake.start()); }

  // Each open box is answered with Ok before the window is destroyed, then pending events run so
  // none is left for a window that is gone.
  void TearDown() override {
    for (QMessageBox* box : OpenMessageBoxes()) box->done(QMessageBox::Ok);
    window.reset();
    QApplication::processEvents();
  }

  MainWindow& open() {
    MainWindowOptions options;
    options.service.baseUrl = fake.baseUrl();
    // The session belongs to the fixture and is declared before window, so it is destroyed after
    // the window that uses it.
    options.service.timeoutSeconds = 5;
    options.service.session = &session;
    options.workers.listing = ListAllPictures;
    options.workers.dispatcher = DownloadDispatcher;
    options.programDir = programDir.path();
    // Stubs so the test neither opens a URL nor uses a tray icon.
    options.openUrl = [](const QUrl&) { return true; };
    options.trayAvailable = [] { return false; };
    window = std::make_unique<MainWindow>(std::move(options));
    window->show();
    return *window;
  }

  template <class W = QWidget>
  W* control(const char* name) {
    return window->findChild<W*>(Ui(name));
  }
  void click(const char* name) {
    auto* button = control<QAbstractButton>(name);
    ASSERT_NE(button, nullptr) << name;
    button->click();
  }

  // Pastes the cookie and lists; every picture ends up as a row.
  void listEverything() {
    auto* cookieBox = control<QPlainTextEdit>("输入cookie框");
    ASSERT_NE(cookieBox, nullptr);
    // Types the cookie key by key, as a user would, rather than setting the text.
    QTest::keyClicks(cookieBox, QString::fromStdString(fake.validCookie()));
    click("按钮1");
    const QAbstractItemModel* list = control<QTreeView>("超级列表框1")->model();
    // Rows can arrive before the listing thread ends, so both are awaited; the first row's id
    // shows the listing keeps the fake's order.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return list->rowCount() == static_cast<int>(fake.pictures().size()); }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->listingThread()->finished(); }, 20000));
    EXPECT_EQ(list->index(0, 0).data().toString().toStdString(), fake.pictures()[0].id);
  }

  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    for (const QString& line : control<QPlainTextEdit>("编辑框1")->toPlainText().split(QLatin1Char('\n'))) {
      lines.push_back(line.toStdString());
    }
    return lines;
  }
  int savedLines() {
    int n = 0;
    for (const auto& line : logLines()) n += line.find("下载成功！") != std::string::npos ? 1 : 0;
    return n;
  }

  void expectEveryFileSaved() {
    const fs::path folder = window->saveFolder();
    std::set<std::string> expected;
    for (const auto& p : fake.pictures()) {
      expected.insert(p.fileName);
      const ByteBuffer content = fake.contentOf(p.id);
      EXPECT_EQ(ReadAll(folder / p.fileName), std::string(content.begin(), content.end())) << p.fileName;
    }
    std::set<std::string> present;
    // Other regular files may remain, but none may end in ".part".
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.is_regular_file()) present.insert(entry.path().filename().string());
    }
    for (const auto& name : expected) present.erase(name);
    for (const auto& name : present) EXPECT_FALSE(name.ends_with(".part")) << "left behind: " << name;
  }

  fake::FakeGallery fake;
  WebSession session;
  test::TempDir programDir;
  std::unique_ptr<MainWindow> window;
};

TEST_F(WindowDownloads, SingleWorkerDownloadsEveryListedPicture) {
  open();
  listEverything();
  click("按钮6");

  // The single-worker run ends with exactly one message box, whose text names the save folder.
  ASSERT_TRUE(QTest::qWaitFor([] { return OpenMessageBoxes().size() == 1; }, 30000));
  EXPECT_EQ(OpenMessageBoxes()[0]->text().toStdString(),
            "已下载完毕 文件保存在：" + window->saveFolder().string());
  bool started = false;
  for (const auto& line : logLines()) started = started || line.ends_with(" 请稍等 正在启动单线程下载");
  EXPECT_TRUE(started);
  EXPECT_EQ(savedLines(), static_cast<int>(fake.pictures().size()));
  EXPECT_EQ(window->state().activeWorkers.load(), 0);
  expectEveryFileSaved();
}

TEST_F(WindowDownloads, TenWorkersDownloadEveryListedPicture) {
  open();
  listEverything();
  fake.setLatencyMs(40);  // a run of a second or so: the bar is drawn several times
  const QProgressBar* bar = window->progressBar();
  // After QProgressBar::reset the value is minimum - 1, so a value below the minimum with empty
  // text means no run is shown.
  const auto idle = [bar] { return bar->value() < bar->minimum() && bar->text().isEmpty(); };
  ASSERT_TRUE(QTest::qWaitFor(idle, 5000)) << "the listing's bar stays: " << bar->text().toStdString();
  click("按钮7");

  const int pictures = static_cast<int>(fake.pictures().size());
  // The progress bar, sampled while the run goes on: it only moves forward,
  // over every picture, and says so in its text.
  int last = -1;
  bool backwards = false;
  std::set<int> maxima;
  std::vector<QString> texts;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        if (bar->value() >= bar->minimum()) {
          backwards = backwards || bar->value() < last;
          last = bar->value();
          maxima.insert(bar->maximum());
          if (texts.empty() || texts.back() != bar->text()) texts.push_back(bar->text());
        }
        // The run is over when the success lines count 42 and no worker remains active.
        return savedLines() == pictures && window->state().activeWorkers.load() == 0;
      },
      30000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->dispatcherThread()->finished(); }, 5000));
  bool started = false;
  for (const auto& line : logLines()) started = started || line.ends_with("以开启十个线程下载");
  EXPECT_TRUE(started);
  EXPECT_TRUE(OpenMessageBoxes().empty()) << "the ten-worker run ends silently";
  expectEveryFileSaved();
  EXPECT_FALSE(backwards);
  // The maximum was the picture count, 42, in every sample.
  EXPECT_EQ(maxima, std::set<int>{pictures});
  ASSERT_FALSE(texts.empty()) << "the bar never showed the run";
  const QString total = QStringLiteral("/%1").arg(pictures);
  // Every distinct text seen shows the total as "/42" and ends with zero failures.
  for (const QString& text : texts) {
    EXPECT_TRUE(text.startsWith(Ui("下载：")) && text.contains(total) && text.endsWith(Ui("，失败 0")))
        << text.toStdString();
  }
  ASSERT_TRUE(QTest::qWaitFor(idle, 5000))
      << "the bar stays full after the run: " << bar->text().toStdString();
}

TEST_F(WindowDownloads, ListsEachPictureOnceHoweverTheServiceCountsPages) {
  // The second day is the 35-picture day that spans two pages.
  const std::string spanningDay = fake.dayKeys()[1];
  struct Case {
    fake::FakeGallery::Paging paging;
    int rows;
    std::size_t requestsOfSpanningDay;
  };
  open();
  auto* cookieBox = control<QPlainTextEdit>("输入cookie框");
  QTest::keyClicks(cookieBox, QString::fromStdString(fake.validCookie()));
  const QAbstractItemModel* list = control<QTreeView>("超级列表框1")->model();
  for (const Case& c :
       {Case{fake::FakeGallery::Paging::FromOne, 42, 3}, Case{fake::FakeGallery::Paging::Ignored, 37, 3}}) {
    SCOPED_TRACE(static_cast<int>(c.paging));
    fake.setPaging(c.paging);
    // Cleared so each case counts only its own requests.
    fake.clearRequests();
    click("按钮1");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->listingThread() && window->listingThread()->finished(); }, 20000));
    // The view learns of the last rows within a tick of the listing's end.
    EXPECT_TRUE(QTest::qWaitFor([&] { return list->rowCount() == c.rows; }, 2000)) << list->rowCount();
    std::set<std::string> ids;
    for (int row = 0; row < list->rowCount(); ++row) {
      EXPECT_TRUE(ids.insert(list->index(row, 0).data().toString().toStdString()).second) << "listed twice";
    }
    std::size_t requests = 0;
    for (const auto& r : fake.requests()) {
      requests += r.kind == fake::RequestKind::Galleries &&
                  r.query.find("startDate=" + spanningDay) != std::string::npos;
    }
    EXPECT_EQ(requests, c.requestsOfSpanningDay);
    EXPECT_TRUE(OpenMessageBoxes().empty());
  }
}

}  // namespace
}  // namespace lumbrin
