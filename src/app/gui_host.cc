/*
 * Implements the window's Host on top of a GuiCallQueue and a shared PictureRows store. Window
 * operations go through onWindow, which sends a closure to the GUI thread and runs it only while
 * window_ is set. Row appends and reads from workers go straight to the store, carrying the
 * caller's CurrentCancelToken(). Service settings are published through an atomic pointer into a
 * deque that only grows.
 */
#include "app/gui_host.h"

#include <utility>

#include "app/main_window.h"

namespace lumbrin {

GuiHost::GuiHost(std::shared_ptr<GuiCallQueue> calls, std::shared_ptr<PictureRows> rows, MainWindow* window,
                 ServiceSettings service, std::filesystem::path saveFolder)
    : calls_(std::move(calls)), rows_(std::move(rows)), window_(window), saveFolder_(std::move(saveFolder)) {
  services_.push_back(std::move(service));
  service_.store(&services_.back());
}

// Copies the current settings, then appends and publishes them; push_back on a deque keeps
// references to earlier elements valid, so a worker still reading the old settings is unaffected.
void GuiHost::setServiceUrl(const std::string& baseUrl) {
  ServiceSettings next = *service_.load();
  next.baseUrl = baseUrl;
  services_.push_back(std::move(next));
  service_.store(&services_.back());
}

// Clearing window_ first makes any closure already on the GUI thread a no-op; closing both stores
// then refuses later requests and releases waiters.
void GuiHost::detach() {
  window_ = nullptr;
  rows_->close();
  calls_->close();
}

template <class Fn>
bool GuiHost::onWindow(Fn&& fn) {
  bool ran = false;
  // Capturing by reference works because call() returns only after the closure has run or been
  // refused.
  const bool carried = calls_->call([&] {
    if (window_ == nullptr) return;
    fn(*window_);
    ran = true;
  });
  // False both when the queue refused the request and when the window was already gone.
  return carried && ran;
}

bool GuiHost::runOnWindow(const std::function<void(MainWindow&)>& fn) {
  return onWindow([&](MainWindow& w) { fn(w); });
}

LocalText GuiHost::cookieText() {
  LocalText text;
  onWindow([&](MainWindow& w) { text = w.cookieBoxText(); });
  return text;
}

void GuiHost::removeAllRows() {
  onWindow([](MainWindow& w) { w.clearRows(); });
}

int GuiHost::appendRow(const std::vector<LocalText>& cells) {
  // The window's own appends also tell its view at once.
  if (calls_->onGuiThread() && window_ != nullptr) return window_->addRow(cells);
  // Cells beyond the row's fixed width are dropped; missing cells stay default.
  PictureRows::Row row;
  for (std::size_t column = 0; column < row.size() && column < cells.size(); ++column)
    row[column] = cells[column];
  return rows_->append(CurrentCancelToken(), std::move(row));
}

void GuiHost::setCell(int row, int column, const LocalText& text) {
  onWindow([&](MainWindow& w) { w.setRowCell(row, column, text); });
}

int GuiHost::rowCount() {
  return rows_->count(CurrentCancelToken());
}

LocalText GuiHost::cellText(int row, int column) {
  return rows_->cell(CurrentCancelToken(), row, column);
}

std::vector<std::vector<LocalText>> GuiHost::readRows(int first, int count) {
  return rows_->range(CurrentCancelToken(), first, count);
}

void GuiHost::appendLog(const LocalText& text) {
  onWindow([&](MainWindow& w) { w.logAppend(text); });
}

void GuiHost::showMessage(const LocalText& text) {
  if (calls_->onGuiThread()) {
    if (window_ != nullptr) window_->showModalMessage(text);
    return;
  }
  // The box lives on the GUI thread without blocking it; this thread waits
  // until it is dismissed, is ended, or the window goes.
  (void)calls_->callUntilDone([this, text](const GuiCallQueue::Done& done) {
    // With no window, done() is called at once, so the waiting worker is released instead of
    // blocking.
    if (window_ == nullptr) {
      done();
      return;
    }
    window_->showWorkerMessage(text, done);
  });
}

}  // namespace lumbrin
