#pragma once
// AttachmentEntryDelegate: draws an attachments row as two lines, the name and below it, in a
// smaller font, the details line; each is cut with an ellipsis when the row is too narrow.
//
// Thread contract: user-interface thread.
#include <QStyledItemDelegate>

namespace tavrin {

class AttachmentEntryDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // The font of the details line: ten twelfths of the row's font.
  static QFont DetailsFont(const QFont& font);
};

}  // namespace tavrin
