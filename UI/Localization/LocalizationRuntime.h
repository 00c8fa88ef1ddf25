#pragma once
// The language of the desktop programs: the supported cultures, the system culture (the installed
// user-interface culture when it is one of them, else en-US), and the user's override from the
// settings. Applying a culture switches the texts of the windows (UIText) and of the shared code
// (Text) at once and raises LocalizationBindingSource::CultureChanged, so open windows relabel
// themselves without a restart.
//
// Thread contract: the culture is changed on the user-interface thread; the current culture and
// override may be read from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/ControllerEvent.h"
#include "UI/Localization/CultureOverrideSettings.h"

namespace tavrin {

// Tells everything that shows texts that the language changed.
class LocalizationBindingSource {
 public:
  // Raised synchronously on the thread that changed the culture.
  static ControllerEvent<>& CultureChanged();
  // Counts the changes (0 before the first).
  static int CultureVersion();
  // Increments the version, then raises CultureChanged.
  static void NotifyCultureChanged();
};

class LocalizationRuntime {
 public:
  // "en-US", "fr-FR", "ja-JP", "es-ES", in this order.
  static const std::vector<std::string>& SupportedCultures();
  // The supported culture whose name equals the installed user-interface culture's (ignoring letter
  // case; only full names count: fr-CA gives en-US), resolved once per process.
  static const std::string& ResolveSystemCulture();
  static std::string ResolveSystemCultureFrom(std::string_view installed);

  // Applies the override of the settings (none: the system culture). An override that names no
  // culture is replaced by the system culture and removed from the settings, which are saved.
  static void ApplyFromConfiguration(CultureOverrideSettings* settings);
  // Applies the culture of the code (blank: the system culture) and reports its canonical name
  // (none for the system culture). False, with the error text and nothing changed, for a code that
  // names no culture.
  static bool TryApplyCultureOverride(const std::optional<std::string>& code, std::optional<std::string>& normalized,
                                      std::string& error);

  // The override applied last; none while the system culture is in force.
  static std::optional<std::string> CurrentCultureOverride();
  // The culture whose texts are shown now.
  static std::string CurrentCulture();
};

}  // namespace tavrin
