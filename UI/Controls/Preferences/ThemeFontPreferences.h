#pragma once
// ThemeFontPreferences: the "Themes & Font Size" page of the preferences window. Choosing a theme
// applies it to every window at once and writes "Theme.json"; choosing a font size sets the shared
// font size, which every window follows at once and which is written into "TavrinDC.json". Opening
// the page selects the theme and the size in force and applies nothing; a size that is not one of
// the list's leaves the size list without a selection. The entries follow a change of language.
//
// Thread contract: user-interface thread.
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "UI/Localization/LocalizationSubscription.h"

namespace Ui {
class ThemeFontPreferences;
}

namespace tavrin {

class ThemeFontPreferences : public QWidget {
  Q_OBJECT

 public:
  struct ThemeItem {
    std::string Theme;  // the name given to Themes::SetTheme
    std::string DisplayName;
  };
  struct FontSizeItem {
    std::string DisplayName;
    double Size = 0;
  };
  // "Default", "Dark", "Light" with their texts in the language in force.
  static std::vector<ThemeItem> BuildThemeItems();
  // 10, 11, 12, 14, 15 and 16, from "Very small" to "Maximum".
  static std::vector<FontSizeItem> BuildFontSizeItems();

  explicit ThemeFontPreferences(QWidget* parent = nullptr);
  ~ThemeFontPreferences() override;

  // Selects the entries of the theme and the font size in force (none where none matches),
  // applying nothing.
  void Initialize();
  // Builds both lists again in the language in force and selects again.
  void RefreshLocalizedItems();

 private:
  int FindThemeItem(const std::string& theme) const;
  int FindFontSizeItem(double size) const;
  void OnThemeSelectionChanged();
  void OnFontSizeSelectionChanged();

  std::unique_ptr<Ui::ThemeFontPreferences> ui_;
  LocalizationSubscription language_;
  // Set while the page itself fills or selects: the selection handlers apply nothing.
  bool suppress_ = false;
};

}  // namespace tavrin
