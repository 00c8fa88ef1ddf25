#pragma once
// AddFileOpsToCL: chooses the workspace change list that receives pending file operations: an
// existing one, or a new one ("Create new change list") with the description typed here. The
// opener prepares the request with the selected files; Ok sets its target change list (none for a
// new one) and its description, in mark-for-edit mode also whether to lock as well, and queues it.
// Every mode but the move of file operations between change lists then shows the request's
// progress over the window's owner; that one closes at once.
//
// The list is read once, when the window is set up: the workspace's change lists in their stored
// order, those without a description left out, each shown by its description on one line (cut
// after 100 characters). The default change list's description is shown read-only; a new change
// list's description starts empty. A change of language re-localizes the list and refills the
// description from the selection.
//
// Thread contract: user-interface thread.
#include <QDialog>

#include <memory>
#include <optional>
#include <vector>

#include "TavrinSCM/repository/WorkspaceRecords.h"

namespace Ui {
class AddFileOpsToCL;
}

namespace tavrin {

class LocalizationSubscription;
class Request;
class WorkspaceReader;

class AddFileOpsToCL : public QDialog {
  Q_OBJECT

 public:
  // What the dialog completes, and the request type that mode takes.
  enum Mode : int {
    kMarkForAdd = 0,     // RequestMarkForAdd
    kMarkForDelete = 1,  // RequestMarkForDelete
    kMarkForEdit = 2,    // RequestMarkForEdit (with the lock option)
    kMove = 3,           // RequestMove
    kRename = 4,         // RequestRename
    kMoveFileOps = 5,    // RequestMoveFileOpsToWorkspaceCL (no progress dialog)
  };

  explicit AddFileOpsToCL(QWidget* parent = nullptr);
  ~AddFileOpsToCL() override;

  // Sets the dialog up for the request with the workspace's change lists as they are now. False,
  // and nothing set up, when the request is not of the mode's type.
  bool Init(int mode, std::shared_ptr<WorkspaceReader> workspace, std::shared_ptr<Request> request, bool offerLock);
  // The same with the change lists given (in the workspace's stored order).
  bool Init(int mode, std::shared_ptr<WorkspaceReader> workspace, std::shared_ptr<Request> request, bool offerLock,
            std::vector<WorkspaceCL> changeLists);

  // The change list of a list position (none: a new change list); position 0 is the new one.
  const std::vector<std::optional<WorkspaceCL>>& Positions() const { return positions_; }
  // True once Ok has queued the request.
  bool Queued() const { return queued_; }
  // The mode and the request Init was given.
  int Mode() const { return mode_; }
  const std::shared_ptr<Request>& PreparedRequest() const { return request_; }

 private:
  void UpdateChangeListItems();
  void UpdateDescriptionForSelection();
  void OnSelectionChanged();
  void OnClickOk();
  void OnClosed();

  std::unique_ptr<Ui::AddFileOpsToCL> ui_;
  int mode_ = kMarkForAdd;
  std::shared_ptr<WorkspaceReader> workspace_;
  std::shared_ptr<Request> request_;
  std::vector<std::optional<WorkspaceCL>> positions_;
  bool refilling_ = false;
  bool queued_ = false;
  std::unique_ptr<LocalizationSubscription> language_;
};

}  // namespace tavrin
