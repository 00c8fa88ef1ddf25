#pragma once
// StashRevisionsWnd: the revisions of one stash (a stash of the stash list, or the stash that
// keeps a workspace change list's local revisions): every revision newest first with its number,
// date and description on one line; the selected revision's description and tags; its file
// operations by path with their difference from the revision before ("added", "modified", or
// nothing); compare actions on those files; and retrieving the selected revision, after which the
// window closes whatever the retrieval's outcome.
//
// The window changes nothing itself: compares and retrievals go through DeskClientUtils. The
// workspace files of the operations are looked up, never created (a file the workspace does not
// know counts as having no state). Stash times are the local wall-clock time as stored.
//
// Thread contract: user-interface thread.
#include <QDialog>
#include <QString>

#include <memory>
#include <vector>

#include "TavrinSCM/repository/Stash.h"
#include "UI/PropertyBinding.h"

class QMenu;

namespace Ui {
class StashRevisionsWnd;
}

namespace tavrin {

struct CompareSource;
class WorkspaceReader;
class WorkspaceFile;

class StashRevisionsWnd : public QDialog {
  Q_OBJECT

 public:
  // A row of the revision list.
  struct CLRevisionItem {
    std::shared_ptr<const StashChangeList> Revision;  // null for an empty entry
    std::shared_ptr<const StashChangeList> PreviousRevision;
    QString UI_Revision, UI_Date, UI_Description;
  };
  // A row of the selected revision's operations.
  struct CLRevisionOpItem {
    std::shared_ptr<const StashChangeList> Revision;
    std::shared_ptr<const StashChangeList> PreviousRevision;
    std::shared_ptr<const StashChangeList::Operation> Operation;
    std::shared_ptr<WorkspaceFile> File;  // null when the workspace does not know the file
    QString UI_Revision, UI_Op, UI_Difference, UI_File;
  };
  static const PropertyDescriptor<CLRevisionItem>& RevisionProperty();
  static const PropertyDescriptor<CLRevisionItem>& DateProperty();
  static const PropertyDescriptor<CLRevisionItem>& DescriptionProperty();
  static const PropertyDescriptor<CLRevisionOpItem>& OpRevisionProperty();
  static const PropertyDescriptor<CLRevisionOpItem>& OpProperty();
  static const PropertyDescriptor<CLRevisionOpItem>& DifferenceProperty();
  static const PropertyDescriptor<CLRevisionOpItem>& FileProperty();

  explicit StashRevisionsWnd(QWidget* parent = nullptr);
  ~StashRevisionsWnd() override;

  // Lists the stash's revisions (none without a stash) and selects the newest.
  void Initialize(std::shared_ptr<const StashChangeList> stash, std::shared_ptr<WorkspaceReader> workspace);
  // Shows the selected revision's description and operations.
  void RefreshSelection();

  const std::vector<CLRevisionItem>& Revisions() const { return revisions_->Items(); }
  const std::vector<CLRevisionOpItem>& Operations() const { return operations_->Items(); }
  int SelectedRevisionIndex() const;
  void SelectRevision(int index);
  void SelectOperation(int index);
  // The menus as they were last built (null when none is attached).
  QMenu* RevisionMenu() const { return revisionMenu_; }
  QMenu* OperationsMenu() const { return operationsMenu_; }
  // Builds the revision list's menu for the selected row.
  void UpdateRevisionContextMenu();
  void UpdateOperationsContextMenu();
  void OnMenuRetrieveRevision();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  const CLRevisionOpItem* SelectedOperation() const;
  bool CanCompareOperation(const CLRevisionOpItem& row) const;
  bool CanCompareAgainstPreviousStashRevision(const CLRevisionOpItem& row) const;
  bool CanCompareAgainstCurrentWorkspaceRevision(const CLRevisionOpItem& row) const;
  bool CanCompareAgainstWorkspaceFile(const CLRevisionOpItem& row) const;
  CompareSource CreateStashFile(const std::shared_ptr<const StashChangeList>& revision,
                                const CLRevisionOpItem& row) const;
  void RunComparison(const CompareSource& left, const CompareSource& right);
  QWidget* OwnerWindow() const;

  std::unique_ptr<Ui::StashRevisionsWnd> ui_;
  std::unique_ptr<BoundItemModel<CLRevisionItem>> revisions_;
  std::unique_ptr<BoundItemModel<CLRevisionOpItem>> operations_;
  std::shared_ptr<WorkspaceReader> workspace_;
  std::shared_ptr<const StashChangeList> stash_;
  QMenu* revisionMenu_ = nullptr;
  QMenu* operationsMenu_ = nullptr;
};

}  // namespace tavrin
