// The window on screens of every size: the specified placement where the
// screen holds it, otherwise the available area with every control reachable
// through the scroll area; and the service address asked for on a first
// start only.

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>

#include "app/service_address.h"
#include "app/window_fixture.h"

namespace lumbrin::test {
namespace {

const char* const kButtons[] = {"按钮1", "按钮2", "按钮3", "按钮4", "按钮5", "按钮6", "按钮7"};

class ScreenTest : public WindowTest {
protected:
  // Shows the window on a screen whose available area is `area` and checks
  // each button can be scrolled fully into the part of the window on screen.
  void expectEveryButtonReachable(const QRect& area) {
    for (const char* name : kButtons) {
      SCOPED_TRACE(name);
      auto* button = control<QPushButton>(name);
      window->scrollArea()->ensureWidgetVisible(button, 0, 0);
      QApplication::processEvents();
      const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
      EXPECT_TRUE(area.contains(onScreen)) << onScreen.x() << "," << onScreen.y();
      QWidget* viewport = window->scrollArea()->viewport();
      const QRect inViewport(button->mapTo(viewport, QPoint(0, 0)), button->size());
      EXPECT_TRUE(viewport->rect().contains(inViewport));
      QWidget* hit = window->childAt(window->mapFromGlobal(onScreen.center()));
      EXPECT_TRUE(hit == button || button->isAncestorOf(hit));
    }
  }
};

struct ScreenCase {
  QRect area;
  bool specified;
};

TEST_F(ScreenTest, FitsTheScreenAndEveryButtonIsReachable) {
  const ScreenCase cases[] = {
      {{0, 0, 1920, 1080}, true}, {{0, 0, 1366, 768}, false},
      {{0, 0, 1280, 720}, false}, {{0, 27, 1366, 741}, false},  // a panel along the top
      {{0, 0, 960, 540}, false},                                // 1920 × 1080 at a scale factor of 2
  };
  for (const ScreenCase& c : cases) {
    SCOPED_TRACE(c.area.width() * 10000 + c.area.height());
    screenArea = c.area;
    open();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_EQ(window->hasSpecifiedPlacement(), c.specified);
    const QRect frame = window->frameGeometry();
    if (c.specified) {
      EXPECT_EQ(frame.topLeft(), QPoint(50, 50));
      EXPECT_EQ(window->scrollArea()->horizontalScrollBar()->isVisible(), false);
      EXPECT_EQ(window->scrollArea()->verticalScrollBar()->isVisible(), false);
      EXPECT_EQ(window->clientArea()->mapTo(window.get(), QPoint(0, 0)), QPoint(0, 0));
    } else {
      EXPECT_TRUE(c.area.contains(frame));
      EXPECT_EQ(frame.topLeft(), c.area.topLeft());
      EXPECT_EQ(frame.height(), std::min(c.area.height(), 807));
      // Only the direction the screen is short of scrolls.
      EXPECT_EQ(window->scrollArea()->horizontalScrollBar()->isVisible(), c.area.width() < 740);
    }
    // The controls keep their geometry inside the client area whatever the screen.
    EXPECT_EQ(control("按钮4")->geometry(), QRect(64, 144, 168, 64));
    EXPECT_EQ(window->clientArea()->size(), QSize(736, 776));
    expectEveryButtonReachable(c.area);
    window.reset();
  }
}

// Run once more with QT_SCALE_FACTOR=2 (see CMakeLists): a 1920 × 1080
// screen then offers half its pixels to the window.
TEST_F(ScreenTest, FitsAFullHdScreenAtTheScaleFactor) {
  const qreal ratio = QGuiApplication::primaryScreen()->devicePixelRatio();
  if (qEnvironmentVariable("QT_SCALE_FACTOR") == QStringLiteral("2")) {
    EXPECT_EQ(ratio, 2.0);
  }
  screenArea = QRect(0, 0, qRound(1920 / ratio), qRound(1080 / ratio));
  open();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  EXPECT_EQ(window->hasSpecifiedPlacement(), ratio < 1.3);
  EXPECT_TRUE(screenArea.contains(window->frameGeometry()));
  expectEveryButtonReachable(screenArea);
}

// The settings live under a temporary XDG_CONFIG_HOME, set before the first
// QSettings of this process (each test runs in a process of its own).
class ServiceAddressTest : public ::testing::Test {
protected:
  void SetUp() override {
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.path().string()));
    qputenv("HOME", QByteArray::fromStdString(config.path().string()));
  }
  // Starts the way main does, answering a dialog with `answer` (or
  // cancelling it); counts the dialogs shown.
  std::optional<std::string> start(const std::optional<std::string>& given, const std::string& buildDefault,
                                   const QString& answer) {
    QSettings settings(QString::fromLatin1(kSettingsOrganisation), QString::fromLatin1(kSettingsApplication));
    QTimer answering;
    QObject::connect(&answering, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<ServiceAddressDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      answering.stop();
      ++dialogs;
      dialog->addressEdit()->setText(answer);
      if (answer.isEmpty()) {
        dialog->reject();
        return;
      }
      dialog->accept();
      if (dialog->isVisible()) {  // refused: say what was wrong, then cancel
        refused.push_back(dialog->findChild<QLabel*>(QStringLiteral("serviceAddressError"))->text());
        dialog->reject();
      }
    });
    answering.start(10);
    return StartupServiceUrl(given, buildDefault, settings);
  }

  TempDir config;
  int dialogs = 0;
  std::vector<QString> refused;
};

