#include "app/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStyle>
#include <QTextCursor>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

#include "app/app_icon.h"
#include "app/browser_cookie_menu.h"
#include "app/gui_call.h"
#include "app/picture_list_model.h"
#include "app/picture_rows.h"
#include "app/save_folder.h"
#include "app/service_address.h"
#include "app/thumbnail_tips.h"
#include "gallery/timestamp.h"
#include "text/charset.h"

namespace lumbrin {
namespace {

QString Ui(const char* utf8) {
  return QString::fromUtf8(utf8);
}
QString ToQString(LocalView text) {
  return QString::fromStdU16String(LocalToUtf16(text));
}
LocalText ToLocal(const QString& text) {
  return Utf16ToLocal(text.toStdU16String());
}

// Line breaks of local text ("\r\n", or a lone "\r") as the editor's own:
// QTextCursor would turn each of "\r" and "\n" into a paragraph of its own.
QString DisplayText(LocalView text) {
  QString s = ToQString(text);
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return s;
}

template <class W>
W* Place(W* widget, const char* name, int x, int y, int w, int h) {
  widget->setObjectName(Ui(name));
  widget->setGeometry(x, y, w, h);
  return widget;
}

QPushButton* Button(QWidget* parent, const char* name, const char* text, int x, int y, int w, int h,
                    const char* tip) {
  auto* button = Place(new QPushButton(Ui(text), parent), name, x, y, w, h);
  button->setToolTip(QString::fromLatin1(tip));
  return button;
}

QGroupBox* Group(QWidget* parent, const char* name, const char* title, int x, int y, int w, int h) {
  return Place(new QGroupBox(Ui(title), parent), name, x, y, w, h);
}

// Both edit boxes: multi-line, wrapping at the box's width, vertical scroll
// bar only, editable, black on white, selection hidden while unfocused.
QPlainTextEdit* EditBox(QWidget* parent, const char* name, int x, int y, int w, int h) {
  auto* edit = Place(new QPlainTextEdit(parent), name, x, y, w, h);
  edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  edit->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  edit->setReadOnly(false);
  edit->setTabChangesFocus(true);
  QPalette palette = edit->palette();
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Base, Qt::white);
    palette.setColor(group, QPalette::Text, Qt::black);
  }
  palette.setColor(QPalette::Inactive, QPalette::Highlight, Qt::white);
  palette.setColor(QPalette::Inactive, QPalette::HighlightedText, Qt::black);
  edit->setPalette(palette);
  return edit;
}

const char kMessageCaption[] = "信息：";

}  // namespace

MainWindow::MainWindow(MainWindowOptions options) : QWidget(nullptr), options_(std::move(options)) {
  setWindowTitle(QStringLiteral("Lumbrin"));
  setWindowIcon(MakeAppIcon());

  std::filesystem::path programDir = options_.programDir;
  if (programDir.empty()) programDir = QCoreApplication::applicationDirPath().toStdU16String();
  const char* pictures = std::getenv("XDG_PICTURES_DIR");
  const char* home = std::getenv("HOME");
  const auto choice = ChooseSaveFolder(programDir, pictures != nullptr ? pictures : "",
                                       home != nullptr ? home : "", options_.isWritable);
  saveFolder_ = choice.folder;
  saveFolderIsFallback_ = choice.fallback;
  // Nothing of this process is in flight yet; a quick look at one folder.
  (void)RemoveWindowLeftovers(saveFolder_);

  calls_ = GuiCallQueue::create();
  rows_ = std::make_shared<PictureRows>();
  host_ = std::make_shared<GuiHost>(calls_, rows_, this, options_.service, saveFolder_);
  receiver_ = new GuiCallReceiver(calls_, this);

  // The controls sit in a client area of their own extent, inside a scroll
  // area that fills the window: where the screen holds the window, no bar
  // shows and the client area is the window's.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(false);
  scroll_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  client_ = new QWidget();
  client_->setObjectName(QStringLiteral("client"));
  client_->setFixedSize(kControlsWidth, kControlsHeight);
  layout->addWidget(scroll_);
  buildControls();
  scroll_->setWidget(client_);
  fitToScreen();
  onWindowCreated();

  tips_ = new ThumbnailTips(list_, host_, this);
  statusTimer_ = new QTimer(this);
  connect(statusTimer_, &QTimer::timeout, this, &MainWindow::refreshStatus);
  statusTimer_->start(kStatusIntervalMs);
}

