/*
 * Applies one of three colour themes to the application and remembers the choice. LoadAndApply
 * passes the stored name to SetTheme, which captures the platform palette, installs DeskStyle,
 * sets the theme's palette, records the name, raises ThemeChanged and, if asked, writes the file.
 * The mutex in ThemeState guards the recorded name and the captured palette. It is not recursive,
 * so code holding it must not call PaletteOf or CurrentTheme. Brush works out its colour from the
 * current theme at each call.
 */
#include "UI/Themes.h"

#include <QApplication>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>

#include <map>
#include <mutex>

#include "Common/files/UtilsFiles.h"

namespace tavrin {

TAVRIN_JSON_CONTRACT(Themes) {
  static const json::TypeInfo& info =
      json::RecordContract<Themes>("Themes").Member("ThemeName", &Themes::ThemeName).CaseSensitiveNames().Build();
  return info;
}

namespace {

struct ThemeState {
  std::mutex lock;
  std::optional<std::string> current;
  std::optional<QPalette> platform;
};

ThemeState& State() {
  static ThemeState state;
  return state;
}

// Fusion, with every password box showing each character as the black circle U+25CF.
class DeskStyle : public QProxyStyle {
 public:
  DeskStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) { setObjectName(QStringLiteral("desk")); }
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return 0x25CF;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

QPalette DarkPalette() {
  QPalette p;
  const QColor window(0x2b, 0x2b, 0x2e), base(0x1e, 0x1e, 0x21), text(0xe6, 0xe6, 0xe6);
  const QColor disabledText(0x7f, 0x7f, 0x86), highlight(0x3d, 0x7e, 0xd6);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, QColor(0x26, 0x26, 0x2a));
  p.setColor(QPalette::ToolTipBase, QColor(0x3a, 0x3a, 0x3f));
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, disabledText);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(0x36, 0x36, 0x3b));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, QColor(0xff, 0x6b, 0x6b));
  p.setColor(QPalette::Link, QColor(0x6c, 0xa8, 0xf0));
  p.setColor(QPalette::Highlight, highlight);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Light, QColor(0x45, 0x45, 0x4b));
  p.setColor(QPalette::Midlight, QColor(0x3a, 0x3a, 0x3f));
  p.setColor(QPalette::Mid, QColor(0x24, 0x24, 0x27));
  p.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x1a));
  p.setColor(QPalette::Shadow, Qt::black);
  // The setColor calls above name no group and so fill all of them; the disabled greys must come
  // after, or they would be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, disabledText);
  p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0x50, 0x50, 0x55));
  return p;
}

QPalette LightPalette() {
  QStyle* fusion = QStyleFactory::create("Fusion");
  // The palette is copied out before the style, which the caller of create owns, is deleted.
  // Without a Fusion style the default palette serves.
  QPalette p = fusion ? fusion->standardPalette() : QPalette();
  delete fusion;
  return p;
}

void WriteThemeFile(const std::string& name) {
  try {
    Themes record;
    record.ThemeName = name;
    Utils::SerializeAndSaveToFile(record, Utils::GetApplicationDataPath() + "Theme.json", std::nullopt, false);
  } catch (const std::exception&) {
    // The theme stays applied; the file is written again next time.
  }
}

}  // namespace

const std::vector<std::string>& Themes::GetAvailableThemes() {
  static const std::vector<std::string> themes = {"Default", "Dark", "Light"};
  return themes;
}

QPalette Themes::PaletteOf(std::string_view theme) {
  if (theme == "Dark") return DarkPalette();
  if (theme == "Light") return LightPalette();
  // "Default" and any unknown name end here. Until SetTheme has captured the platform's palette,
  // the light one stands in.
  std::lock_guard guard(State().lock);
  if (State().platform) return *State().platform;
  return LightPalette();
}

void Themes::SetTheme(const std::optional<std::string>& name, bool persist) {
  const auto& themes = GetAvailableThemes();
  if (!name || std::find(themes.begin(), themes.end(), *name) == themes.end()) return;
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
    {
      std::lock_guard guard(State().lock);
      // Taken once, before the first setPalette below; a later capture would record a theme's
      // colours as the platform's. The block releases the lock before PaletteOf, which takes the
      // same mutex.
      if (!State().platform) State().platform = QApplication::palette();
    }
    // The application takes ownership of the style; the cast keeps later theme changes from
    // installing another.
    if (!dynamic_cast<DeskStyle*>(QApplication::style())) QApplication::setStyle(new DeskStyle());
    QApplication::setPalette(PaletteOf(*name));
  }
  {
    std::lock_guard guard(State().lock);
    State().current = *name;
  }
  // Raised once the name is stored and the lock released, so a handler can call CurrentTheme or
  // Brush and get the new theme.
  ThemeChanged().Raise();
  if (persist) WriteThemeFile(*name);
}

void Themes::LoadAndApply() {
  std::unique_ptr<Themes> record;
  try {
    record =
        Utils::LoadAndDeserializeFromFile<Themes>(Utils::GetApplicationDataPath() + "Theme.json", std::nullopt, false);
  } catch (const std::exception&) {
  }
  // The record stays null when loading throws. One without a name counts as "Default", and nothing
  // is written back, since the choice came from the file.
  if (record) {
    SetTheme(record->ThemeName.value_or("Default"), false);
    return;
  }
  SetTheme(std::string("Default"), true);
}

std::optional<std::string> Themes::CurrentTheme() {
  std::lock_guard guard(State().lock);
  return State().current;
}

ControllerEvent<>& Themes::ThemeChanged() {
  static ControllerEvent<> event;
  return event;
}

QColor Themes::Brush(std::string_view name) {
  const std::string theme = CurrentTheme().value_or("Default");
  const QPalette palette = PaletteOf(theme);
  // A factor of 115 divides the brightness by 1.15: the blue of the Dark window goes from 46 to
  // 40. The other themes get the fainter step of 104.
  if (name == "SystemChromeLowColor") return palette.color(QPalette::Window).darker(theme == "Dark" ? 115 : 104);
  if (name == "SystemControlTransientBorderBrush") return palette.color(QPalette::Mid);
  return palette.color(QPalette::WindowText);
}

}  // namespace tavrin
