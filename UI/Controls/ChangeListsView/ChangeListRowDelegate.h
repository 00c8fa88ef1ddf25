#pragma once
// ChangeListRowDelegate: draws the rows of the change-list browser from the content each row built:
// a change-list row in the columns of its grid ("30,8,120,8,65,8,150,8,*", the eight-pixel gaps
// under the header's splitters, the widths the header gives), each text centred vertically and cut
// with an ellipsis; a file row as the workspace views draw theirs (WorkspaceRowDelegate), its name
// cut at the row's end; a show-all row as nothing (its button is a widget of its own over the row).
// It sizes the rows, tells where a change-list row's expander lies, and gives a change-list row's
// description as tool tip over its cell only.
//
// Thread contract: user-interface thread.
#include <QStyledItemDelegate>

#include <array>
#include <optional>

#include "UI/Controls/ChangeListsView/ChangeListsView.h"

namespace tavrin {

class ChangeListRowDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  explicit ChangeListRowDelegate(ChangeListsView* view);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

  // The boxes of the five columns (expander, id, revisions, merge session, description) of a
  // change-list row drawn in `row`.
  static std::array<QRectF, 5> ColumnRects(const ChangeListsView::ColumnWidths& widths, const QRectF& row);
  // The expander button's box (16 by 16, centred in its column) of a row with files; none otherwise.
  static std::optional<QRectF> ExpanderRect(const ChangeListsView::RowContent& content,
                                            const ChangeListsView::ColumnWidths& widths, const QRectF& row);
  // Where the rows start in the viewport, so that their columns stand under the header's.
  static constexpr double kRowInset = 4;

 private:
  ChangeListsView* view_;
};

}  // namespace tavrin
