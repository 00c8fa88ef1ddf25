/*
 * Hosts the settings pages in one tab control. The constructor hands the pages what they need, and
 * Open builds a window, picks its page by name and shows it over the owner.
 */
#include "UI/Windows/Preferences/Preferences.h"

#include <QTabWidget>

#include "UI/Controller/TavrinDC.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "ui_Preferences.h"

namespace tavrin {

Preferences::Preferences(QWidget* parent, TavrinDC* controller)
    : QDialog(parent), ui_(std::make_unique<Ui::Preferences>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  if (!controller) controller = TavrinDC::Instance();
  ui_->connectionPreferences->Initialize(controller);
  ui_->diffPreferences->Initialize(controller, this);
  ui_->themeFontPreferences->Initialize();
  ui_->localizationPreferences->Initialize(controller);
  ui_->tabControl->setCurrentIndex(0);
}

Preferences::~Preferences() = default;

void Preferences::Initialize(const QString& pageName) {
  // The position of a name here is the tab index it opens, so the names must follow the tab order.
  // "diff" gives 1; "Diff" or an unknown name leaves the index at 0.
  static const QString pages[] = {QStringLiteral("connection"), QStringLiteral("diff"), QStringLiteral("appearance"),
                                  QStringLiteral("localization")};
  int index = 0;
  for (int i = 0; i < 4; ++i)
    if (pageName == pages[i]) index = i;
  ui_->tabControl->setCurrentIndex(index);
}

Preferences* Preferences::Open(QWidget* owner, const QString& pageName, TavrinDC* controller) {
  auto* window = new Preferences(nullptr, controller);
  window->Initialize(pageName);
  ShowOverOwner(window, owner);
  return window;
}

}  // namespace tavrin
