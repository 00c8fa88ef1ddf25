#pragma once
// LocalizationPreferences: the "Language" page of the preferences window. Its list offers "Use
// system default" and the supported languages (English, French, Japanese, Spanish), plus the
// language of an override in force that is none of them. Choosing an entry applies the language
// to the whole program at once (every window relabels itself) and stores it as the settings'
// culture override in "TavrinDC.json"; the first entry removes the override. Opening the page
// selects the override in force and applies nothing.
//
// Thread contract: user-interface thread.
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "UI/Localization/LocalizationSubscription.h"

namespace Ui {
class LocalizationPreferences;
}

namespace tavrin {

class TavrinDC;

class LocalizationPreferences : public QWidget {
  Q_OBJECT

 public:
  struct SupportedLanguageItem {
    std::string CultureCode;  // empty for the system default
    std::string DisplayName;
  };
  // The system-default entry (its text in the language in force), then the supported cultures.
  static std::vector<SupportedLanguageItem> BuildSupportedLanguageItems();

  explicit LocalizationPreferences(QWidget* parent = nullptr);
  ~LocalizationPreferences() override;

  // Selects the entry of the override in force (else of the stored one, else the system default).
  // Without a controller a choice applies nothing.
  void Initialize(TavrinDC* controller);
  // Selects the entry of the culture (blank or none: the system default), appending one for a
  // culture the list lacks; applies nothing.
  void SelectCultureOverride(const std::optional<std::string>& culture);
  // Applies the culture as choosing its entry does (empty: the system's) and stores the override;
  // a name that names no culture shows "Invalid culture override" and changes nothing.
  void ApplyAndPersistCultureOverride(const std::string& culture);

  const std::vector<SupportedLanguageItem>& Items() const { return items_; }

 private:
  void RefreshLocalizedLanguageLabel();
  void OnSupportedLanguageSelectionChanged();

  std::unique_ptr<Ui::LocalizationPreferences> ui_;
  LocalizationSubscription language_;
  TavrinDC* controller_ = nullptr;
  std::vector<SupportedLanguageItem> items_;
  // Set while the page itself changes the selection: the change applies nothing.
  bool suppress_ = false;
};

}  // namespace tavrin
