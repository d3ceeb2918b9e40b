// What the window says of its runs where nothing else speaks: the title and
// the tray tooltip, the notification at the end of a ten-worker run, message
// boxes that show their whole text, and the thumbnails of the list.

#include <QBuffer>
#include <QHelpEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QToolTip>
#include <QTreeView>
#include <future>

#include "app/thumbnail_tips.h"
#include "app/window_fixture.h"
#include "fake_gallery.h"
#include "http/web_request.h"
#include "skin/skin_blobs.h"
#include "threads/thread_start.h"

namespace lumbrin::test {
namespace {

using namespace std::chrono_literals;

// A worker that stops at each gate until the test opens it.
struct Gates {
  std::promise<void> listed, handedOut, lastPicture;
};

class StatusTest : public WindowTest {
protected:
  void SetUp() override {
    notify = [this](const QString&, const QString& text) { notes.push_back(text); };
  }
  // Counts the way the core does (gallery/run_counters.h), a gate at a time.
  void useGatedWorkers() {
    workers.listing = [this](Host& h) {
      RunCounters& c = h.counters();
      c.beginListing();
      c.daysFound(2);
      c.dayListed();
      for (int i = 0; i < 3; ++i) c.pictureListed();
      gates.listed.get_future().wait();
      c.endListing();
    };
    workers.dispatcher = [this](Host& h) {
      RunCounters& c = h.counters();
      c.beginRun(h.state().downloadMode.load(), 0);
      c.rowsSeen(3);
      for (int i = 0; i < 3; ++i) c.pictureTaken();
      c.bytesReceived() += 4096;
      c.pictureEnded(true);
      gates.handedOut.get_future().wait();
      c.endRun(true);
      c.pictureEnded(false);
      gates.lastPicture.get_future().wait();
      c.pictureEnded(true);
    };
  }
  QString title() const { return window->windowTitle(); }
  QString tip() const { return window->trayIcon()->toolTip(); }
  bool shows(const QString& text) {
    return WaitFor([&] { return title() == text && tip() == text; }, 5000);
  }
  QString folderText() const { return QString::fromStdString(window->saveFolder().string()); }
  void showLongFolderMessage();

  Gates gates;
  std::vector<QString> notes;
};

TEST_F(StatusTest, TitleAndTrayTooltipFollowEachStageAndTheEndIsNotifiedOnce) {
  trayAvailable = true;
  useGatedWorkers();
  open();
  EXPECT_EQ(title(), Ui("Lumbrin"));
  EXPECT_EQ(tip(), Ui("Lumbrin"));

  QProgressBar* bar = window->progressBar();
  const auto barIsIdle = [bar] { return bar->value() < bar->minimum() && bar->text().isEmpty(); };
  EXPECT_TRUE(barIsIdle());

  click("按钮1");
  EXPECT_TRUE(shows(Ui("Lumbrin - 正在获取：1 天，3 张图片"))) << title().toStdString();
  EXPECT_EQ(bar->value(), 1);
  EXPECT_EQ(bar->maximum(), 2);
  EXPECT_EQ(bar->text(), Ui("获取：1/2 天，3 张图片"));
  gates.listed.set_value();
  EXPECT_TRUE(shows(Ui("Lumbrin - 获取完毕：共 3 张图片"))) << title().toStdString();
  ASSERT_TRUE(WaitFor([&] { return notes.size() == 1; }, 5000));
  EXPECT_EQ(notes[0], Ui("获取完毕：共 3 张图片"));
  EXPECT_TRUE(barIsIdle());

  click("按钮7");
  EXPECT_TRUE(WaitFor([&] { return title().startsWith(Ui("Lumbrin - 正在下载：1/3，失败 0，")); }, 5000))
      << title().toStdString();
  EXPECT_TRUE(title().endsWith(Ui("B/s")));
  EXPECT_EQ(tip(), title());
  EXPECT_EQ(bar->value(), 1);
  EXPECT_EQ(bar->maximum(), 3);
  EXPECT_EQ(bar->text(), Ui("下载：1/3，失败 0"));
  gates.handedOut.set_value();
  // Every row is handed out, but a picture still runs: no end yet.
  EXPECT_TRUE(WaitFor([&] { return title().startsWith(Ui("Lumbrin - 正在下载：2/3，失败 1，")); }, 5000));
  EXPECT_EQ(bar->text(), Ui("下载：2/3，失败 1"));
  QTest::qWait(3 * MainWindow::kStatusIntervalMs);
  EXPECT_EQ(notes.size(), 1u);
  gates.lastPicture.set_value();
  EXPECT_TRUE(shows(Ui("Lumbrin - 完成：成功 2 张，失败 1 张"))) << title().toStdString();
  ASSERT_TRUE(WaitFor([&] { return notes.size() == 2; }, 5000));
  QTest::qWait(3 * MainWindow::kStatusIntervalMs);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1], Ui("下载完成：成功 2 张，失败 1 张，文件保存在：") + folderText());
  EXPECT_TRUE(barIsIdle());
  EXPECT_TRUE(window->noticeLabel()->text().isEmpty());                      // the tray said it
  EXPECT_TRUE(control<QPlainTextEdit>("编辑框1")->toPlainText().isEmpty());  // the log is left alone
}

