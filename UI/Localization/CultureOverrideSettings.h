#pragma once
// Where a program keeps the user's language override: the language runtime reads it, puts back its
// canonical form and removes one that names no culture. The desktop client's settings implement it.
//
// Thread contract: that of the implementation (the runtime calls it on the user-interface thread).
#include <optional>
#include <string>

namespace tavrin {

class CultureOverrideSettings {
 public:
  virtual std::optional<std::string> LocalizationCultureOverride() const = 0;
  // Stores the trimmed name (blank: none) and saves.
  virtual void SetLocalizationCultureOverride(const std::optional<std::string>& name) = 0;
  // Replaces the held name without saving.
  virtual void SetLocalizationCultureOverrideInMemory(const std::optional<std::string>& name) = 0;

 protected:
  ~CultureOverrideSettings() = default;
};

}  // namespace tavrin
