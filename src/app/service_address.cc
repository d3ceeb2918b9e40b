/*
 * Resolves, checks and stores the gallery service's base address. Every candidate, from the
 * command line, the build, the settings or the dialog, goes through ServiceBaseAddress and is
 * rejected when that yields nothing or a placeholder host, so a bad stored value leads to asking
 * the user. The dialog checks on OK, and only AskServiceUrl writes the settings, after acceptance.
 */
#include "app/service_address.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QUrl>
#include <QVBoxLayout>

#include "gallery/service.h"

namespace lumbrin {

bool IsPlaceholderServiceUrl(const std::string& url) {
  const QString host = QUrl(QString::fromStdString(url)).host().toLower();
  return host == QStringLiteral("invalid") || host.endsWith(QStringLiteral(".invalid"));
}

std::optional<std::string> RememberedServiceUrl(const QSettings& settings) {
  const QString stored = settings.value(QString::fromLatin1(kServiceSettingsKey)).toString();
  if (stored.isEmpty()) return std::nullopt;
  std::string base = ServiceBaseAddress(stored.toStdString());
  if (base.empty() || IsPlaceholderServiceUrl(base)) return std::nullopt;
  return base;
}

void RememberServiceUrl(QSettings& settings, const std::string& baseUrl) {
  settings.setValue(QString::fromLatin1(kServiceSettingsKey), QString::fromStdString(baseUrl));
  // Written out at once rather than left to QSettings' later write.
  settings.sync();
}

std::optional<std::string> ServiceUrlWithoutAsking(const std::optional<std::string>& given,
                                                   const std::string& buildDefault,
                                                   const QSettings& settings) {
  if (given) return given;
  const std::string base = ServiceBaseAddress(buildDefault);
  if (!base.empty() && !IsPlaceholderServiceUrl(base)) return base;
  return RememberedServiceUrl(settings);
}

ServiceAddressDialog::ServiceAddressDialog(const QString& current, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("serviceAddressDialog"));
  setWindowTitle(QString::fromUtf8("服务地址"));
  auto* layout = new QVBoxLayout(this);
  auto* prompt = new QLabel(QString::fromUtf8("云相册服务的地址（scheme://host[:port]）："), this);
  prompt->setToolTip(QStringLiteral("The cloud gallery service's address, e.g. https://gallery.example.com"));
  edit_ = new QLineEdit(current, this);
  edit_->setObjectName(QStringLiteral("serviceAddress"));
  edit_->setMinimumWidth(360);
  error_ = new QLabel(this);
  error_->setObjectName(QStringLiteral("serviceAddressError"));
  // Plain text, so the user's echoed input is never read as markup.
  error_->setTextFormat(Qt::PlainText);
  error_->hide();
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setToolTip(QStringLiteral("Use and remember this address"));
  buttons->button(QDialogButtonBox::Cancel)->setToolTip(QStringLiteral("Keep the address as it is"));
  layout->addWidget(prompt);
  layout->addWidget(edit_);
  layout->addWidget(error_);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void ServiceAddressDialog::accept() {
  // Trimmed before checking, while the error line echoes the text as typed.
  const std::string base = ServiceBaseAddress(edit_->text().trimmed().toStdString());
  if (base.empty() || IsPlaceholderServiceUrl(base)) {
    error_->setText(QString::fromUtf8("服务地址无效：") + edit_->text());
    error_->show();
    return;
  }
  baseUrl_ = base;
  QDialog::accept();
}

std::optional<std::string> AskServiceUrl(QWidget* parent, const QString& current, QSettings& settings) {
  ServiceAddressDialog dialog(current, parent);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  // Only an accepted, checked address reaches the settings; cancelling leaves them unchanged.
  RememberServiceUrl(settings, dialog.baseUrl());
  return dialog.baseUrl();
}

std::optional<std::string> StartupServiceUrl(const std::optional<std::string>& given,
                                             const std::string& buildDefault, QSettings& settings) {
  if (auto url = ServiceUrlWithoutAsking(given, buildDefault, settings)) return url;
  // No parent window and an empty starting field.
  return AskServiceUrl(nullptr, QString(), settings);
}

}  // namespace lumbrin
