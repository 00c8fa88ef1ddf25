/*
 * Draws a rounded one-pixel border, looking up the theme brush at each paint; the setters store
 * their value and ask for a repaint.
 */
#include "UI/Controls/BorderedPanel.h"

#include <QPainter>

#include "UI/Themes.h"

namespace tavrin {

BorderedPanel::BorderedPanel(QWidget* parent) : QFrame(parent) { setFrameShape(QFrame::NoFrame); }

void BorderedPanel::SetBorderBrush(const QString& name) {
  borderBrush_ = name;
  update();
}

void BorderedPanel::SetFilled(bool filled) {
  filled_ = filled;
  update();
}

void BorderedPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Themes::Brush(borderBrush_.toStdString()), 1));
  painter.setBrush(filled_ ? palette().window() : Qt::NoBrush);
  // The half-pixel inset centres the pen on whole pixels, keeping the line sharp and inside the
  // widget.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
}

}  // namespace tavrin
