#pragma once
// The window's command line: the service address and its TLS settings.
// The cookie is never taken here (command lines are visible to every user).

#include <QString>
#include <QStringList>

#include "gallery/host.h"

namespace lumbrin {

struct AppOptions {
  bool ok = false;       // false: `message` says what is wrong
  bool help = false;     // --help: `message` holds the usage text
  bool version = false;  // --version: `message` holds the version line
  QString message;
  ServiceSettings service;
  bool serviceGiven = false;  // --service was on the command line
};

// `arguments` as QCoreApplication::arguments() gives them (program first).
// `defaultServiceUrl` is the build's address, used without --service.
[[nodiscard]] AppOptions ParseAppOptions(const QStringList& arguments, const QString& defaultServiceUrl);

// Whether argv asks only for text (--help, -h, --version, -v), which must be
// answered without a display: main parses such a command line under a
// QCoreApplication, before any QApplication exists.
[[nodiscard]] bool AsksForTextOnly(int argc, const char* const* argv);

}  // namespace lumbrin
