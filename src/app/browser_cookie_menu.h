#pragma once
// The cookie box's context menu: the edit box's own entries, then
// "从浏览器读取cookie" with the browsers' profiles found on this machine.
// Choosing one puts the service's cookie text from that profile into the
// box (it is never logged), or shows why there is none.
//
// Thread contract: GUI thread only. The profiles are looked up each time
// the menu opens; a store is read when its entry is chosen.

#include <QObject>
#include <functional>
#include <string>

#include "base/text.h"

class QMenu;
class QPlainTextEdit;

namespace lumbrin {

class BrowserCookieMenu : public QObject {
  Q_OBJECT
public:
  // Becomes a child of `box` and takes over its context menu. `serviceUrl`:
  // whose cookies are read; `showMessage`: how a problem is shown.
  BrowserCookieMenu(QPlainTextEdit* box, std::string serviceUrl,
                    std::function<void(const LocalText&)> showMessage);

  // The box's menu with the browsers' entries; the caller owns it.
  [[nodiscard]] QMenu* createMenu();
  // Reads the cookie of `choice` (see cookies::ReadBrowserCookies).
  void readFrom(const std::string& choice);

private:
  QPlainTextEdit* box_;
  std::string serviceUrl_;
  std::function<void(const LocalText&)> showMessage_;
};

}  // namespace lumbrin
