/*
 * Answers the display role with the text of the row's content, and hands out that content without
 * giving up the row's ownership.
 */
#include "UI/Controls/WorkspaceRowModel.h"

namespace tavrin {

QVariant WorkspaceRowModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole) return {};
  const WorkspaceRowContent* content = Content(index.row());
  return content ? QVariant(content->Text()) : QVariant();
}

const WorkspaceRowContent* WorkspaceRowModel::Content(int row) const {
  Item* item = RowAt(row);
  return item ? &item->Content() : nullptr;
}

}  // namespace tavrin
