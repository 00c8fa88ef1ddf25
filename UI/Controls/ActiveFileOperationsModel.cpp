/*
 * Brings the table's rows in line with a fresh list while telling attached views what changed.
 * SetEntries indexes the new list by id, drops the rows that are gone, checks the order of the
 * rest and then walks the new list to update and insert; each pass relies on the one before it.
 * Changes to the row count sit between Qt's begin and end calls, without which views would hold
 * wrong indexes. The read functions map a column number to a field or a header text.
 */
#include "UI/Controls/ActiveFileOperationsModel.h"

#include <unordered_map>
#include <unordered_set>

#include "UI/Localization/UIText.h"

namespace tavrin {

namespace {

const std::string& Cell(const FileOpEntry& entry, int column) {
  switch (column) {
    case ActiveFileOperationsModel::kUser:
      return entry.User;
    case ActiveFileOperationsModel::kWorkspace:
      return entry.Workspace;
    case ActiveFileOperationsModel::kRepository:
      return entry.Repository;
    case ActiveFileOperationsModel::kBranch:
      return entry.Branch;
    case ActiveFileOperationsModel::kOp:
      return entry.Op;
    default:
      return entry.File;
  }
}

// Indexed by column number, so the order has to match the Column enum.
constexpr UITextId kHeaders[] = {
    UITextId::ActiveFileOperationsUC_Header_User,       UITextId::ActiveFileOperationsUC_Header_Workspace,
    UITextId::ActiveFileOperationsUC_Header_Repository, UITextId::ActiveFileOperationsUC_Header_Branch,
    UITextId::ActiveFileOperationsUC_Header_Op,         UITextId::ActiveFileOperationsUC_Header_File};

}  // namespace

ActiveFileOperationsModel::ActiveFileOperationsModel(QObject* parent)
    : QAbstractTableModel(parent),
      language_([this] { Q_EMIT headerDataChanged(Qt::Horizontal, 0, kColumnCount - 1); }) {
  language_.Subscribe();
}

void ActiveFileOperationsModel::SetEntries(std::vector<FileOpEntry> entries) {
  std::unordered_map<std::uint64_t, std::size_t> wanted;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!wanted.emplace(entries[i].SID, i).second) {
      // An id twice: the rows cannot be told apart by their key.
      beginResetModel();
      entries_ = std::move(entries);
      endResetModel();
      return;
    }
  }
  // The rows that go, from the last one up, a run at a time.
  for (int row = static_cast<int>(entries_.size()) - 1; row >= 0;) {
    if (wanted.count(entries_[static_cast<std::size_t>(row)].SID)) {
      --row;
      continue;
    }
    // Neighbouring rows go in one call, and working upwards leaves the lower row numbers valid.
    // With ids 1, 2, 3, 4 and a new list of 1, 4, the run found at row 2 grows down to row 1, rows
    // 1 to 2 are removed and the search goes on at row 0.
    int first = row;
    while (first > 0 && !wanted.count(entries_[static_cast<std::size_t>(first - 1)].SID)) --first;
    beginRemoveRows({}, first, row);
    entries_.erase(entries_.begin() + first, entries_.begin() + row + 1);
    endRemoveRows();
    row = first - 1;
  }
  // The rows kept must come in the new order; otherwise every row is replaced.
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    // Comparing neighbours is enough, as ascending pairs make an ascending whole. Rows 1, 2
    // against a new list 2, 1 give positions 1 and 0, hence a reset. The lookups add nothing to
    // the map, because rows with unknown ids are already gone.
    if (wanted[entries_[i - 1].SID] > wanted[entries_[i].SID]) {
      beginResetModel();
      entries_ = std::move(entries);
      endResetModel();
      return;
    }
  }
  std::unordered_set<std::uint64_t> kept;
  for (const FileOpEntry& entry : entries_) kept.insert(entry.SID);
  for (std::size_t position = 0; position < entries.size();) {
    if (kept.count(entries[position].SID)) {
      // One position serves both lists, because missing rows are inserted on the way. Rows 1, 4
      // with a new list 1, 7, 4: id 7 goes in at position 1, which moves id 4 to position 2, where
      // the new list has it.
      FileOpEntry& row = entries_[position];
      if (!(row == entries[position])) {
        row = entries[position];
        const int at = static_cast<int>(position);
        Q_EMIT dataChanged(index(at, 0), index(at, kColumnCount - 1));
      }
      ++position;
      continue;
    }
    std::size_t end = position;
    while (end < entries.size() && !kept.count(entries[end].SID)) ++end;
    // Qt takes the last row inclusively, while end is one past the run.
    beginInsertRows({}, static_cast<int>(position), static_cast<int>(end) - 1);
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(position),
                    entries.begin() + static_cast<std::ptrdiff_t>(position),
                    entries.begin() + static_cast<std::ptrdiff_t>(end));
    endInsertRows();
    position = end;
  }
}

int ActiveFileOperationsModel::rowCount(const QModelIndex& parent) const {
  // In a table no row has children, so a valid parent has to report none.
  return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

int ActiveFileOperationsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount;
}

QVariant ActiveFileOperationsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= kColumnCount) return {};
  const FileOpEntry& entry = entries_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
      return QString::fromStdString(Cell(entry, index.column()));
    case Qt::TextAlignmentRole:
      return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    default:
      return {};
  }
}

QVariant ActiveFileOperationsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kColumnCount) return {};
  // Looked up at each call, so after a language change the signal from the constructor is enough
  // to bring new texts.
  return QString::fromStdString(UIText::Get(kHeaders[section]));
}

}  // namespace tavrin
