#include "UI/Controls/WorkspaceRowModel.h"

#include <unordered_set>

namespace tavrin {

int WorkspaceRowModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant WorkspaceRowModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole) return {};
  const WorkspaceRowContent* content = Content(index.row());
  return content ? QVariant(content->Text()) : QVariant();
}

WorkspaceRowModel::Item* WorkspaceRowModel::RowAt(int row) const {
  return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[static_cast<std::size_t>(row)] : nullptr;
}

int WorkspaceRowModel::IndexOf(const Item* item) const {
  auto it = index_.find(item);
  return it == index_.end() ? -1 : it->second;
}

const WorkspaceRowContent* WorkspaceRowModel::Content(int row) const {
  Item* item = RowAt(row);
  return item ? &item->Content() : nullptr;
}

void WorkspaceRowModel::RowContentChanged(const Item* item) {
  const int row = IndexOf(item);
  if (row < 0) return;
  const QModelIndex at = index(row);
  Q_EMIT dataChanged(at, at);
}

void WorkspaceRowModel::Reindex() {
  index_.clear();
  index_.reserve(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) index_[rows_[i]] = static_cast<int>(i);
}

void WorkspaceRowModel::SetRows(std::vector<Item*> rows) {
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

}  // namespace tavrin
