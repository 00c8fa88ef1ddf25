#pragma once
// WorkspaceRowModel: the visible rows of a workspace view in display order, as a list model. The
// view hands it each new sequence of row objects; the model tells the list which rows left and
// which arrived (in runs of removals, then of insertions), so the list keeps the selection and
// the scroll position of the rows that stay. A row's drawn content is built the first time the
// list asks for it and kept by the row.
//
// Thread contract: user-interface thread.
#include <QAbstractListModel>

#include <unordered_map>
#include <vector>

#include "UI/Controls/WorkspaceView.h"

namespace tavrin {

class WorkspaceRowModel : public QAbstractListModel {
  Q_OBJECT

 public:
  using Item = WorkspaceView::WorkspaceListViewItem;

  explicit WorkspaceRowModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  // The row's text for the display role.
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  const std::vector<Item*>& Rows() const { return rows_; }
  Item* RowAt(int row) const;
  // The row's index, -1 when it is not shown.
  int IndexOf(const Item* item) const;
  // Makes `rows` the rows shown. The rows that stay must keep their order.
  void SetRows(std::vector<Item*> rows);
  // The row's content was rebuilt: the list draws it again.
  void RowContentChanged(const Item* item);
  // The content of the row, built on first use (null for no such row).
  const WorkspaceRowContent* Content(int row) const;

 private:
  void Reindex();

  std::vector<Item*> rows_;
  std::unordered_map<const Item*, int> index_;
};

}  // namespace tavrin
