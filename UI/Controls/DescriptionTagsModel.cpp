/*
 * Turns a description's text into a flat two-column table and keeps attached views in step as the
 * text changes. SetText evaluates the new text, compares it with tags_ row by row and announces
 * only the differences, so a view can keep its selection and scroll position. The read methods
 * answer straight from tags_.
 */
#include "UI/Controls/DescriptionTagsModel.h"

#include "Common/files/UtilsPaths.h"
#include "UI/UITextBinder.h"

namespace tavrin {

DescriptionTagsModel::DescriptionTagsModel(QObject* parent) : QAbstractTableModel(parent) {}

std::vector<DescriptionTagsModel::Tag> DescriptionTagsModel::EvaluateTags(std::string_view text) {
  std::vector<Tag> tags;
  // A text without a result gives an empty list, which makes SetText remove every row.
  if (const auto found = Utils::EvaluateTags(text))
    for (const auto& [name, value] : *found) tags.push_back({name, value});
  return tags;
}

void DescriptionTagsModel::SetText(std::string_view text) {
  std::vector<Tag> next = EvaluateTags(text);
  // The rows both lists share keep their place; what differs is changed, then the surplus of the
  // longer list is inserted or removed at the end.
  const int shared = static_cast<int>(std::min(tags_.size(), next.size()));
  // One range covers all changed rows, so unchanged rows between the first and last are announced
  // too. From a, b, c to a, x, c, d, row 1 is changed and row 3 inserted.
  int firstChanged = -1, lastChanged = -1;
  for (int row = 0; row < shared; ++row) {
    if (tags_[row] == next[row]) continue;
    tags_[row] = next[row];
    if (firstChanged < 0) firstChanged = row;
    lastChanged = row;
  }
  // Sent while the row count is still the old one; both indexes lie within the shared rows.
  if (firstChanged >= 0) Q_EMIT dataChanged(index(firstChanged, 0), index(lastChanged, ColumnCount - 1));
  if (next.size() > tags_.size()) {
    // The last row is inclusive: 2 shared rows and 5 new tags insert rows 2 to 4. The list may
    // change only between the begin and end calls.
    beginInsertRows({}, shared, static_cast<int>(next.size()) - 1);
    tags_.insert(tags_.end(), next.begin() + shared, next.end());
    endInsertRows();
  } else if (next.size() < tags_.size()) {
    beginRemoveRows({}, shared, static_cast<int>(tags_.size()) - 1);
    tags_.resize(next.size());
    endRemoveRows();
  }
}

int DescriptionTagsModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is a cell, and cells have no children in a table.
  return parent.isValid() ? 0 : static_cast<int>(tags_.size());
}

int DescriptionTagsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant DescriptionTagsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const Tag& tag = tags_[index.row()];
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
    const std::string& text = index.column() == NameColumn ? tag.Name : tag.Value;
    // A bare tag's empty value gets no tool tip at all.
    if (role == Qt::ToolTipRole && text.empty()) return {};
    return QString::fromStdString(text);
  }
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
  return {};
}

QVariant DescriptionTagsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  if (section == NameColumn) return UIString("ChangeListDescription_Header_Name");
  if (section == ValueColumn) return UIString("ChangeListDescription_Header_Value");
  return {};
}

}  // namespace tavrin