MainWindow::~MainWindow() {
  endWorkers();
  host_->detach();
  for (auto& box : workerBoxes_) delete box.data();
  if (tray_ != nullptr) tray_->hide();
}

void MainWindow::buildControls() {
  // Later siblings stack above earlier ones: the boxes come first, so the
  // buttons that lie inside a box's area but belong to the window stay on
  // top and receive the clicks.
  QWidget* const window = client_;
  list_ = Place(new QTreeView(window), "超级列表框1", 0, 0, 736, 384);
  model_ = new PictureListModel(rows_, this);
  list_->setModel(model_);
  list_->header()->setStretchLastSection(false);
  list_->setColumnWidth(0, 50);
  list_->setColumnWidth(1, 500);
  list_->setColumnWidth(2, 186);
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  // Rows of one height: the view never measures a row's text, so a list of
  // 100,000 rows lays out and scrolls without laying out their texts.
  list_->setUniformRowHeights(true);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);

  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { menu_->popup(list_->viewport()->mapToGlobal(pos)); });

  auto* functions = Group(window, "分组框2", "功能区", 0, 384, 416, 144);
  auto* listAll = Button(functions, "按钮1", "获取所有图片", 16, 18, 104, 48,
                         "List all pictures of the account (empties the list first)");
  auto* pause =
      Button(functions, "按钮3", "暂停获取", 136, 20, 104, 48, "Stop the listing now; listed rows stay");

  auto* cookieGroup = Group(window, "分组框1", "输入cookie", 416, 384, 320, 144);
  cookieBox_ = EditBox(cookieGroup, "输入cookie框", 24, 24, 280, 112);
  new BrowserCookieMenu(cookieBox_, options_.service.baseUrl,
                        [this](const LocalText& text) { showModalMessage(text); });

  auto* logGroup = Group(window, "分组框3", "日志", 0, 528, 736, 248);
  log_ = EditBox(logGroup, "编辑框1", 8, 16, 408, 224);
  auto* stopGroup = Group(logGroup, "分组框4", "", 424, 8, 304, 230);
  auto* stop = Button(stopGroup, "按钮4", "停止下载", 64, 144, 168, 64,
                      "Stop downloading; pictures in progress are finished first");
  // In the free space of the untitled box: above "暂无功能待添加" the notice
  // of an end where there is no tray, between it and "停止下载" the bar.
  notice_ = Place(new QLabel(stopGroup), "notice", 10, 6, 284, 32);
  notice_->setTextFormat(Qt::PlainText);
  notice_->setWordWrap(true);
  notice_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  notice_->hide();
  progress_ = Place(new QProgressBar(stopGroup), "progress", 16, 113, 272, 22);
  progress_->setTextVisible(true);
  progress_->reset();
  progress_->setFormat(QString());

  auto* download = Button(window, "按钮2", "下载图片", 257, 405, 104, 48,
                          "Download the listed pictures one after another (keeps a stop in force)");
  auto* single = Button(window, "按钮6", "单线程下载", 20, 472, 104, 48,
                        "Download the listed pictures one after another");
  auto* multi = Button(window, "按钮7", "多线程下载", 136, 472, 104, 48,
                       "Download the listed pictures, up to ten at once");
  Button(window, "按钮5", "暂无功能待添加", 488, 576, 168, 64, "No function yet");  // no command

  connect(listAll, &QPushButton::clicked, this, &MainWindow::listAllPictures);
  connect(pause, &QPushButton::clicked, this, &MainWindow::pauseListing);
  connect(download, &QPushButton::clicked, this, &MainWindow::downloadPictures);
  connect(single, &QPushButton::clicked, this, &MainWindow::singleThreadDownload);
  connect(multi, &QPushButton::clicked, this, &MainWindow::multiThreadDownload);
  connect(stop, &QPushButton::clicked, this, &MainWindow::stopDownload);
}

