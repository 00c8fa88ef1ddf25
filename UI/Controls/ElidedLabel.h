#pragma once
// ElidedLabel: a one-line label whose text ends in an ellipsis when it is wider than the label,
// instead of widening the window (status lines). text() keeps the whole text.
//
// Thread contract: user-interface thread.
#include <QLabel>

namespace tavrin {

class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;
  // The text as drawn at the label's present width.
  QString ShownText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace tavrin
