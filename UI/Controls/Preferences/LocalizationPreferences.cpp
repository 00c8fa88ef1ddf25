/*
 * Keeps items_ and the combo box in step, row for row, so that an index in the box finds its
 * culture code. A choice runs from OnSupportedLanguageSelectionChanged to
 * ApplyAndPersistCultureOverride, which applies the culture, stores the normalised result and
 * selects it again. Selections made by the page itself run under suppress_ and so are not taken
 * for choices.
 */
#include "UI/Controls/Preferences/LocalizationPreferences.h"

#include <QComboBox>
#include <QLabel>

#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Localization/LanguageNames.h"
#include "UI/Localization/LocalizationRuntime.h"
#include "UI/Localization/UIText.h"
#include "UI/QtText.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "ui_LocalizationPreferences.h"

namespace tavrin {

std::vector<LocalizationPreferences::SupportedLanguageItem> LocalizationPreferences::BuildSupportedLanguageItems() {
  // The system default must stay at index 0: the relabelling and the fallback in
  // SelectCultureOverride both rely on it.
  std::vector<SupportedLanguageItem> items{
      {"", UIText::Get(UITextId::LocalizationPreferences_Button_UseSystemDefault)}};
  for (const std::string& culture : LocalizationRuntime::SupportedCultures())
    items.push_back({culture, LanguageNames::DisplayName(culture)});
  return items;
}

LocalizationPreferences::LocalizationPreferences(QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::LocalizationPreferences>()),
      language_([this] { RefreshLocalizedLanguageLabel(); }) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  ui_->cbSupportedLanguage->setMaxVisibleItems(9);
  items_ = BuildSupportedLanguageItems();
  {
    const bool previous = suppress_;
    suppress_ = true;
    for (const auto& item : items_) ui_->cbSupportedLanguage->addItem(Q(item.DisplayName));
    suppress_ = previous;
  }
  connect(ui_->cbSupportedLanguage, &QComboBox::currentIndexChanged, this,
          [this] { OnSupportedLanguageSelectionChanged(); });
  RefreshLocalizedLanguageLabel();
  // Subscribing comes last, so that the callback finds the box and items_ already filled.
  language_.Subscribe();
}

LocalizationPreferences::~LocalizationPreferences() = default;

void LocalizationPreferences::Initialize(TavrinDC* controller) {
  controller_ = controller;
  std::optional<std::string> culture = LocalizationRuntime::CurrentCultureOverride();
  // The stored override counts only when none is in force.
  if (!culture && controller_) culture = controller_->Settings().LocalizationCultureOverride();
  SelectCultureOverride(culture);
}

// "Language:" with exactly one ASCII colon in every language; the first entry's text.
void LocalizationPreferences::RefreshLocalizedLanguageLabel() {
  ui_->lblLanguage->setText(
      Q(LanguageNames::Label(UIText::Get(UITextId::LocalizationPreferences_Label_CultureOverride))));
  // Only row 0 is translated again; the other rows keep the names they were given when added.
  if (items_.empty()) return;
  items_.front().DisplayName = UIText::Get(UITextId::LocalizationPreferences_Button_UseSystemDefault);
  ui_->cbSupportedLanguage->setItemText(0, Q(items_.front().DisplayName));
}

void LocalizationPreferences::SelectCultureOverride(const std::optional<std::string>& culture) {
  std::optional<std::string> name;
  if (culture && !IsBlank(*culture)) name = std::string(TrimBlank(*culture));
  struct Restore {
    bool& flag;
    bool previous;
    ~Restore() { flag = previous; }
  } restore{suppress_, suppress_};
  suppress_ = true;
  // Reads *name, so it may run only when a name is set. The system-default row has a blank code
  // and never matches.
  auto matches = [&](const SupportedLanguageItem& item) {
    return !IsBlank(item.CultureCode) && NameComparison::EqualsIgnoreCase(item.CultureCode, *name);
  };
  // An unlisted "de-DE" gets a row of its own, while a code that differs only in case reuses the
  // existing row.
  if (name && std::none_of(items_.begin(), items_.end(), matches)) {
    items_.push_back({*name, LanguageNames::DisplayName(*name)});
    ui_->cbSupportedLanguage->addItem(Q(items_.back().DisplayName));
  }
  ui_->cbSupportedLanguage->setCurrentIndex(-1);
  int index = 0;
  if (name) {
    const auto it = std::find_if(items_.begin(), items_.end(), matches);
    // The search cannot fail: a missing culture was appended above.
    index = static_cast<int>(it - items_.begin());
  }
  ui_->cbSupportedLanguage->setCurrentIndex(index);
}

void LocalizationPreferences::OnSupportedLanguageSelectionChanged() {
  const int index = ui_->cbSupportedLanguage->currentIndex();
  if (suppress_ || index < 0 || index >= static_cast<int>(items_.size())) return;
  ApplyAndPersistCultureOverride(items_[static_cast<std::size_t>(index)].CultureCode);
}

void LocalizationPreferences::ApplyAndPersistCultureOverride(const std::string& culture) {
  if (!controller_) return;
  // Receives the culture in the form to be stored. The empty code of the first entry is passed on
  // as no override.
  std::optional<std::string> normalized;
  std::string error;
  // The change of language relabels every window, this page included, before this returns.
  if (!LocalizationRuntime::TryApplyCultureOverride(
          culture.empty() ? std::nullopt : std::optional<std::string>(culture), normalized, error)) {
    ErrorMessage::ShowAsync(window(), UIString("LocalizationPreferences_InvalidCultureOverride_Title"), Q(error));
    return;
  }
  // Reached only after the culture was applied, so a rejected name never gets into the settings.
  controller_->Settings().SetLocalizationCultureOverride(normalized);
  SelectCultureOverride(normalized);
}

}  // namespace tavrin
