/*
 * Fills the theme and font-size boxes with translated texts and keeps the untranslated value, a
 * theme name or a size, as each row's data. Initialize reads the values in force from Themes and
 * SharedDataContext and finds their rows by that data; a choice sends the row's data back there.
 * While the page fills or selects, suppress_ stops the handlers from applying anything.
 */
#include "UI/Controls/Preferences/ThemeFontPreferences.h"

#include <QComboBox>

#include "UI/Localization/UIText.h"
#include "UI/SharedDataContext.h"
#include "UI/Themes.h"
#include "UI/UITextBinder.h"
#include "ui_ThemeFontPreferences.h"

namespace tavrin {

namespace {

// Sets the flag for the life of the object, then gives it back its previous value.
class Suppressed {
 public:
  explicit Suppressed(bool& flag) : flag_(flag), previous_(flag) { flag_ = true; }
  ~Suppressed() { flag_ = previous_; }
  // A copy would write the old value back a second time, at the end of its own life.
  Suppressed(const Suppressed&) = delete;
  Suppressed& operator=(const Suppressed&) = delete;

 private:
  bool& flag_;
  bool previous_;
};

}  // namespace

std::vector<ThemeFontPreferences::ThemeItem> ThemeFontPreferences::BuildThemeItems() {
  // The first text of each row is the lookup key and must stay untranslated; only the second
  // follows the language.
  return {
      {"Default", UIText::Get(UITextId::MainWindow_Menu_Preferences_Theme_Default)},
      {"Dark", UIText::Get(UITextId::DeskServer_MainWindow_Button_Dark)},
      {"Light", UIText::Get(UITextId::MainWindow_Menu_Preferences_Theme_Light)},
  };
}

std::vector<ThemeFontPreferences::FontSizeItem> ThemeFontPreferences::BuildFontSizeItems() {
  return {
      {UIText::Get(UITextId::MainWindow_Menu_Preferences_FontSize_VerySmall), 10},
      {UIText::Get(UITextId::MainWindow_Menu_Preferences_FontSize_Small), 11},
      {UIText::Get(UITextId::MainWindow_Menu_Preferences_FontSize_Medium), 12},
      {UIText::Get(UITextId::MainWindow_Menu_Preferences_FontSize_Large), 14},
      {UIText::Get(UITextId::MainWindow_Menu_Preferences_FontSize_VeryLarge), 15},
      {UIText::Get(UITextId::MainWindow_Menu_Preferences_FontSize_Maximum), 16},
  };
}

ThemeFontPreferences::ThemeFontPreferences(QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::ThemeFontPreferences>()),
      language_([this] { RefreshLocalizedItems(); }) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  connect(ui_->cbTheme, &QComboBox::currentIndexChanged, this, [this] { OnThemeSelectionChanged(); });
  connect(ui_->cbFontSize, &QComboBox::currentIndexChanged, this, [this] { OnFontSizeSelectionChanged(); });
  RefreshLocalizedItems();
  // Subscribed once the boxes are filled, so a change of language always has rows to rebuild.
  language_.Subscribe();
}

ThemeFontPreferences::~ThemeFontPreferences() = default;

void ThemeFontPreferences::RefreshLocalizedItems() {
  const Suppressed suppressed(suppress_);
  ui_->cbTheme->clear();
  for (const ThemeItem& item : BuildThemeItems())
    ui_->cbTheme->addItem(QString::fromStdString(item.DisplayName), QString::fromStdString(item.Theme));
  ui_->cbFontSize->clear();
  for (const FontSizeItem& item : BuildFontSizeItems())
    ui_->cbFontSize->addItem(QString::fromStdString(item.DisplayName), item.Size);
  // Clearing the boxes dropped both selections, so they are restored from the values in force.
  Initialize();
}

void ThemeFontPreferences::Initialize() {
  // When called from RefreshLocalizedItems, this guard finds the flag already true and gives back
  // true, so the outer guard still holds.
  const Suppressed suppressed(suppress_);
  // With no current theme, the "Default" row is selected.
  ui_->cbTheme->setCurrentIndex(FindThemeItem(Themes::CurrentTheme().value_or("Default")));
  ui_->cbFontSize->setCurrentIndex(FindFontSizeItem(SharedDataContext::Instance().FontSize()));
}

int ThemeFontPreferences::FindThemeItem(const std::string& theme) const {
  for (int i = 0; i < ui_->cbTheme->count(); ++i)
    if (ui_->cbTheme->itemData(i).toString().toStdString() == theme) return i;
  return -1;
}

int ThemeFontPreferences::FindFontSizeItem(double size) const {
  // Exact comparison works because the listed sizes are whole numbers, which a double holds
  // exactly: 12 finds index 2, 13 finds nothing and gives -1.
  for (int i = 0; i < ui_->cbFontSize->count(); ++i)
    if (ui_->cbFontSize->itemData(i).toDouble() == size) return i;
  return -1;
}

void ThemeFontPreferences::OnThemeSelectionChanged() {
  if (suppress_) return;
  const QVariant theme = ui_->cbTheme->currentData();
  // With no row selected the data is an invalid QVariant, which this check turns away.
  if (theme.typeId() != QMetaType::QString) return;
  Themes::SetTheme(theme.toString().toStdString(), true);
}

void ThemeFontPreferences::OnFontSizeSelectionChanged() {
  if (suppress_) return;
  const QVariant size = ui_->cbFontSize->currentData();
  // The rows store Size as a double; a row given an int instead would be ignored here.
  if (size.typeId() != QMetaType::Double) return;
  SharedDataContext::Instance().SetFontSize(size.toDouble());
}

}  // namespace tavrin
