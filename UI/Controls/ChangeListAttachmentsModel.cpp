/*
 * Holds the attachment rows in a vector and serves their texts by role; lookups go through
 * EntryAt, which turns a foreign or outdated index into null.
 */
#include "UI/Controls/ChangeListAttachmentsModel.h"

namespace tavrin {

ChangeListAttachmentsModel::ChangeListAttachmentsModel(QObject* parent) : QAbstractListModel(parent) {}

// The reset invalidates indexes, and pointers from EntryAt must not be kept across it.
void ChangeListAttachmentsModel::SetEntries(std::vector<AttachmentEntry> entries) {
  beginResetModel();
  entries_ = std::move(entries);
  endResetModel();
}

const ChangeListAttachmentsModel::AttachmentEntry* ChangeListAttachmentsModel::EntryAt(const QModelIndex& index) const {
  if (!index.isValid() || index.model() != this || index.row() < 0 || index.row() >= rowCount()) return nullptr;
  return &entries_[static_cast<std::size_t>(index.row())];
}

int ChangeListAttachmentsModel::rowCount(const QModelIndex& parent) const {
  // A flat list: rows have no children, so a valid parent gives 0.
  return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant ChangeListAttachmentsModel::data(const QModelIndex& index, int role) const {
  const AttachmentEntry* entry = EntryAt(index);
  // An unusable index yields an empty QVariant.
  if (!entry) return {};
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
      return QString::fromStdString(entry->FileName);
    case DetailsRole:
      return QString::fromStdString(entry->Details);
    case KeyRole:
      return QString::fromStdString(entry->Key);
    default:
      return {};
  }
}

}  // namespace tavrin
