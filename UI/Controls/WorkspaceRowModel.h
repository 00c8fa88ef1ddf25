#pragma once
// WorkspaceRowModel: the visible rows of a workspace view in display order, as a list model (the
// row bookkeeping is RowObjectsModel's). A row's drawn content is built the first time the list
// asks for it and kept by the row.
//
// Thread contract: user-interface thread.
#include "UI/Controls/RowObjectsModel.h"
#include "UI/Controls/WorkspaceView.h"

namespace tavrin {

class WorkspaceRowModel : public RowObjectsModel<WorkspaceView::WorkspaceListViewItem> {
  Q_OBJECT

 public:
  using Item = WorkspaceView::WorkspaceListViewItem;

  explicit WorkspaceRowModel(QObject* parent = nullptr) : RowObjectsModel(parent) {}

  // The row's text for the display role.
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  // The row's content was rebuilt: the list draws it again.
  void RowContentChanged(const Item* item) { RowChanged(item); }
  // The content of the row, built on first use (null for no such row).
  const WorkspaceRowContent* Content(int row) const;
};

}  // namespace tavrin
