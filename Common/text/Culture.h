#pragma once
// Culture names and the user-interface culture of threads.
//
// A culture is named by its standard tag ("en-US", "fr-FR"); the invariant culture is the empty name.
// The process's user-interface culture comes from the locale environment (LC_ALL, LC_MESSAGES, LANG);
// each thread may set its own.
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The culture whose texts every other culture falls back to.
inline constexpr std::string_view kEnglishCultureName = "en-US";

// The canonical name of a culture tag ("fr-fr" -> "fr-FR"); the empty name stays the invariant culture.
// Throws std::invalid_argument for a name that is not a culture tag.
std::string NormalizeCultureName(std::string_view name);
std::optional<std::string> TryNormalizeCultureName(std::string_view name);

// The parent culture: "fr-CA" -> "fr", "zh-Hant-TW" -> "zh-Hant", "fr" -> "" (invariant).
std::string_view ParentCultureName(std::string_view name) noexcept;

// True when both names denote the same culture (tags compare without regard to case).
bool SameCultureName(std::string_view a, std::string_view b) noexcept;

// The culture of a POSIX locale name: "fr_FR.UTF-8" -> "fr-FR"; "C", "POSIX", an empty or unknown
// name -> "en-US".
std::string CultureFromPosixLocale(std::string_view locale);

// The user-interface culture that the locale environment names now (LC_ALL, LC_MESSAGES, LANG: the first one
// that is set and not empty).
std::string UICultureFromEnvironment();

// The process's user-interface culture, read once from LC_ALL, LC_MESSAGES and LANG (the first one set).
const std::string& ProcessUICulture();

// The current thread's user-interface culture: what SetCurrentUICulture set on this thread, else the
// process's.
std::string CurrentUICulture();

// Sets the current thread's user-interface culture; a blank name returns the thread to the process's
// culture. Throws std::invalid_argument for a name that is not a culture tag (the culture is then unchanged).
void SetCurrentUICulture(std::string_view name);

// Sets the thread's user-interface culture for the lifetime of the object, then restores the previous one.
class ScopedUICulture {
 public:
  explicit ScopedUICulture(std::string_view name);
  ~ScopedUICulture();
  ScopedUICulture(const ScopedUICulture&) = delete;
  ScopedUICulture& operator=(const ScopedUICulture&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace tavrin
