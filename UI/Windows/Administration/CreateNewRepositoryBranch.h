#pragma once
// CreateNewRepositoryBranch: creates a branch of a repository that starts at a change list of a
// parent branch, both given by the change list the dialog is opened on. Ok does nothing while the
// change-list number is not a positive whole number; otherwise the dialog closes and the
// controller's request is followed in a progress dialog over the dialog's owner (a plain window
// when it has none). The server applies the name rules. Cancel closes without sending anything.
//
// Thread contract: user-interface thread. The dialog serves one use.
#include <QDialog>

#include <memory>

namespace Ui {
class CreateNewRepositoryBranch;
}

namespace tavrin {

struct ChangeList;

class CreateNewRepositoryBranch : public QDialog {
  Q_OBJECT

 public:
  explicit CreateNewRepositoryBranch(QWidget* parent = nullptr);
  ~CreateNewRepositoryBranch() override;

  // The repository, the parent branch and the change list to start from.
  void Init(const ChangeList& changeList);

 private:
  void OnClickOk();

  std::unique_ptr<Ui::CreateNewRepositoryBranch> ui_;
};

}  // namespace tavrin
