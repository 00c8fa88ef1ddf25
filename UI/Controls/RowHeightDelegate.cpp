/*
 * Measures and paints list rows with a minimum height, centred text and a per-row indent, falling
 * back on the base delegate for rows without an indent.
 */
#include "UI/Controls/RowHeightDelegate.h"

#include <QApplication>
#include <QPainter>

#include <algorithm>

namespace tavrin {

void RowHeightDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  // Only the vertical part is replaced; the horizontal alignment the model asked for stays.
  option->displayAlignment = (option->displayAlignment & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter;
}

void RowHeightDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const int indent = index.data(IndentRole).toInt();
  if (indent <= 0) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  QStyleOptionViewItem item(option);
  initStyleOption(&item, index);
  QStyle* style = item.widget ? item.widget->style() : QApplication::style();
  // Drawn on the full rectangle, before the indent narrows it for the text.
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &item, painter, item.widget);
  item.rect.adjust(indent, 0, 0, 0);
  style->drawControl(QStyle::CE_ItemViewItem, &item, painter, item.widget);
}

QSize RowHeightDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QSize size = QStyledItemDelegate::sizeHint(option, index);
  // Adds the width that paint takes away; a negative indent counts as zero.
  size.rwidth() += std::max(0, index.data(IndentRole).toInt());
  size.setHeight(std::max(size.height(), minimumHeight_));
  return size;
}

}  // namespace tavrin
