#pragma once
// The colour themes of the desktop programs: "Default" (the platform's colours), "Dark" and
// "Light", applied to the whole application as the Fusion style with the theme's palette, and the
// named theme brushes that views draw with. The choice is kept in "Theme.json" in the
// application-data folder.
//
// Thread contract: user-interface thread (ThemeChanged is raised there); the handlers of
// ThemeChanged may be added and removed from any thread.
#include <QColor>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/ControllerEvent.h"
#include "Common/Json/JsonContract.h"

class QPalette;

namespace tavrin {

// The record of "Theme.json" (its one member, ThemeName), and the theme operations.
struct Themes : json::Record {
  std::optional<std::string> ThemeName = std::string("Default");

  // "Default", "Dark", "Light", in this order.
  static const std::vector<std::string>& GetAvailableThemes();
  // Applies a theme named exactly as one of the three (anything else changes nothing), raises
  // ThemeChanged and, with persist, writes "Theme.json" (a failure there is ignored).
  static void SetTheme(const std::optional<std::string>& name, bool persist);
  // Applies the stored theme; without a readable "Theme.json", applies "Default" and writes the file.
  static void LoadAndApply();
  // The theme applied last; none before the first.
  static std::optional<std::string> CurrentTheme();
  static ControllerEvent<>& ThemeChanged();

  // The palette of a theme ("Default" is the platform's, taken when the first theme is applied).
  static QPalette PaletteOf(std::string_view theme);
  // The named theme brushes of the current theme: "SystemChromeLowColor",
  // "SystemControlTransientBorderBrush", "ThemeForegroundBrush" (an unknown name gives the text colour).
  static QColor Brush(std::string_view name);
};
TAVRIN_JSON_CONTRACT(Themes);

}  // namespace tavrin