void MainWindow::buildMenuAndTray() {
  // The window's one menu; never a menu bar, only ever the tray popup.
  menu_ = new QMenu(Ui("软件"), this);
  menu_->setObjectName(Ui("软件"));
  menu_->menuAction()->setVisible(false);
  connect(menu_->addAction(Ui("打开相册保存位置")), &QAction::triggered, this, &MainWindow::openSaveFolder);
  connect(menu_->addAction(Ui("提建议")), &QAction::triggered, this, &MainWindow::showSuggestion);
  connect(menu_->addAction(Ui("最小化")), &QAction::triggered, this, &MainWindow::minimizeWindow);
  connect(menu_->addAction(Ui("关闭")), &QAction::triggered, this, &QWidget::close);
  connect(menu_->addAction(Ui("服务地址…")), &QAction::triggered, this, &MainWindow::changeServiceAddress);

  tray_ = new QSystemTrayIcon(windowIcon(), this);
  tray_->setToolTip(QStringLiteral("Lumbrin"));
  connect(tray_, &QSystemTrayIcon::activated, this, &MainWindow::handleTrayActivation);
  tray_->show();  // without a notification area this shows nothing; nothing is reported
}

void MainWindow::onWindowCreated() {
  SharedState& s = state();
  s.activeWorkers = 0;
  s.nextRow = 0;
  s.runState = kRunMayGoOn;
  s.downloadMode = kDownloadOneWorker;
  if (options_.attachSkin) options_.attachSkin();
  buildMenuAndTray();
  if (saveFolderIsFallback_) {
    logAppend(FormatDateTime(NowOleDate(SystemClock()), "-", ":", 3) +
              Utf8ToLocal(" 程序已安装或其目录不可写，图片将保存到：") + Utf8ToLocal(saveFolder_.string()) +
              "\r\n");
  }
}

QRect MainWindow::availableArea() const {
  if (options_.availableArea) return options_.availableArea();
  const QScreen* s = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  return s != nullptr ? s->availableGeometry() : QRect(0, 0, 1920, 1080);
}

// Where the screen's available area holds the window at (50, 50), it has
// exactly its specified outer size there; elsewhere it takes the available
// area (never more than that size) from its top left corner, and the scroll
// area's bars reach the rest.
void MainWindow::fitToScreen() {
  const int frameWidth = frameGeometry().width() - geometry().width();
  const int frameHeight = frameGeometry().height() - geometry().height();
  const QSize specifiedClient(std::max(kControlsWidth, kOuterWidth - frameWidth),
                              std::max(kControlsHeight, kOuterHeight - frameHeight));
  const QRect area = availableArea();
  const QRect specifiedFrame(QPoint(50, 50), specifiedClient + QSize(frameWidth, frameHeight));
  specifiedPlacement_ = area.contains(specifiedFrame);
  QSize client = specifiedClient;
  QPoint at(50, 50);
  if (!specifiedPlacement_) {
    // Room for the bar of the direction that scrolls, where there is room,
    // so the other direction needs none.
    const QSize room = area.size() - QSize(frameWidth, frameHeight);
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll_);
    if (room.height() < client.height()) client.rwidth() += bar;
    if (room.width() < client.width()) client.rheight() += bar;
    client = client.boundedTo(room).expandedTo(QSize(160, 120));
    at = area.topLeft();
  }
  if (client != size()) setFixedSize(client);
  if (pos() != at) move(at);
}

void MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  fitToScreen();
}

// The window system may report the frame only once it has placed the
// window, which arrives as a move.
void MainWindow::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (isVisible()) fitToScreen();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The program ends now: end the workers (their requests in flight abort),
  // refuse their requests from here on and release those waiting for this
  // thread; the workers themselves are not waited for.
  endWorkers();
  host_->detach();
  event->accept();
  emit closed();
}

void MainWindow::endWorkers() {
  if (listingThread_) listingThread_->end();
  if (dispatcherThread_) dispatcherThread_->freeze();
  if (tips_ != nullptr) tips_->endFetches();
}

