#pragma once
// ChangeListOperationsModel: the rows of a submitted change list's operations list, one
// FileOpEntry per operation (the operation shown, "rename" for an edit with a move destination,
// and the repository file), or a single expand row that stands for a long list not yet shown
// whole. Column 0 is the operation, column 1 the file (its tool tip the whole path). The header
// words follow the language.
//
// Thread contract: user-interface thread.
#include <QAbstractTableModel>

#include <memory>
#include <string>
#include <vector>

#include "TavrinSCM/repository/ChangeList.h"

namespace tavrin {

class LocalizationSubscription;
class WorkspaceFile;

class ChangeListOperationsModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  struct FileOpEntry {
    std::shared_ptr<const ChangeList::Operation> Operation;  // none on the expand row
    std::shared_ptr<WorkspaceFile> Node;                     // none when the workspace does not track the file
    std::string WorkspaceFileName;                           // workspace-relative path, for comparisons
    std::string ExpandButtonText;
    std::string Op;
    std::string File;
    bool IsExpandRow = false;
    bool ShowOperation() const { return !IsExpandRow; }
  };
  enum Column { OpColumn = 0, FileColumn = 1, ColumnCount = 2 };
  enum Role { IsExpandRowRole = Qt::UserRole + 1 };

  explicit ChangeListOperationsModel(QObject* parent = nullptr);
  ~ChangeListOperationsModel() override;

  void SetEntries(std::vector<FileOpEntry> entries);
  const std::vector<FileOpEntry>& Entries() const { return entries_; }
  const FileOpEntry* EntryAt(const QModelIndex& index) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 private:
  std::vector<FileOpEntry> entries_;
  std::unique_ptr<LocalizationSubscription> subscription_;
};

}  // namespace tavrin
