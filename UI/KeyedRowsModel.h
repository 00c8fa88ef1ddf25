#pragma once
// KeyedRowsModel: the rows of a list or a table, each known by a key, as a Qt table model. Update
// takes the rows as they should be now and brings the model there by changes, never by a reset:
// rows whose key is gone are removed, new keys inserted at their place, rows that moved are moved
// and rows whose content changed report dataChanged. A view's selection and current row therefore
// stay on their row across an update while the key is still there.
//
// A row type gives its key, its cell contents and equality:
//   std::string Key() const;                      // unique among the rows
//   QVariant Data(int column, int role) const;    // the cell; an invalid value for nothing
//   bool operator==(const Row&) const;
// Cells read the language in force when they are asked; after a change of language the owner calls
// RefreshTexts. Headers are "UIText" keys (an empty key shows no text).
//
// Thread contract: user-interface thread.
#include <QAbstractTableModel>
#include <QVariant>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "UI/Localization/UIText.h"

namespace tavrin {

template <class Row>
class KeyedRowsModel : public QAbstractTableModel {
 public:
  // One column per header key (at least one column).
  explicit KeyedRowsModel(std::vector<std::string> headerKeys, QObject* parent = nullptr)
      : QAbstractTableModel(parent), headerKeys_(std::move(headerKeys)) {
    if (headerKeys_.empty()) headerKeys_.emplace_back();
  }

  void Update(std::vector<Row> next) {
    std::unordered_set<std::string> keys;
    for (const Row& row : next) {
      if (keys.insert(row.Key()).second) continue;
      // Rows that cannot be told apart have no place to keep: shown afresh.
      beginResetModel();
      rows_ = std::move(next);
      endResetModel();
      return;
    }
    // Rows whose key is gone, last first, a run at a time.
    for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
      if (keys.count(rows_[At(i)].Key())) continue;
      const int last = i;
      while (i > 0 && !keys.count(rows_[At(i - 1)].Key())) --i;
      beginRemoveRows({}, i, last);
      rows_.erase(rows_.begin() + i, rows_.begin() + last + 1);
      endRemoveRows();
    }
    // The rows before `i` are in their final order; each step puts row `i` in place.
    for (int i = 0; i < static_cast<int>(next.size()); ++i) {
      const std::string key = next[At(i)].Key();
      int found = -1;
      for (int j = i; j < static_cast<int>(rows_.size()); ++j)
        if (rows_[At(j)].Key() == key) {
          found = j;
          break;
        }
      if (found < 0) {
        beginInsertRows({}, i, i);
        rows_.insert(rows_.begin() + i, std::move(next[At(i)]));
        endInsertRows();
        continue;
      }
      if (found != i) {
        beginMoveRows({}, found, found, {}, i);
        Row moved = std::move(rows_[At(found)]);
        rows_.erase(rows_.begin() + found);
        rows_.insert(rows_.begin() + i, std::move(moved));
        endMoveRows();
      }
      if (!(rows_[At(i)] == next[At(i)])) {
        rows_[At(i)] = std::move(next[At(i)]);
        Q_EMIT dataChanged(index(i, 0), index(i, columnCount() - 1));
      }
    }
  }

  // Every cell and header is read again (the language changed).
  void RefreshTexts() {
    if (!rows_.empty()) Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
    Q_EMIT headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
  }

  const std::vector<Row>& Rows() const { return rows_; }
  // The row at a position; null outside the rows.
  const Row* RowAt(int row) const { return row >= 0 && row < rowCount() ? &rows_[At(row)] : nullptr; }
  // The position of the row with the key; -1 when there is none.
  int Find(const std::string& key) const {
    for (int i = 0; i < rowCount(); ++i)
      if (rows_[At(i)].Key() == key) return i;
    return -1;
  }

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  int columnCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(headerKeys_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    const Row* row = index.isValid() ? RowAt(index.row()) : nullptr;
    return row && index.column() < columnCount() ? row->Data(index.column(), role) : QVariant();
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columnCount()) return {};
    return QString::fromStdString(UIText::GetByKey(headerKeys_[At(section)]));
  }

 private:
  static std::size_t At(int position) { return static_cast<std::size_t>(position); }

  std::vector<std::string> headerKeys_;
  std::vector<Row> rows_;
};

}  // namespace tavrin
