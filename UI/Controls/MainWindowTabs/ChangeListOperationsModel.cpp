/*
 * Serves a flat two-column table to a Qt view from one vector of entries, which SetEntries
 * replaces whole inside a model reset. Cell requests go through EntryAt, which turns an index into
 * an entry or null, and data then chooses the answer by role. Header words are looked up when the
 * view asks for them, so a language change needs no stored text updated: the subscription only
 * signals that the header should be read again.
 */
#include "UI/Controls/MainWindowTabs/ChangeListOperationsModel.h"

#include <QFont>
#include <QSize>

#include "UI/Localization/LocalizationSubscription.h"
#include "UI/UITextBinder.h"

namespace tavrin {

ChangeListOperationsModel::ChangeListOperationsModel(QObject* parent) : QAbstractTableModel(parent) {
  subscription_ = std::make_unique<LocalizationSubscription>(
      [this] { Q_EMIT headerDataChanged(Qt::Horizontal, 0, ColumnCount - 1); });
  subscription_->Subscribe();
}

ChangeListOperationsModel::~ChangeListOperationsModel() = default;

void ChangeListOperationsModel::SetEntries(std::vector<FileOpEntry> entries) {
  // A change list shown anew: every row is new.
  beginResetModel();
  entries_ = std::move(entries);
  endResetModel();
}

// Gives null for an invalid index, an index of another model or a row out of range. The pointer
// leads into entries_, so it lasts only until the next SetEntries.
const ChangeListOperationsModel::FileOpEntry* ChangeListOperationsModel::EntryAt(const QModelIndex& index) const {
  if (!index.isValid() || index.model() != this || index.row() < 0 || index.row() >= rowCount()) return nullptr;
  return &entries_[static_cast<std::size_t>(index.row())];
}

int ChangeListOperationsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

int ChangeListOperationsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

QVariant ChangeListOperationsModel::data(const QModelIndex& index, int role) const {
  const FileOpEntry* entry = EntryAt(index);
  if (!entry) return {};
  // This role and the size hint are answered before the expand row drops out below, since they
  // apply to that row too.
  if (role == IsExpandRowRole) return entry->IsExpandRow;
  if (role == Qt::SizeHintRole) return QSize(-1, 28);  // rows are at least 28 high
  if (entry->IsExpandRow) return {};                   // the expand row shows its button only
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromStdString(index.column() == OpColumn ? entry->Op : entry->File);
    case Qt::ToolTipRole:
      return index.column() == FileColumn ? QVariant(QString::fromStdString(entry->File)) : QVariant();
    case Qt::TextAlignmentRole:
      return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    default:
      return {};
  }
}

QVariant ChangeListOperationsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (role == Qt::FontRole) {
    QFont bold;
    bold.setBold(true);
    return bold;
  }
  if (role != Qt::DisplayRole) return {};
  if (section == OpColumn) return UIString("ChangeListInfoUC_Header_Op");
  if (section == FileColumn) return UIString("ChangeListInfoUC_Header_File");
  return {};
}

}  // namespace tavrin