// Without a tray the window's notice says each end (and the title a
// ten-worker run's); a new run clears it.
TEST_F(StatusTest, WithoutATrayTheNoticeAndTheTitleSayTheEnd) {
  trayAvailable = false;
  useGatedWorkers();
  open();
  QLabel* notice = window->noticeLabel();
  click("按钮1");
  gates.listed.set_value();
  EXPECT_TRUE(WaitFor([&] { return notice->text() == Ui("获取完毕：共 3 张图片"); }, 5000))
      << notice->text().toStdString();
  EXPECT_TRUE(notice->isVisibleTo(window.get()));

  click("按钮7");
  EXPECT_TRUE(WaitFor([&] { return notice->text().isEmpty(); }, 5000));
  gates.handedOut.set_value();
  gates.lastPicture.set_value();
  const QString note = Ui("下载完成：成功 2 张，失败 1 张，文件保存在：") + folderText();
  EXPECT_TRUE(WaitFor([&] { return title() == Ui("Lumbrin - ") + note; }, 5000)) << title().toStdString();
  EXPECT_EQ(notice->text(), note);
  EXPECT_EQ(tip(), Ui("Lumbrin - 完成：成功 2 张，失败 1 张"));
  EXPECT_TRUE(notes.empty());
}

// A listing that found no day says it failed, in the title too; its
// message box has said why, so no notice repeats it.
TEST_F(StatusTest, TheTitleAfterAFailedListingSaysItFailed) {
  trayAvailable = false;
  workers.listing = [](Host& h) {
    h.counters().beginListing();
    h.counters().listingFailed();
    h.counters().endListing();
  };
  open();
  click("按钮1");
  EXPECT_TRUE(WaitFor([&] { return title() == Ui("Lumbrin - 获取失败"); }, 5000)) << title().toStdString();
  QTest::qWait(2 * MainWindow::kStatusIntervalMs);
  EXPECT_TRUE(window->noticeLabel()->text().isEmpty());
}

// The one-worker run says its end in its own message box only.
TEST_F(StatusTest, TheEndOfAOneWorkerRunIsNotNotified) {
  trayAvailable = true;
  useGatedWorkers();
  open();
  gates.handedOut.set_value();
  gates.lastPicture.set_value();
  click("按钮6");
  EXPECT_TRUE(shows(Ui("Lumbrin - 完成：成功 2 张，失败 1 张")));
  QTest::qWait(3 * MainWindow::kStatusIntervalMs);
  EXPECT_TRUE(notes.empty());
}

// Plain, and under the built-in skin's style sheet, whose rules must not
// make the box misjudge the room its text needs.
TEST_F(StatusTest, AMessageBoxShowsAWholeLongFolderPathWithinTheScreen) {
  for (const bool skinned : {false, true}) {
    SCOPED_TRACE(skinned ? "skinned" : "plain");
    const auto sheet = SkinStyleSheet(BuiltInSkin(2, 1));
    ASSERT_TRUE(sheet.has_value());
    qApp->setStyleSheet(skinned ? QString::fromUtf8(sheet->data(), static_cast<qsizetype>(sheet->size()))
                                : QString());
    showLongFolderMessage();
    qApp->setStyleSheet(QString());
  }
}

void StatusTest::showLongFolderMessage() {
  if (!window) open();
  std::string folder;
  while (folder.size() < 300) folder += "/save-folder-" + std::to_string(folder.size());
  folder.resize(300);
  const LocalText text = L("已下载完毕 文件保存在：") + folder;
  ThreadHandle h = StartThread(
      [&](std::int32_t) {
        window->host().showMessage(text);
        return 0;
      },
      0);
  ASSERT_TRUE(h);
  ASSERT_TRUE(WaitFor([] { return OpenMessageBoxes().size() == 1; }));
  QMessageBox* box = OpenMessageBoxes().front();
  QApplication::processEvents();
  EXPECT_EQ(box->text(), Ui("已下载完毕 文件保存在：") + QString::fromStdString(folder));
  auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
  ASSERT_NE(label, nullptr);
  // Laid out in the label's width, breaking anywhere: every character has
  // room, and the box stays on the screen.
  const QRect needed = label->fontMetrics().boundingRect(QRect(0, 0, label->contentsRect().width(), 100000),
                                                         Qt::TextWrapAnywhere, box->text());
  EXPECT_LE(needed.height(), label->contentsRect().height());
  EXPECT_LE(needed.width(), label->contentsRect().width());
  const QRect screen = box->screen()->availableGeometry();
  EXPECT_LE(box->frameGeometry().width(), screen.width());
  EXPECT_LE(box->frameGeometry().height(), screen.height());
  box->done(QMessageBox::Ok);
  ASSERT_TRUE(WaitFor([&] { return h->finished(); }));
  ASSERT_TRUE(WaitFor([] { return OpenMessageBoxes().isEmpty(); }));
}

