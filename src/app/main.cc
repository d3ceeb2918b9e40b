// lumbrin: the desktop window. Start-up, the event loop, and the exit.

#include <QApplication>
#include <QSettings>
#include <cstdio>
#include <cstdlib>

#include "app/app_options.h"
#include "app/main_window.h"
#include "app/qt_event_pump.h"
#include "app/service_address.h"
#include "app/skin_glue.h"
#include "gallery/process_guard.h"
#include "gallery/runs.h"
#include "gallery/service.h"
#include "skin/skin_attach.h"

namespace {

// Prints what ParseAppOptions said when the program ends there; -1 when the
// window is to be shown.
int AnswerWithoutWindow(const lumbrin::AppOptions& options) {
  if (options.ok && !options.help && !options.version) return -1;
  std::FILE* stream = options.ok ? stdout : stderr;
  std::fputs(options.message.toLocal8Bit().constData(), stream);
  std::fputs("\n", stream);
  return options.ok ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The process holds the session cookie.
  (void)lumbrin::KeepSecretsOutOfDumps();
  // --help and --version work where no display is: they are answered under a
  // QCoreApplication, which loads no platform plugin. Anything else, a usage
  // error included (it may be a Qt option such as -platform, which only
  // QApplication takes out), is parsed again below.
  if (lumbrin::AsksForTextOnly(argc, argv)) {
    QCoreApplication core(argc, argv);
    const lumbrin::AppOptions options = lumbrin::ParseAppOptions(
        QCoreApplication::arguments(), QString::fromStdString(lumbrin::DefaultServiceUrl()));
    if (options.ok && (options.help || options.version)) return AnswerWithoutWindow(options);
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Lumbrin"));
  // Worker message boxes are windows too: closing the last of them while the
  // main window is hidden must not end the program; only closing the main
  // window does.
  QApplication::setQuitOnLastWindowClosed(false);

  lumbrin::AppOptions options = lumbrin::ParseAppOptions(
      QApplication::arguments(), QString::fromStdString(lumbrin::DefaultServiceUrl()));
  if (const int code = AnswerWithoutWindow(options); code >= 0) return code;

  // Waits on this thread keep the window responsive.
  lumbrin::QtEventPump pump;
  lumbrin::SetThreadEventPump(&pump);

  // The skin engine is loaded before the window exists; when it fails to
  // load, the window is simply shown without a skin.
  lumbrin::SkinState skin;
  lumbrin::InstallSkinStyleApplier();
  (void)lumbrin::StartSkinEngine(skin);

  // Without a usable address (no --service, a placeholder build default, none
  // remembered) the user is asked; cancelled, the window starts with the
  // placeholder and its menu offers the dialog again.
  {
    QSettings settings(QString::fromLatin1(lumbrin::kSettingsOrganisation),
                       QString::fromLatin1(lumbrin::kSettingsApplication));
    const auto given =
        options.serviceGiven ? std::optional<std::string>(options.service.baseUrl) : std::nullopt;
    if (const auto url = lumbrin::StartupServiceUrl(given, lumbrin::DefaultServiceUrl(), settings)) {
      options.service.baseUrl = *url;
    }
  }

  lumbrin::MainWindowOptions windowOptions;
  // The window handle is not used by the attachment, and the window is still
  // being built when this runs.
  windowOptions.attachSkin = [&skin] { lumbrin::AttachBuiltInSkin(skin, 2, 0, 1); };
  windowOptions.service = options.service;
  windowOptions.workers.listing = lumbrin::ListAllPictures;
  windowOptions.workers.dispatcher = lumbrin::DownloadDispatcher;
  lumbrin::MainWindow window(std::move(windowOptions));
  QObject::connect(&window, &lumbrin::MainWindow::closed, &app, &QCoreApplication::quit,
                   Qt::QueuedConnection);
  window.show();

  QApplication::exec();

  // Workers may still run: they are detached and must not meet destroyed
  // statics or a destroyed window, so the process ends here, at once.
  // Downloads write into temporary files renamed only when complete, so no
  // partial file is left under a picture's name.
  lumbrin::ReleaseSkinState(skin);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
