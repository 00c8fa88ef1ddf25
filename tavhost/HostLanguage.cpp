/*
 * Puts the saved interface language in force and builds the choices for changing it. The record
 * passed in carries the result back to the caller, who has to save it if the correction is to
 * last.
 */
#include "tavhost/HostLanguage.h"

#include "Common/base/LogManager.h"
#include "UI/Localization/LanguageNames.h"
#include "UI/Localization/LocalizationRuntime.h"
#include "UI/Localization/UIText.h"

namespace tavrin::HostLanguage {

void ApplyFromConfiguration(DeskServer::Configuration* settings) {
  std::optional<std::string> normalized;
  std::string error;
  // Without a record this is the same case as a record with no override.
  const std::optional<std::string> stored = settings ? settings->LocalizationCultureOverride : std::nullopt;
  if (LocalizationRuntime::TryApplyCultureOverride(stored, normalized, error)) {
    if (settings) settings->LocalizationCultureOverride = normalized;
    return;
  }
  LogManager::GetLogger("[DeskServer]")
      .Warn("The interface language '" + stored.value_or("") +
            "' of the settings names no culture; the system's is used: " + error);
  // The rejected name left no culture chosen here, so a second call without an override selects
  // the system's.
  LocalizationRuntime::TryApplyCultureOverride(std::nullopt, normalized, error);
  if (settings) settings->LocalizationCultureOverride.reset();
}

std::vector<LanguageItem> BuildSupportedLanguageItems() {
  std::vector<LanguageItem> items{{"", UIText::GetByKey("LocalizationPreferences_Button_UseSystemDefault")}};
  for (const std::string& culture : LocalizationRuntime::SupportedCultures())
    items.push_back({culture, LanguageNames::DisplayName(culture)});
  return items;
}

}  // namespace tavrin::HostLanguage