bool MainWindow::trayAvailable() const {
  return options_.trayAvailable ? options_.trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

void MainWindow::sayEnd(const QString& note) {
  if (!trayAvailable()) {
    notice_->setText(note);
    notice_->setToolTip(note);
    notice_->show();
    QApplication::alert(this);
  } else if (options_.notify) {
    options_.notify(QStringLiteral("Lumbrin"), note);
  } else {
    tray_->showMessage(QStringLiteral("Lumbrin"), note, QSystemTrayIcon::Information, 15000);
  }
}

void MainWindow::updateProgress(const RunSnapshot& s) {
  switch (s.stage) {
    case RunSnapshot::Stage::Listing:
      // Busy until the timeline has given the days.
      progress_->setRange(0, s.daysFound > 0 ? s.daysFound : 0);
      progress_->setValue(std::min(s.daysListed, s.daysFound));
      progress_->setFormat(QString::fromUtf8("获取：%v/%m 天，%1 张图片").arg(s.picturesListed));
      return;
    case RunSnapshot::Stage::Running: {
      const std::int32_t ended = s.picturesDone + s.picturesFailed;
      progress_->setRange(0, std::max({s.picturesTotal, ended, 1}));
      progress_->setValue(ended);
      progress_->setFormat(QString::fromUtf8("下载：%v/%m，失败 %1").arg(s.picturesFailed));
      return;
    }
    default:  // idle and empty between runs
      progress_->setRange(0, 1);
      progress_->reset();
      progress_->setFormat(QString());
      return;
  }
}

void MainWindow::refreshStatus() {
  const RunSnapshot s = host_->counters().snapshot();
  QString status = QString::fromStdString(FormatRunStatus(s, RunCounters::NowMs()));
  if (s.stage == RunSnapshot::Stage::Listing || s.stage == RunSnapshot::Stage::Running) {
    notice_->clear();
    notice_->hide();
  }
  if (s.listingsEnded != seenListingsEnded_) {
    seenListingsEnded_ = s.listingsEnded;
    // A failed listing has said so in its own message box; the end of a
    // listing that another has taken over is not an end.
    if (s.stage == RunSnapshot::Stage::Listed && !s.listingFailed) {
      sayEnd(QString::fromStdString(FormatListingEnd(s)));
    }
  }
  if (s.runsEnded != seenRunsEnded_) {
    seenRunsEnded_ = s.runsEnded;
    endNote_.clear();
    // The one-worker run says its end in its own message box.
    if (s.stage == RunSnapshot::Stage::Finished && s.runMode == 2 && s.runCompleted) {
      const QString note = QString::fromStdString(FormatRunEnd(s, saveFolder_.string()));
      if (!trayAvailable()) endNote_ = note;
      sayEnd(note);
    }
  }
  if (s.stage != RunSnapshot::Stage::Finished) endNote_.clear();
  updateProgress(s);
  const QString title = endNote_.isEmpty() ? status : QStringLiteral("Lumbrin - ") + endNote_;
  if (windowTitle() != title) setWindowTitle(title);
  if (tray_ != nullptr && tray_->toolTip() != status) tray_->setToolTip(status);
}

void MainWindow::changeServiceAddress() {
  const QString current = QString::fromStdString(host_->service().baseUrl);
  std::optional<std::string> url;
  if (options_.askServiceUrl) {
    url = options_.askServiceUrl(current);
  } else {
    QSettings settings(QString::fromLatin1(kSettingsOrganisation), QString::fromLatin1(kSettingsApplication));
    url = AskServiceUrl(this, current, settings);
  }
  if (url) host_->setServiceUrl(*url);
}

void MainWindow::thumbnailArrived(const std::string& url, const std::shared_ptr<const QString>& tip) {
  tips_->arrived(url, tip);
}

ThreadHandle MainWindow::startWorker(const std::function<void(Host&)>& routine, std::int32_t parameter) {
  return StartThread(
      [host = host_, routine](std::int32_t) -> std::int32_t {
        if (routine) routine(*host);
        return 0;
      },
      parameter);
}

void MainWindow::listAllPictures() {
  clearRows();
  // A refilled list is downloaded from its first row: the rows handed out
  // before belonged to the list that has just been emptied.
  state().nextRow = 0;
  listingThread_ = startWorker(options_.workers.listing, 1);
}

void MainWindow::pauseListing() {
  if (!listingThread_) return;
  listingThread_->end();
  // An append under way when the token was cancelled lands before this
  // returns; every later one is refused.
  rows_->settle();
}

void MainWindow::downloadPictures() {
  state().downloadMode = kDownloadOneWorker;
  startDownloadDispatcher();
}

void MainWindow::singleThreadDownload() {
  state().downloadMode = kDownloadOneWorker;
  state().runState = kRunMayGoOn;
  startDownloadDispatcher();
}

void MainWindow::multiThreadDownload() {
  state().runState = kRunMayGoOn;
  state().downloadMode = kDownloadTenWorkers;
  startDownloadDispatcher();
}

void MainWindow::startDownloadDispatcher() {
  // The clean-up goes on the run's own thread, never holding up the GUI on
  // a slow folder; it leaves the part files of a run already under way.
  dispatcherThread_ = startWorker(
      [dispatcher = options_.workers.dispatcher](Host& host) {
        (void)RemoveWindowLeftovers(host.saveFolder());
        if (dispatcher) dispatcher(host);
      },
      0);
}

void MainWindow::stopDownload() {
  state().runState = kRunStopRequested;
  // The frozen dispatcher takes no further row and starts no further
  // worker, so nextRow keeps counting the rows really handed out and
  // activeWorkers the downloads really in progress.
  if (dispatcherThread_) dispatcherThread_->freeze();
}

void MainWindow::handleTrayActivation(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::Context) return;  // clicks and double clicks do nothing
  menu_->popup(QCursor::pos() + QPoint(3, 3));
}

