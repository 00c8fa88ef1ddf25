/*
 * Measures texts in the view's font and widens header sections to fit them. WidenToTexts asks
 * NeededWidth about each column but the last, and that takes the largest of the header's own hint
 * and NeededCellWidth over the rows. Sections only grow here.
 */
#include "UI/Controls/ColumnFit.h"

#include <QAbstractItemView>
#include <QHeaderView>
#include <QStyle>
#include <QTreeView>

#include <algorithm>

namespace tavrin::ColumnFit {

int NeededCellWidth(const QAbstractItemView& view, const QModelIndex& index) {
  // With a focus frame margin of 2 this is 2 * (2 + 1) + 4 = 10 pixels beside the text.
  const int margins = 2 * (view.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &view) + 1) + 4;
  // A bound model's size hint carries the row's height only: the text is measured itself.
  int width = std::max(view.sizeHintForIndex(index).width(),
                       view.fontMetrics().horizontalAdvance(index.data(Qt::DisplayRole).toString()) + margins);
  if (const auto* tree = qobject_cast<const QTreeView*>(&view); index.column() == 0 && tree && tree->rootIsDecorated())
    width += tree->indentation();
  return width;
}

int NeededWidth(const QAbstractItemView& view, const QHeaderView& header, int column) {
  int width = header.sectionSizeHint(column);
  const QAbstractItemModel* model = view.model();
  if (!model) return width;
  const auto* tree = qobject_cast<const QTreeView*>(&view);
  // Only top-level rows are walked. A spanned row is passed over, since its text runs across the
  // columns and need not fit one.
  for (int row = 0; row < model->rowCount(); ++row)
    if (!tree || !tree->isFirstColumnSpanned(row, QModelIndex()))
      width = std::max(width, NeededCellWidth(view, model->index(row, column)));
  return width;
}

void WidenToTexts(const QAbstractItemView& view, QHeaderView& header) {
  for (int column = 0; column + 1 < header.count(); ++column) {
    const int needed = NeededWidth(view, header, column);
    if (header.sectionSize(column) < needed) header.resizeSection(column, needed);
  }
}

}  // namespace tavrin::ColumnFit
