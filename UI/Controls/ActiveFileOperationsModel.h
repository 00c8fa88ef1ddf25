#pragma once
// ActiveFileOperationsModel: the rows of the active file operations tab, one pending operation of
// the server each (user, workspace, repository, branch, operation, file), keyed by the operation's
// server id. A new list is applied as removals, insertions and changed cells of the rows whose id
// is kept, so a view's selection follows its rows; a list that reorders kept rows (or holds an id
// twice) replaces every row. The column headers follow the language.
//
// Thread contract: user-interface thread.
#include <QAbstractTableModel>

#include <cstdint>
#include <string>
#include <vector>

#include "UI/Localization/LocalizationSubscription.h"

namespace tavrin {

// One row, copied from a FileOperation of the workspace's list of active operations.
struct FileOpEntry {
  std::string User;
  std::string Workspace;
  std::string Repository;
  std::string Branch;
  std::string Op;
  std::string File;
  std::uint64_t SID = 0;  // the operation's id on the server

  friend bool operator==(const FileOpEntry&, const FileOpEntry&) = default;
};

class ActiveFileOperationsModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { kUser, kWorkspace, kRepository, kBranch, kOp, kFile, kColumnCount };

  explicit ActiveFileOperationsModel(QObject* parent = nullptr);

  void SetEntries(std::vector<FileOpEntry> entries);
  const std::vector<FileOpEntry>& Entries() const { return entries_; }
  const FileOpEntry& At(int row) const { return entries_.at(static_cast<std::size_t>(row)); }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  // The text, its whole value as tool tip, and the file vertically centred.
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<FileOpEntry> entries_;
  LocalizationSubscription language_;
};

}  // namespace tavrin
