#pragma once
// RowObjectsModel: the visible rows of a view in display order, each a row object the view owns,
// as a list model. The view hands it each new sequence of row objects; the model tells the list
// which rows left and which arrived (in runs of removals, then of insertions), so the list keeps the
// selection and the scroll position of the rows that stay. Only when the rows that stay change
// their order is the list shown anew as a whole.
//
// A derived model gives the cells (data); RowChanged has the list draw one row again.
//
// Thread contract: user-interface thread.
#include <QAbstractListModel>

#include <cstddef>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavrin {

template <class Item>
class RowObjectsModel : public QAbstractListModel {
 public:
  explicit RowObjectsModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }

  const std::vector<Item*>& Rows() const { return rows_; }
  Item* RowAt(int row) const {
    return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[static_cast<std::size_t>(row)] : nullptr;
  }
  // The row's index, -1 when it is not shown.
  int IndexOf(const Item* item) const {
    auto it = index_.find(item);
    return it == index_.end() ? -1 : it->second;
  }
  // The row's content changed: the list draws it again.
  void RowChanged(const Item* item) {
    const int row = IndexOf(item);
    if (row < 0) return;
    const QModelIndex at = index(row);
    Q_EMIT dataChanged(at, at);
  }

  // Makes `rows` the rows shown.
  void SetRows(std::vector<Item*> rows) {
    const std::unordered_set<const Item*> wanted(rows.begin(), rows.end());
    // Removals, from the end so that the indexes before each run stay valid.
    for (int end = static_cast<int>(rows_.size()); end > 0;) {
      if (wanted.contains(rows_[static_cast<std::size_t>(end - 1)])) {
        --end;
        continue;
      }
      int begin = end - 1;
      while (begin > 0 && !wanted.contains(rows_[static_cast<std::size_t>(begin - 1)])) --begin;
      beginRemoveRows(QModelIndex(), begin, end - 1);
      rows_.erase(rows_.begin() + begin, rows_.begin() + end);
      Reindex();
      endRemoveRows();
      end = begin;
    }
    // The rows kept must be in the new order; anything else is shown anew as a whole.
    std::size_t kept = 0;
    for (Item* row : rows)
      if (kept < rows_.size() && rows_[kept] == row) ++kept;
    if (kept != rows_.size()) {
      beginResetModel();
      rows_ = std::move(rows);
      Reindex();
      endResetModel();
      return;
    }
    // Insertions, in runs, front to back.
    const std::unordered_set<const Item*> present(rows_.begin(), rows_.end());
    for (std::size_t at = 0; at < rows.size();) {
      if (present.contains(rows[at])) {
        ++at;
        continue;
      }
      std::size_t end = at + 1;
      while (end < rows.size() && !present.contains(rows[end])) ++end;
      beginInsertRows(QModelIndex(), static_cast<int>(at), static_cast<int>(end - 1));
      rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), rows.begin() + static_cast<std::ptrdiff_t>(at),
                   rows.begin() + static_cast<std::ptrdiff_t>(end));
      Reindex();
      endInsertRows();
      at = end;
    }
  }

 private:
  void Reindex() {
    index_.clear();
    index_.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) index_[rows_[i]] = static_cast<int>(i);
  }

  std::vector<Item*> rows_;
  std::unordered_map<const Item*, int> index_;
};

}  // namespace tavrin