void MainWindow::openSaveFolder() {
  const QUrl url = QUrl::fromLocalFile(QFile::decodeName(saveFolder_.c_str()));
  if (options_.openUrl) {
    (void)options_.openUrl(url);
  } else {
    (void)QDesktopServices::openUrl(url);
  }
}

void MainWindow::showSuggestion() {
  showModalMessage(
      Utf8ToLocal("软件并不完善 多线程软件下载后自动结束 暂时没有找到办法 单线程比较稳一点\r\n"
                  "如果有建议 欢迎在帖子下方留言"));
}

void MainWindow::minimizeWindow() {
  // Hidden, only the tray icon leads back; without a notification area the
  // window would be lost, so it is minimised instead.
  if (trayAvailable()) {
    hide();
  } else {
    showMinimized();
  }
}

LocalText MainWindow::cookieBoxText() const {
  return ToLocal(cookieBox_->toPlainText());
}

void MainWindow::clearRows() {
  model_->clear();
}

int MainWindow::addRow(const std::vector<LocalText>& cells) {
  PictureRows::Row row;
  for (std::size_t column = 0; column < row.size() && column < cells.size(); ++column)
    row[column] = cells[column];
  const int index = rows_->append(nullptr, std::move(row));
  model_->sync();
  return index;
}

void MainWindow::setRowCell(int row, int column, const LocalText& text) {
  model_->setCell(row, column, text);
}

int MainWindow::rows() const {
  return rows_->size();
}

LocalText MainWindow::cell(int row, int column) const {
  return rows_->peek(row, column);
}

std::vector<std::vector<LocalText>> MainWindow::rowRange(int first, int count) const {
  return rows_->range(nullptr, first, count);
}

void MainWindow::logAppend(const LocalText& text) {
  // Always at the very end, wherever the user left the caret.
  QTextCursor cursor = log_->textCursor();
  cursor.movePosition(QTextCursor::End);
  log_->setTextCursor(cursor);
  log_->ensureCursorVisible();
  log_->insertPlainText(DisplayText(text));
  log_->ensureCursorVisible();
}

void MainWindow::showWorkerMessage(const LocalText& text, const std::function<void()>& done) {
  // No owner and not modal: the window stays usable while a worker waits.
  auto* box = new QMessageBox(QMessageBox::NoIcon, Ui(kMessageCaption), DisplayText(text), QMessageBox::Ok);
  box->setTextFormat(Qt::PlainText);  // worker text may come from the service
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  connect(box, &QDialog::finished, box, [done] { done(); });
  connect(box, &QObject::destroyed, this, [done] { done(); });  // a second call changes nothing
  std::erase_if(workerBoxes_, [](const QPointer<QMessageBox>& b) { return b.isNull(); });
  workerBoxes_.emplace_back(box);
  box->show();
}

void MainWindow::showModalMessage(const LocalText& text) {
  QMessageBox box(QMessageBox::NoIcon, Ui(kMessageCaption), DisplayText(text), QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace lumbrin
