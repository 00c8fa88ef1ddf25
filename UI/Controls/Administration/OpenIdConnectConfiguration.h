#pragma once
// OpenIdConnectConfiguration: the administration view of the server's OpenID Connect settings.
// Each time the view is shown (its tab selected, its window opened) it reads the settings from the
// server through the controller and fills the form, discarding what the form held; "Update
// configuration" stores the form on the server. Only the clock skew is checked here (a whole
// number of seconds, not negative); the texts are sent trimmed. Every outcome goes to the status
// line, which follows the language unless it holds a validation error (kept in the language it
// was made in).
//
// Thread contract: user-interface thread. The controller's answers arrive on its worker and are
// posted here; none reaches a view that is gone.
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Common/base/TavrinResult.h"
#include "TavrinSCM/admin/ServerRecords.h"

namespace Ui {
class OpenIdConnectConfigurationUC;
}

namespace tavrin {

class LocalizationSubscription;

class OpenIdConnectConfiguration : public QWidget {
  Q_OBJECT

 public:
  explicit OpenIdConnectConfiguration(QWidget* parent = nullptr);
  ~OpenIdConnectConfiguration() override;

  // Reads the settings from the server (no progress is shown); the form is filled when they come.
  void OnLoaded();
  // Fills the form (none: the settings of a new configuration) and empties the status line.
  void Initialize(const std::optional<OIDCConfiguration>& configuration);
  // The configuration the form describes, and the first problem of the form (empty when none).
  std::pair<OIDCConfiguration, QString> GetConfigurationFromUI() const;
  // Checks the form and stores it on the server; a problem goes to the status line instead.
  void OnClickUpdateConfiguration();

  // The status line: a text kept as it is, a text key, or a key with one argument (both shown in
  // the language in force, also after a change of language).
  void SetStatus(const QString& text);
  void SetStatus(const char* key);
  void SetStatus(const char* key, const std::string& argument);
  QString StatusText() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct Status {
    QString Text;
    std::string Key;
    std::optional<std::string> Argument;
  };
  void UpdateStatusLocalization();
  void OnLoadCompleted(const std::shared_ptr<const TavrinResult>& result);
  void OnUpdateCompleted(const std::shared_ptr<const TavrinResult>& result);

  std::unique_ptr<Ui::OpenIdConnectConfigurationUC> ui_;
  std::unique_ptr<LocalizationSubscription> subscription_;
  Status status_;
};

}  // namespace tavrin
