#include "tavhost/HostLanguage.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/LogManager.h"
#include "UI/Localization/LocalizationRuntime.h"
#include "UI/Localization/UIText.h"

namespace tavrin::HostLanguage {

void ApplyFromConfiguration(DeskServer::Configuration* settings) {
  std::optional<std::string> normalized;
  std::string error;
  const std::optional<std::string> stored = settings ? settings->LocalizationCultureOverride : std::nullopt;
  if (LocalizationRuntime::TryApplyCultureOverride(stored, normalized, error)) {
    if (settings) settings->LocalizationCultureOverride = normalized;
    return;
  }
  LogManager::GetLogger("[DeskServer]")
      .Warn("The interface language '" + stored.value_or("") + "' of the settings names no culture; the system's is used: " +
            error);
  LocalizationRuntime::TryApplyCultureOverride(std::nullopt, normalized, error);
  if (settings) settings->LocalizationCultureOverride.reset();
}

std::string BuildLanguageDisplayName(std::string_view culture) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale =
      icu::Locale::forLanguageTag(icu::StringPiece(culture.data(), static_cast<int32_t>(culture.size())), status);
  // The neutral culture of its language.
  const icu::Locale neutral(locale.getLanguage());
  icu::UnicodeString native;
  neutral.getDisplayLanguage(neutral, native);
  native.toTitle(nullptr, neutral);
  icu::UnicodeString english;
  neutral.getDisplayLanguage(icu::Locale::getEnglish(), english);
  std::string nativeText;
  std::string englishText;
  native.toUTF8String(nativeText);
  english.toUTF8String(englishText);
  if (native.caseCompare(english, U_FOLD_CASE_DEFAULT) == 0) return nativeText;
  return nativeText + " - " + englishText;
}

std::vector<LanguageItem> BuildSupportedLanguageItems() {
  std::vector<LanguageItem> items{{"", UIText::GetByKey("LocalizationPreferences_Button_UseSystemDefault")}};
  for (const std::string& culture : LocalizationRuntime::SupportedCultures())
    items.push_back({culture, BuildLanguageDisplayName(culture)});
  return items;
}

std::string LanguageLabel(std::string_view text) {
  std::string label(TrimBlank(text));
  for (;;) {
    if (!label.empty() && label.back() == ':') {
      label.pop_back();
    } else if (label.size() >= 3 && label.compare(label.size() - 3, 3, "\xEF\xBC\x9A") == 0) {  // U+FF1A
      label.resize(label.size() - 3);
    } else {
      break;
    }
  }
  return std::string(TrimBlank(label)) + ":";
}

}  // namespace tavrin::HostLanguage
