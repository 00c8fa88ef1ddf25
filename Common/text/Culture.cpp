/*
 * Turns culture names into canonical tags and tracks which culture the user interface of each
 * thread uses. Names of a common, already canonical shape pass a cheap check, and the others go
 * through ICU. The locale environment supplies the process's culture, which is cached on first
 * use. A thread-local value takes precedence over it until it is reset, and the scoped class saves
 * and restores that value around a block.
 */
#include "Common/text/Culture.h"

#include <unicode/locid.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "Common/text/WhiteSpace.h"

namespace tavrin {
namespace {

// Disengaged means that the thread follows the process's culture.
thread_local std::optional<std::string> t_uiCulture;

char AsciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ReadEnvironmentUICulture() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return CultureFromPosixLocale(value);
  }
  return std::string(kEnglishCultureName);
}

// True for names already in canonical form of the common shapes "ll" and "ll-RR" ("fr", "fr-FR", "haw-US").
bool IsSimpleCanonicalName(std::string_view name) noexcept {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const size_t dash = name.find('-');
  const std::string_view language = name.substr(0, dash);
  if (language.size() < 2 || language.size() > 3 || !std::all_of(language.begin(), language.end(), lower)) return false;
  if (dash == std::string_view::npos) return true;
  const std::string_view region = name.substr(dash + 1);
  return region.size() == 2 && upper(region[0]) && upper(region[1]);
}

}  // namespace

std::optional<std::string> TryNormalizeCultureName(std::string_view name) {
  if (name.empty()) return std::string();
  // Skips ICU for names such as "fr-FR"; "fr-fr" fails the shape check and gets its case corrected
  // below.
  if (IsSimpleCanonicalName(name)) return std::string(name);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale =
      icu::Locale::forLanguageTag(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())), status);
  if (U_FAILURE(status) || locale.isBogus()) return std::nullopt;
  status = U_ZERO_ERROR;
  std::string tag = locale.toLanguageTag<std::string>(status);
  // ICU writes "und" for a locale without a language, which names no usable culture here.
  if (U_FAILURE(status) || tag.empty() || tag == "und") return std::nullopt;
  return tag;
}

std::string NormalizeCultureName(std::string_view name) {
  if (auto normalized = TryNormalizeCultureName(name)) return std::move(*normalized);
  throw std::invalid_argument("Culture is not supported. (Parameter 'name')\n" + std::string(name) +
                              " is an invalid culture identifier.");
}

std::string_view ParentCultureName(std::string_view name) noexcept {
  const size_t dash = name.rfind('-');
  return dash == std::string_view::npos ? std::string_view() : name.substr(0, dash);
}

bool SameCultureName(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string CultureFromPosixLocale(std::string_view locale) {
  // Drops the encoding and modifier: "de_DE.UTF-8@euro" becomes "de_DE", then "de-DE" below.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::string(kEnglishCultureName);
  std::string tag(locale);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  auto normalized = TryNormalizeCultureName(tag);
  return normalized && !normalized->empty() ? std::move(*normalized) : std::string(kEnglishCultureName);
}

std::string UICultureFromEnvironment() { return ReadEnvironmentUICulture(); }

const std::string& ProcessUICulture() {
  // Initialized once, even when threads race to the first call; later changes to the environment
  // are not seen here.
  static const std::string culture = ReadEnvironmentUICulture();
  return culture;
}

std::string CurrentUICulture() { return t_uiCulture ? *t_uiCulture : ProcessUICulture(); }

void SetCurrentUICulture(std::string_view name) {
  if (IsBlank(name)) {
    t_uiCulture.reset();
    return;
  }
  // Normalization throws before the assignment, so a bad name leaves the earlier culture in place.
  t_uiCulture = NormalizeCultureName(TrimBlank(name));
}

// The old value is copied before the set. If the set throws, the destructor does not run, but
// nothing has changed either.
ScopedUICulture::ScopedUICulture(std::string_view name) : previous_(t_uiCulture) { SetCurrentUICulture(name); }

// Writes to the thread that runs the destructor, so destroy the object on the thread that created
// it, and nested scopes in reverse order.
ScopedUICulture::~ScopedUICulture() { t_uiCulture = std::move(previous_); }

}  // namespace tavrin
