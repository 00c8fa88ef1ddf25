#pragma once
// GroupAccessViewUC: hosts the group access tree (GroupAccessView, named "lvGroupAccess") under
// its column headers "Id" and "Access"; its container tells the tree which group to show.
//
// Thread contract: user-interface thread.
#include <QWidget>

#include <memory>

namespace Ui {
class GroupAccessViewUC;
}

namespace tavrin {

class GroupAccessView;
class TavrinDC;

class GroupAccessViewUC : public QWidget {
  Q_OBJECT

 public:
  // The controller the tree reads and follows (TavrinDC::Instance() when null).
  explicit GroupAccessViewUC(TavrinDC* controller = nullptr, QWidget* parent = nullptr);
  ~GroupAccessViewUC() override;

  GroupAccessView* AccessView() const { return lvGroupAccess_; }

 private:
  std::unique_ptr<Ui::GroupAccessViewUC> ui_;
  GroupAccessView* lvGroupAccess_;
};

}  // namespace tavrin
