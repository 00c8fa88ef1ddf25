/*
 * Decides which culture is in force and tells listeners when it is applied. ApplyFromConfiguration
 * passes the stored override to TryApplyCultureOverride, which checks it, switches the texts,
 * records the new state and raises the event last, so a handler that asks the runtime gets the new
 * values. The culture and the override are kept behind one mutex; the version is a separate
 * atomic.
 */
#include "UI/Localization/LocalizationRuntime.h"

#include <atomic>
#include <mutex>

#include "Common/text/Culture.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"

namespace tavrin {

namespace {

std::atomic<int> g_cultureVersion{0};

struct RuntimeState {
  std::mutex lock;
  std::optional<std::string> override;
  std::string current;
};

RuntimeState& State() {
  static RuntimeState state;
  return state;
}

// The culture for the texts of the windows and of the shared code, for every thread.
void ApplyCulture(const std::string& culture) {
  Text::SetUserCultureOverride(culture);
  // Taken after the call into Text, so the mutex is not held while other code runs.
  std::lock_guard guard(State().lock);
  State().current = culture;
}

}  // namespace

ControllerEvent<>& LocalizationBindingSource::CultureChanged() {
  static ControllerEvent<> event;
  return event;
}

int LocalizationBindingSource::CultureVersion() { return g_cultureVersion.load(); }

void LocalizationBindingSource::NotifyCultureChanged() {
  ++g_cultureVersion;
  CultureChanged().Raise();
}

const std::vector<std::string>& LocalizationRuntime::SupportedCultures() {
  static const std::vector<std::string> cultures = {"en-US", "fr-FR", "ja-JP", "es-ES"};
  return cultures;
}

// Returns the list's own spelling, not the caller's: "ja-jp" gives "ja-JP".
std::string LocalizationRuntime::ResolveSystemCultureFrom(std::string_view installed) {
  for (const auto& culture : SupportedCultures())
    if (SameCultureName(culture, installed)) return culture;
  return std::string(kEnglishCultureName);
}

const std::string& LocalizationRuntime::ResolveSystemCulture() {
  static const std::string system = ResolveSystemCultureFrom(ProcessUICulture());
  return system;
}

bool LocalizationRuntime::TryApplyCultureOverride(const std::optional<std::string>& code,
                                                  std::optional<std::string>& normalized, std::string& error) {
  normalized.reset();
  error.clear();
  // Stays in force for a missing or blank code, and normalized then stays empty.
  std::string culture = ResolveSystemCulture();
  if (code && !IsBlank(*code)) {
    const std::string trimmed(TrimBlank(*code));
    auto canonical = TryNormalizeCultureName(trimmed);
    // Refused before anything is applied, so the culture, the override and the version keep their
    // values.
    if (!canonical || canonical->empty()) {
      error = "'" + trimmed + "' is not a valid culture code. Example values: en-US, fr-FR, ja-JP, es-ES.";
      return false;
    }
    culture = *canonical;
    normalized = *canonical;
  }
  ApplyCulture(culture);
  {
    std::lock_guard guard(State().lock);
    State().override = normalized;
  }
  // Raised with the mutex released: a handler may call CurrentCulture on this same thread, which
  // would deadlock if the lock were still held.
  LocalizationBindingSource::NotifyCultureChanged();
  return true;
}

void LocalizationRuntime::ApplyFromConfiguration(CultureOverrideSettings* settings) {
  const std::optional<std::string> stored = settings ? settings->LocalizationCultureOverride() : std::nullopt;
  std::optional<std::string> normalized;
  std::string error;
  if (TryApplyCultureOverride(stored, normalized, error)) {
    // Held in canonical form; the file keeps its letter case until the next save.
    if (settings) settings->SetLocalizationCultureOverrideInMemory(normalized);
    return;
  }
  // The refused call changed nothing, so the system culture still has to be applied; without a
  // code there is no name to refuse.
  TryApplyCultureOverride(std::nullopt, normalized, error);
  if (settings && stored && !IsBlank(*stored)) settings->SetLocalizationCultureOverride(std::nullopt);
}

std::optional<std::string> LocalizationRuntime::CurrentCultureOverride() {
  std::lock_guard guard(State().lock);
  return State().override;
}

std::string LocalizationRuntime::CurrentCulture() {
  std::lock_guard guard(State().lock);
  // The current culture is empty until one is applied. ResolveSystemCulture does not take this
  // mutex, so it may be called under the guard.
  return State().current.empty() ? ResolveSystemCulture() : State().current;
}

}  // namespace tavrin
