// The cookie box's "从浏览器读取cookie": the profiles under a HOME of the
// test's own appear in the submenu, and choosing one fills the box with the
// service's cookies (persistent and session ones) or says why there are none.

#include <QMenu>
#include <QPlainTextEdit>
#include <cstdlib>
#include <optional>

#include "cookies/browser_stores.h"
#include "window_fixture.h"

namespace lumbrin::test {
namespace {

namespace fs = std::filesystem;

class BrowserCookieMenuTest : public WindowTest {
protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", home().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    service.baseUrl = "http://127.0.0.1:18090";
    const fs::path root = home() / ".mozilla" / "firefox";
    stores::WriteBytes(root / "profiles.ini",
                       "[Profile0]\nName=default-esr\nIsRelative=1\nPath=e.default-esr\n\n"
                       "[Profile1]\nName=empty\nIsRelative=1\nPath=m.empty\n");
    stores::WriteFirefoxStore(root / "e.default-esr" / "cookies.sqlite",
                              {{"127.0.0.1", "tok", "Zq7-token"}, {".example.com", "other", "leak"}});
    stores::WriteSessionStore(root / "e.default-esr" / "sessionstore-backups" / "recovery.jsonlz4",
                              {{"127.0.0.1", "sid", "Zq7-session"}});
    stores::WriteFirefoxStore(root / "m.empty" / "cookies.sqlite", {{".example.com", "other", "leak"}});
  }
  void TearDown() override {
    WindowTest::TearDown();
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  fs::path home() const { return folder.path() / "home"; }

  // Opens the box's context menu as a right click does and chooses the
  // entry `label` of the browsers' submenu; returns the submenu's entries.
  QStringList choose(const QString& label) {
    auto* box = control<QPlainTextEdit>("输入cookie框");
    QStringList entries;
    QTimer::singleShot(0, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (menu == nullptr) return;
      auto* browsers = menu->findChild<QMenu*>(QStringLiteral("browserProfiles"));
      if (browsers != nullptr && menu->actions().contains(browsers->menuAction())) {
        offered = browsers->menuAction()->isEnabled();
        for (QAction* action : browsers->actions()) entries << action->text();
        for (QAction* action : browsers->actions()) {
          if (action->text() == label) action->trigger();
        }
      }
      menu->close();
    });
    emit box->customContextMenuRequested(QPoint(4, 4));
    return entries;
  }

  bool offered = false;  // the browsers' entry could be chosen
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(BrowserCookieMenuTest, AProfileFoundFillsTheCookieBox) {
  open();
  auto* box = control<QPlainTextEdit>("输入cookie框");
  box->setPlainText(QStringLiteral("old text"));
  const QStringList entries = choose(QStringLiteral("Firefox: default-esr"));
  EXPECT_EQ(entries, (QStringList{QStringLiteral("Firefox: default-esr"), QStringLiteral("Firefox: empty")}));
  EXPECT_EQ(box->toPlainText(), QStringLiteral("tok=Zq7-token; sid=Zq7-session"));
  EXPECT_TRUE(OpenMessageBoxes().isEmpty());
  EXPECT_FALSE(control<QPlainTextEdit>("编辑框1")->toPlainText().contains(QStringLiteral("Zq7")));
  box->undo();
  EXPECT_EQ(box->toPlainText(), QStringLiteral("old text"));
}

TEST_F(BrowserCookieMenuTest, AProfileWithoutTheServicesCookieSaysSoAndLeavesTheBox) {
  open();
  auto* box = control<QPlainTextEdit>("输入cookie框");
  box->setPlainText(QStringLiteral("typed"));
  QString said;
  QString caption;
  // The message box is modal to the window: it is read and dismissed from
  // the event loop it runs.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* message = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      said = message->text();
      caption = message->windowTitle();
      message->done(QMessageBox::Ok);
    }
  });
  poll.start(5);
  choose(QStringLiteral("Firefox: empty"));
  poll.stop();
  EXPECT_EQ(said,
            QStringLiteral("no cookie for 127.0.0.1 in the cookies of firefox: sign in to the service in "
                           "firefox first"));
  EXPECT_EQ(caption, Ui("信息："));
  EXPECT_EQ(box->toPlainText(), QStringLiteral("typed"));

  // Nothing found on this machine: the entry is there but cannot be chosen.
  fs::remove_all(home() / ".mozilla");
  EXPECT_TRUE(offered);
  EXPECT_TRUE(choose(QStringLiteral("Firefox: empty")).isEmpty());
  EXPECT_FALSE(offered);
}

}  // namespace
}  // namespace lumbrin::test
