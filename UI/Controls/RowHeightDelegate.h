#pragma once
// RowHeightDelegate: the item delegate of the administration lists: rows at least a given height
// with their texts vertically centred, and a text indented by the number of pixels the row gives
// in IndentRole (its selection still spans the whole row).
//
// Thread contract: user-interface thread.
#include <QStyledItemDelegate>

namespace tavrin {

class RowHeightDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  static constexpr int IndentRole = Qt::UserRole + 100;

  explicit RowHeightDelegate(int minimumHeight, QObject* parent = nullptr)
      : QStyledItemDelegate(parent), minimumHeight_(minimumHeight) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

 private:
  int minimumHeight_;
};

}  // namespace tavrin