TEST_F(ServiceAddressTest, AskedOnTheFirstStartOnlyAndRemembered) {
  const std::string placeholder = "https://gallery.invalid";
  EXPECT_EQ(start(std::nullopt, placeholder, QStringLiteral("https://photos.example.org:8443/")),
            "https://photos.example.org:8443");
  EXPECT_EQ(dialogs, 1);
  EXPECT_TRUE(std::filesystem::exists(config.path() / "Lumbrin" / "Lumbrin.conf"));

  EXPECT_EQ(start(std::nullopt, placeholder, QStringLiteral("http://other.example")),
            "https://photos.example.org:8443");
  EXPECT_EQ(dialogs, 1);  // none on the second start

  // --service wins over what was remembered, without a dialog.
  EXPECT_EQ(start(std::string("http://127.0.0.1:9"), placeholder, {}), "http://127.0.0.1:9");
  EXPECT_EQ(dialogs, 1);
}

TEST_F(ServiceAddressTest, ARealBuildDefaultNeedsNoDialog) {
  EXPECT_EQ(start(std::nullopt, "https://gallery.example.com", {}), "https://gallery.example.com");
  EXPECT_EQ(dialogs, 0);
}

TEST_F(ServiceAddressTest, TheDialogTakesOnlyWhatServiceWouldTake) {
  for (const char* bad : {"ftp://example.org", "example.org", "https://gallery.invalid", "https://a b"}) {
    SCOPED_TRACE(bad);
    dialogs = 0;
    refused.clear();
    EXPECT_EQ(start(std::nullopt, "https://gallery.invalid", QString::fromUtf8(bad)), std::nullopt);
    EXPECT_EQ(dialogs, 1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].endsWith(QString::fromUtf8(bad)));
  }
  // Cancelled: nothing is remembered, so the next start asks again.
  dialogs = 0;
  EXPECT_EQ(start(std::nullopt, "https://gallery.invalid", {}), std::nullopt);
  EXPECT_EQ(start(std::nullopt, "https://gallery.invalid", {}), std::nullopt);
  EXPECT_EQ(dialogs, 2);
}

// "服务地址…" in the menu: later requests go to the new address.
TEST_F(WindowTest, TheMenuChangesTheServiceAddress) {
  service.baseUrl = "https://gallery.invalid";
  std::vector<QString> asked;
  askServiceUrl = [&asked](const QString& current) -> std::optional<std::string> {
    asked.push_back(current);
    return std::string("http://127.0.0.1:8080");
  };
  open();
  const QList<QAction*> actions = window->softwareMenu()->actions();
  ASSERT_FALSE(actions.isEmpty());
  actions.back()->trigger();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], QStringLiteral("https://gallery.invalid"));
  EXPECT_EQ(window->host().service().baseUrl, "http://127.0.0.1:8080");
}

}  // namespace
}  // namespace lumbrin::test
