/*
 * Draws its text cut to the present width and reports no width of its own, so that a long text
 * never pushes the layout wider.
 */
#include "UI/Controls/ElidedLabel.h"

#include <QPainter>
#include <QStyle>

namespace tavrin {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  // The layout sets the width and ignores the hint; the height still follows the font.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setWordWrap(false);
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

QSize ElidedLabel::sizeHint() const { return {0, QLabel::sizeHint().height()}; }

QString ElidedLabel::ShownText() const {
  return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(), isEnabled(), ShownText(),
                        foregroundRole());
}

}  // namespace tavrin
