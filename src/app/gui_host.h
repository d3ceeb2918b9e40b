#pragma once
// The window's implementation of the gallery core's host interface.
//
// Thread contract: every Host operation may be called from any thread.
// Appending and reading rows go straight to the rows' store (picture_rows.h),
// which the window shares; clearing and changing rows, log, cookie and
// message operations are carried out on the GUI thread through a
// GuiCallQueue. A worker whose token is cancelled is refused (appendRow -1,
// reads empty or 0, writes dropped), as is everyone once the window has gone
// (detach()). State, service settings and the save folder
// are plain data and need no GUI thread. Workers keep the host alive through
// a shared_ptr, so it may outlive the window.

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "app/gui_call.h"
#include "app/picture_rows.h"
#include "gallery/host.h"

namespace lumbrin {

class MainWindow;

class GuiHost final : public Host, public std::enable_shared_from_this<GuiHost> {
public:
  // GUI thread.
  GuiHost(std::shared_ptr<GuiCallQueue> calls, std::shared_ptr<PictureRows> rows, MainWindow* window,
          ServiceSettings service, std::filesystem::path saveFolder);
  // GUI thread: the window is going; every later request is refused.
  void detach();

  LocalText cookieText() override;
  void removeAllRows() override;
  int appendRow(const std::vector<LocalText>& cells) override;
  void setCell(int row, int column, const LocalText& text) override;
  int rowCount() override;
  LocalText cellText(int row, int column) override;
  std::vector<std::vector<LocalText>> readRows(int first, int count) override;
  void appendLog(const LocalText& text) override;
  void showMessage(const LocalText& text) override;
  SharedState& state() override { return state_; }
  const ServiceSettings& service() override { return *service_.load(); }
  // GUI thread: requests made from now on go to `baseUrl` (a checked base
  // address); requests already under way keep the settings they read.
  void setServiceUrl(const std::string& baseUrl);
  std::filesystem::path saveFolder() override { return saveFolder_; }
  // Threads the core starts from a worker share the host this way.
  std::shared_ptr<void> keepAlive() override { return weak_from_this().lock(); }

  // Any thread: runs fn(window) on the GUI thread while the window exists,
  // under the same refusals as the other operations; false when refused.
  bool runOnWindow(const std::function<void(MainWindow&)>& fn);

private:
  template <class Fn>
  bool onWindow(Fn&& fn);

  std::shared_ptr<GuiCallQueue> calls_;
  std::shared_ptr<PictureRows> rows_;
  MainWindow* window_;  // GUI thread only; null after detach()
  SharedState state_;
  // Every address the window has used; only ever grows (on the GUI thread),
  // so a worker's reference to one stays valid for the host's life.
  std::deque<ServiceSettings> services_;
  std::atomic<const ServiceSettings*> service_;
  const std::filesystem::path saveFolder_;
};

}  // namespace lumbrin
