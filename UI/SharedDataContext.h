#pragma once
// SharedDataContext: what every window of the desktop programs shares, today the base font size in
// device-independent pixels. Setting it applies it to the application font (so every window, open
// or new, follows), keeps the controller's copy equal and saves it in the settings.
//
// Thread contract: user-interface thread.
#include <QObject>

namespace tavrin {

class SharedDataContext : public QObject {
  Q_OBJECT
  Q_PROPERTY(double FontSize READ FontSize WRITE SetFontSize NOTIFY PropertyChanged)

 public:
  // The one instance, made on first use (font size 12).
  static SharedDataContext& Instance();

  double FontSize() const { return fontSize_; }
  // A size equal to the current one changes nothing.
  void SetFontSize(double size);
  // Takes the size from the controller's settings when it is above 0, else 12.
  void Initialize();

 Q_SIGNALS:
  // Raised with the name of the property that changed ("FontSize").
  void PropertyChanged(const QString& name);

 private:
  SharedDataContext() = default;
  void ApplyToApplication() const;
  double fontSize_ = 12.0;
};

}  // namespace tavrin
