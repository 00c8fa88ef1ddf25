#include "UI/SharedDataContext.h"

#include <QApplication>
#include <QFont>

#include <cmath>

#include "UI/Controller/TavrinDC.h"

namespace tavrin {

SharedDataContext& SharedDataContext::Instance() {
  static SharedDataContext* instance = new SharedDataContext();  // lives as long as the process
  return *instance;
}

void SharedDataContext::SetFontSize(double size) {
  if (size == fontSize_) return;
  if (TavrinDC* controller = TavrinDC::Instance()) {
    controller->SetIconSize(size);
    controller->Settings().SetFontSize(size);
  }
  fontSize_ = size;
  ApplyToApplication();
  Q_EMIT PropertyChanged(QStringLiteral("FontSize"));
}

void SharedDataContext::Initialize() {
  TavrinDC* controller = TavrinDC::Instance();
  const double stored = controller ? controller->Settings().FontSize() : 0;
  SetFontSize(stored > 0 ? stored : 12.0);
  // The application starts with the platform's font: the size applies even when it did not change.
  ApplyToApplication();
}

void SharedDataContext::ApplyToApplication() const {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || !(fontSize_ > 0) || !std::isfinite(fontSize_))
    return;
  QFont font = QApplication::font();
  font.setPixelSize(static_cast<int>(std::lround(fontSize_)));
  QApplication::setFont(font);
}

}  // namespace tavrin
