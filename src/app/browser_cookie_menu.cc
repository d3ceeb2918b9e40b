#include "app/browser_cookie_menu.h"

#include <QApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <sstream>

#include "cookies/browser_profiles.h"
#include "cookies/cookie_input.h"
#include "text/charset.h"

namespace lumbrin {
namespace {

QString Ui(const char* utf8) {
  return QString::fromUtf8(utf8);
}

QString BrowserLabel(const std::string& browser) {
  if (browser == "firefox") return QStringLiteral("Firefox");
  if (browser == "chrome") return QStringLiteral("Chrome");
  return QStringLiteral("Chromium");
}

}  // namespace

BrowserCookieMenu::BrowserCookieMenu(QPlainTextEdit* box, std::string serviceUrl,
                                     std::function<void(const LocalText&)> showMessage)
    : QObject(box), box_(box), serviceUrl_(std::move(serviceUrl)), showMessage_(std::move(showMessage)) {
  setObjectName(QStringLiteral("browserCookieMenu"));
  box_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(box_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu* menu = createMenu();
    menu->exec(box_->viewport()->mapToGlobal(at));
    delete menu;
  });
}

QMenu* BrowserCookieMenu::createMenu() {
  QMenu* menu = box_->createStandardContextMenu();
  menu->addSeparator();
  QMenu* browsers = menu->addMenu(Ui("从浏览器读取cookie"));
  browsers->setObjectName(QStringLiteral("browserProfiles"));
  const std::vector<cookies::BrowserProfile> found = cookies::FindBrowserProfiles();
  for (const cookies::BrowserProfile& profile : found) {
    const QString label =
        BrowserLabel(profile.browser) + QStringLiteral(": ") + QString::fromStdString(profile.name);
    // The choice is captured by value: the menu may outlive this lookup.
    connect(browsers->addAction(label), &QAction::triggered, this,
            [this, choice = profile.choice] { readFrom(choice); });
  }
  browsers->menuAction()->setEnabled(!found.empty());
  return menu;
}

void BrowserCookieMenu::readFrom(const std::string& choice) {
  std::istringstream none;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const cookies::ObtainedCookie got = cookies::ObtainCookie({{}, choice, serviceUrl_, {}}, none);
  QApplication::restoreOverrideCursor();
  if (got.cookie.empty()) {
    if (showMessage_) showMessage_(Utf8ToLocal(got.problem));
    return;
  }
  // Replaced as one edit, so the user can undo it.
  QTextCursor cursor(box_->document());
  cursor.select(QTextCursor::Document);
  cursor.insertText(QString::fromStdU16String(LocalToUtf16(got.cookie)));
}

}  // namespace lumbrin
