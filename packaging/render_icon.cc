// Build-time tool: writes the window's icon as PNG files for the icon theme,
// from the same drawing the window uses, so the installed icon never drifts
// from it.
//   lumbrin-render-icon OUTDIR SIZE...   writes OUTDIR/<SIZE>.png for each SIZE

#include <QGuiApplication>
#include <QImage>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/app_icon.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: lumbrin-render-icon OUTDIR SIZE...\n", stderr);
    return 2;
  }
  // Builders have no display; drawing into an image needs none.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString outDir = QString::fromLocal8Bit(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    if (size < 8 || size > 1024) {
      std::fprintf(stderr, "lumbrin-render-icon: bad size %s\n", argv[i]);
      return 2;
    }
    const QString path = outDir + QLatin1Char('/') + QString::number(size) + QStringLiteral(".png");
    if (!lumbrin::MakeAppIconImage(size).save(path, "PNG")) {
      std::fprintf(stderr, "lumbrin-render-icon: cannot write %s\n", path.toLocal8Bit().constData());
      return 1;
    }
  }
  return 0;
}
