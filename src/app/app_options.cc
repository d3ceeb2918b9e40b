#include "app/app_options.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <cstring>
#include <string>

#include "gallery/service.h"
#include "lumbrin_version.h"

namespace lumbrin {

AppOptions ParseAppOptions(const QStringList& arguments, const QString& defaultServiceUrl) {
  AppOptions result;
  QCommandLineParser parser;
  parser.setApplicationDescription(QString::fromUtf8("Lumbrin: 导出云相册中的全部图片"));
  const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                      QString::fromUtf8("显示本帮助"));
  const QCommandLineOption versionOption(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                         QString::fromUtf8("显示版本和提交"));
  const QCommandLineOption serviceOption(QStringLiteral("service"),
                                         QString::fromUtf8("服务的基地址（scheme://host[:port]）"),
                                         QStringLiteral("URL"));
  const QCommandLineOption caOption(QStringLiteral("ca-file"), QString::fromUtf8("额外信任的 CA 证书（PEM）"),
                                    QStringLiteral("PEM"));
  const QCommandLineOption insecureOption(QStringLiteral("insecure"), QString::fromUtf8("不校验服务的证书"));
  parser.addOption(helpOption);
  parser.addOption(versionOption);
  parser.addOption(serviceOption);
  parser.addOption(caOption);
  parser.addOption(insecureOption);
  if (!parser.parse(arguments)) {
    result.message = parser.errorText();
    return result;
  }
  if (parser.isSet(helpOption)) {
    result.ok = true;
    result.help = true;
    result.message = parser.helpText();
    return result;
  }
  if (parser.isSet(versionOption)) {
    result.ok = true;
    result.version = true;
    result.message = QStringLiteral("lumbrin " LUMBRIN_VERSION " (commit " LUMBRIN_COMMIT ")");
    return result;
  }
  if (!parser.positionalArguments().isEmpty()) {
    result.message = QString::fromUtf8("多余的参数：") + parser.positionalArguments().join(QLatin1Char(' '));
    return result;
  }

  const QString given = parser.isSet(serviceOption) ? parser.value(serviceOption) : defaultServiceUrl;
  const std::string base = ServiceBaseAddress(given.toStdString());
  if (base.empty()) {
    result.message = QString::fromUtf8("服务地址无效：") + given;
    return result;
  }
  result.service.baseUrl = base;
  result.serviceGiven = parser.isSet(serviceOption);

  if (parser.isSet(caOption)) {
    const QString ca = parser.value(caOption);
    if (!QFileInfo(ca).isFile()) {
      result.message = QString::fromUtf8("找不到证书文件：") + ca;
      return result;
    }
    result.service.caFile = QFileInfo(ca).absoluteFilePath().toStdString();
  }
  result.service.insecure = parser.isSet(insecureOption);
  result.ok = true;
  return result;
}

bool AsksForTextOnly(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    for (const char* word : {"--help", "-h", "--version", "-v"}) {
      if (std::strcmp(argv[i], word) == 0) return true;
    }
  }
  return false;
}

}  // namespace lumbrin
