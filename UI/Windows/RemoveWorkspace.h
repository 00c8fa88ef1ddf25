#pragma once
// RemoveWorkspace: asks whether to remove a workspace from this machine, and whether to delete its
// local files too. Confirm hands the name and the choice to the controller
// (TavrinDC::RemoveWorkspaceByName), which drops the workspace at once and lets its own worker
// delete its metadata (and, when asked, its folder) afterwards; the dialog does not wait for that.
// Cancel, Escape and the close box remove nothing.
//
// Thread contract: user-interface thread.
#include <QDialog>

#include <memory>
#include <string>

namespace Ui {
class RemoveWorkspace;
}

namespace tavrin {

class TavrinDC;

class RemoveWorkspace : public QDialog {
  Q_OBJECT

 public:
  // The controller that removes the workspace (TavrinDC::Instance() when null).
  explicit RemoveWorkspace(TavrinDC* controller = nullptr, QWidget* parent = nullptr);
  ~RemoveWorkspace() override;

  // The workspace to remove, set before the window is shown (the window does not show it).
  std::string WorkspaceName;

 private:
  void OnClickConfirm();

  std::unique_ptr<Ui::RemoveWorkspace> ui_;
  TavrinDC* controller_;
};

}  // namespace tavrin
