/*
 * Builds the strings of a language list from ICU's locale data: a culture is reduced to its
 * language, named once in that language and once in English, and the two names are joined when
 * they differ.
 */
#include "UI/Localization/LanguageNames.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Common/text/WhiteSpace.h"

namespace tavrin::LanguageNames {

std::string DisplayName(std::string_view culture) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale =
      icu::Locale::forLanguageTag(icu::StringPiece(culture.data(), static_cast<int32_t>(culture.size())), status);
  // The neutral culture of its language.
  const icu::Locale neutral(locale.getLanguage());
  icu::UnicodeString native;
  neutral.getDisplayLanguage(neutral, native);
  // With a null iterator ICU finds the word starts itself by the locale's rules: "français"
  // becomes "Français".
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

std::string Label(std::string_view text) {
  std::string label(TrimBlank(text));
  // Colons of both kinds may be mixed, so each pass removes one. The full-width colon takes three
  // bytes in UTF-8, hence the size check before the subtraction.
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

}  // namespace tavrin::LanguageNames
