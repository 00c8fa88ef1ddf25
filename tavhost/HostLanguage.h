#pragma once
// The server host's interface language: the override kept in its settings applied at start-up, and
// the entries of the language list of its settings tab.
//
// Thread contract: ApplyFromConfiguration on the user-interface thread (it changes the culture of
// the process); the rest on any thread.
#include <string>
#include <string_view>
#include <vector>

#include "tavhost/HostSettings.h"

namespace tavrin::HostLanguage {

// Applies the record's LocalizationCultureOverride (none, or no record: the system culture). On
// success the record holds the override's canonical name (none for a blank one); an override that
// names no culture is replaced by the system culture and removed from the record. The record is
// changed in memory only: nothing is saved and nothing is shown.
void ApplyFromConfiguration(DeskServer::Configuration* settings);

struct LanguageItem {
  std::string CultureName;  // empty for the system default
  std::string DisplayName;
};
// The system-default entry (its text in the language in force), then one entry per supported
// culture in their order, each named by LanguageNames::DisplayName.
std::vector<LanguageItem> BuildSupportedLanguageItems();

}  // namespace tavrin::HostLanguage
