/*
 * Paints an attachment row in two steps: the style draws the item without its text, then the name
 * and the details line are drawn over it. The name comes from the item's display text, the details
 * from ChangeListAttachmentsModel::DetailsRole. sizeHint adds up the same fonts and margin that
 * paint uses, so the two must be changed together.
 */
#include "UI/Controls/AttachmentEntryDelegate.h"

#include <QApplication>
#include <QPainter>

#include "UI/Controls/ChangeListAttachmentsModel.h"

namespace tavrin {

namespace {
constexpr int kMargin = 2;
}

QFont AttachmentEntryDelegate::DetailsFont(const QFont& font) {
  QFont small = font;
  // pixelSize is -1 for a font sized in points, so the unit in use is scaled: 13 pixels become 10,
  // 9 points become 7.5. The lower bound keeps a 1 pixel font from becoming 0, which Qt rejects.
  if (font.pixelSize() > 0)
    small.setPixelSize(std::max(1, font.pixelSize() * 10 / 12));
  else
    small.setPointSizeF(font.pointSizeF() * 10.0 / 12.0);
  return small;
}

void AttachmentEntryDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const {
  QStyleOptionViewItem item = option;
  initStyleOption(&item, index);
  const QString name = item.text;
  // Cleared so that the style draws background, selection and focus but not the name, which would
  // otherwise appear twice.
  item.text.clear();
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);

  const QRect area = option.rect.adjusted(kMargin + 2, kMargin, -kMargin - 2, -kMargin);
  const QPalette::ColorRole role = option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text;
  // The view uses one painter for many rows, so pen and font are put back at the end.
  painter->save();
  painter->setPen(
      option.palette.color(option.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled, role));
  const QFontMetrics nameMetrics(option.font);
  const QRect nameRect(area.left(), area.top(), area.width(), nameMetrics.height());
  painter->setFont(option.font);
  painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                    nameMetrics.elidedText(name, Qt::ElideRight, nameRect.width()));
  const QFont small = DetailsFont(option.font);
  const QFontMetrics detailsMetrics(small);
  // bottom() is the last pixel line inside the name's rectangle, so adding 1 starts the details
  // directly below it.
  const QRect detailsRect(area.left(), nameRect.bottom() + 1, area.width(), detailsMetrics.height());
  painter->setFont(small);
  painter->drawText(detailsRect, Qt::AlignLeft | Qt::AlignVCenter,
                    detailsMetrics.elidedText(index.data(ChangeListAttachmentsModel::DetailsRole).toString(),
                                              Qt::ElideRight, detailsRect.width()));
  painter->restore();
}

QSize AttachmentEntryDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  Q_UNUSED(index);
  // With line heights of 16 and 13 this gives 30, and 34 with both margins.
  const int height = QFontMetrics(option.font).height() + QFontMetrics(DetailsFont(option.font)).height() + 1;
  return {option.rect.width() > 0 ? option.rect.width() : 100, height + 2 * kMargin};
}

}  // namespace tavrin
