#pragma once
// BorderedPanel: a frame with a thin rounded border in a colour of the theme in force (by the name
// of a theme brush, "SystemControlTransientBorderBrush" unless set), optionally filled with the
// window colour. It paints with the theme's colours of the moment, so it follows a change of theme
// without being told.
//
// Thread contract: user-interface thread.
#include <QFrame>
#include <QString>

namespace tavrin {

class BorderedPanel : public QFrame {
  Q_OBJECT
  Q_PROPERTY(QString borderBrush READ BorderBrush WRITE SetBorderBrush)
  Q_PROPERTY(bool filled READ Filled WRITE SetFilled)

 public:
  explicit BorderedPanel(QWidget* parent = nullptr);

  const QString& BorderBrush() const { return borderBrush_; }
  void SetBorderBrush(const QString& name);
  bool Filled() const { return filled_; }
  void SetFilled(bool filled);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString borderBrush_ = QStringLiteral("SystemControlTransientBorderBrush");
  bool filled_ = false;
};

}  // namespace tavrin
