#pragma once
// Where the window finds its service: --service, else the build's default
// when it is a real address, else the address the user gave before (kept in
// the user's settings), else the user is asked in a small dialog.
//
// Thread contract: GUI thread only (QSettings and dialogs).

#include <QDialog>
#include <QString>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QSettings;

namespace lumbrin {

// The user's settings of the window: organisation and application "Lumbrin".
inline constexpr char kSettingsOrganisation[] = "Lumbrin";
inline constexpr char kSettingsApplication[] = "Lumbrin";
inline constexpr char kServiceSettingsKey[] = "service/baseUrl";

// Whether `url` is the placeholder a build carries when no real address was
// given (any host under the reserved ".invalid" domain, RFC 6761).
[[nodiscard]] bool IsPlaceholderServiceUrl(const std::string& url);

// The address remembered in `settings`, checked as --service is; nullopt
// when none or not usable.
[[nodiscard]] std::optional<std::string> RememberedServiceUrl(const QSettings& settings);
void RememberServiceUrl(QSettings& settings, const std::string& baseUrl);

// The address to start with without asking: `given` (--service, already
// checked) wins, then a real build default, then the remembered one.
// nullopt: the user must be asked.
[[nodiscard]] std::optional<std::string> ServiceUrlWithoutAsking(const std::optional<std::string>& given,
                                                                 const std::string& buildDefault,
                                                                 const QSettings& settings);

// A small dialog asking for the service's address; OK is taken only for an
// address that passes the same check as --service.
class ServiceAddressDialog : public QDialog {
  Q_OBJECT
public:
  explicit ServiceAddressDialog(const QString& current, QWidget* parent = nullptr);
  // The checked base address once accepted.
  [[nodiscard]] const std::string& baseUrl() const { return baseUrl_; }
  [[nodiscard]] QLineEdit* addressEdit() const { return edit_; }

  void accept() override;

private:
  QLineEdit* edit_;
  QLabel* error_;
  std::string baseUrl_;
};

// Shows the dialog modally; the checked address when the user gave one, and
// then also remembered in `settings`.
[[nodiscard]] std::optional<std::string> AskServiceUrl(QWidget* parent, const QString& current,
                                                       QSettings& settings);

// The address the window starts with: ServiceUrlWithoutAsking, else the
// user is asked (AskServiceUrl). nullopt when the user cancelled.
[[nodiscard]] std::optional<std::string> StartupServiceUrl(const std::optional<std::string>& given,
                                                           const std::string& buildDefault,
                                                           QSettings& settings);

}  // namespace lumbrin