ByteBuffer Encoded(const QImage& image, const char* format) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return ByteBuffer(data.begin(), data.end());
}

TEST(ThumbnailTipText, ScaledRasterImagesOnly) {
  QImage wide(1000, 500, QImage::Format_RGB32);
  wide.fill(Qt::green);
  const QString tip = ThumbnailTipText(Encoded(wide, "PNG"));
  EXPECT_TRUE(tip.startsWith(QStringLiteral("<img src=\"data:image/png;base64,")));
  EXPECT_TRUE(tip.endsWith(QStringLiteral("width=\"240\" height=\"120\">"))) << tip.right(40).toStdString();
  EXPECT_FALSE(ThumbnailTipText(Encoded(QImage(96, 72, QImage::Format_RGB32), "BMP")).isEmpty());

  const std::string json = R"({"code":404})";
  const ByteBuffer refused[] = {
      {},
      ByteBuffer(json.begin(), json.end()),
      Encoded(QImage(16, 16, QImage::Format_RGB32), "ICO"),   // readable, but no thumbnail format
      Encoded(QImage(9000, 2, QImage::Format_RGB32), "PNG"),  // absurd dimensions
  };
  for (const ByteBuffer& bytes : refused) EXPECT_TRUE(ThumbnailTipText(bytes).isEmpty()) << bytes.size();
}

class ThumbnailTest : public WindowTest {
protected:
  void SetUp() override {
    fake::FakeGalleryOptions options;
    options.picturesOfDay = {2};
    gallery = std::make_unique<fake::FakeGallery>(options);
    ASSERT_TRUE(gallery->start());
    service.baseUrl = gallery->baseUrl();
    service.timeoutSeconds = 5;
    service.session = &session;
  }
  void TearDown() override {
    WindowTest::TearDown();
    gallery.reset();
  }
  // Rests the cursor on `row` and asks for its tooltip.
  void hover(int row) {
    auto* list = control<QTreeView>("超级列表框1");
    QWidget* viewport = list->viewport();
    const QPoint pos = list->visualRect(list->model()->index(row, 0)).center();
    QCursor::setPos(viewport->mapToGlobal(pos));
    QHelpEvent event(QEvent::ToolTip, pos, viewport->mapToGlobal(pos));
    QApplication::sendEvent(viewport, &event);
  }
  std::size_t thumbnailRequests(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : gallery->requests())
      n += r.kind == fake::RequestKind::Thumbnail && r.path == path ? 1 : 0;
    return n;
  }
  static bool TipShowsAnImage() {
    return QToolTip::isVisible() &&
           QToolTip::text().startsWith(QStringLiteral("<img src=\"data:image/png;base64,"));
  }

  std::unique_ptr<fake::FakeGallery> gallery;
  WebSession session;
};

TEST_F(ThumbnailTest, HoveringARowShowsItsThumbnailFetchedOnce) {
  open();
  window->show();
  control<QPlainTextEdit>("输入cookie框")->setPlainText(QString::fromStdString(gallery->validCookie()));
  const fake::FakePicture& picture = gallery->pictures()[0];
  window->addRow({L(picture.id.c_str()), L(picture.thumbnail.c_str()), L("a.jpg")});
  const std::string missing = gallery->baseUrl() + "/thumb/00.bmp";
  window->addRow({"2", L(missing.c_str()), L("b.jpg")});
  window->addRow({"3", L("file:///etc/passwd"), L("c.jpg")});
  const std::string path = picture.thumbnail.substr(gallery->baseUrl().size());

  hover(0);
  ASSERT_TRUE(WaitFor(TipShowsAnImage, 5000)) << QToolTip::text().left(80).toStdString();
  QToolTip::hideText();
  ASSERT_TRUE(WaitFor([] { return !QToolTip::isVisible(); }));
  hover(0);
  EXPECT_TRUE(TipShowsAnImage());  // from the cache, at once
  EXPECT_EQ(thumbnailRequests(path), 1u);
  QToolTip::hideText();
  ASSERT_TRUE(WaitFor([] { return !QToolTip::isVisible(); }));

  // A failing thumbnail shows nothing, is not asked for again and logs nothing.
  hover(1);
  ThumbnailCache& cache = window->thumbnailTips().cache();
  ASSERT_TRUE(WaitFor([&] { return cache.lookup(missing).status == ThumbnailCache::Status::Failed; }, 5000));
  hover(1);
  QTest::qWait(400);  // longer than a tip takes to show or hide
  EXPECT_FALSE(QToolTip::isVisible());
  EXPECT_EQ(thumbnailRequests("/thumb/00.bmp"), 1u);
  hover(2);  // no web address: nothing is fetched at all
  QTest::qWait(400);
  EXPECT_FALSE(QToolTip::isVisible());
  EXPECT_EQ(gallery->requests().size(), 2u);
  EXPECT_TRUE(control<QPlainTextEdit>("编辑框1")->toPlainText().isEmpty());
}

}  // namespace
}  // namespace lumbrin::test
