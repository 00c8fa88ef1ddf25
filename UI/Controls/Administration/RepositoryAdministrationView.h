#pragma once
// RepositoryAdministrationView: the server's repositories, each followed by its branches (indented),
// in the server's order, as the controller last read them. A right press on a row offers to remove
// that repository with all its branches, or that branch ("main" is never removed: its item is
// disabled); the removal is confirmed, handed to the controller and followed in the progress
// dialog. The view rebuilds itself whenever the controller has read the repositories again, with
// the same row kept selected when it is still there.
//
// Thread contract: user-interface thread. The controller's event arrives on its worker and is
// posted here (a burst as one rebuild); nothing reaches a view that is gone.
#include <QListView>
#include <QMenu>
#include <QPointer>

#include <memory>
#include <optional>
#include <string>

#include "UI/KeyedRowsModel.h"

namespace tavrin {

class CoalescedUIAction;
class LocalizationSubscription;
class TavrinDC;

class RepositoryAdministrationView : public QListView {
  Q_OBJECT

 public:
  // A repository row, or a branch row (which belongs to the nearest repository row above it).
  struct RepositoryAdministrationViewItem {
    bool IsBranch = false;
    std::string Repository;
    std::string Branch;  // branch rows only

    const std::string& Name() const { return IsBranch ? Branch : Repository; }
    // "repository:<name>" or "branch:<repository>:<branch>".
    std::string Key() const;
    QVariant Data(int column, int role) const;
    bool operator==(const RepositoryAdministrationViewItem&) const = default;
  };
  using Model = KeyedRowsModel<RepositoryAdministrationViewItem>;

  explicit RepositoryAdministrationView(QWidget* parent = nullptr);
  ~RepositoryAdministrationView() override;

  // Rebuilds the rows from the controller's repositories (on this thread).
  void UpdateUI();
  void RefreshUI() { UpdateUI(); }
  // The key of the selected row; none when nothing is selected.
  std::optional<std::string> GetSelectedItemKey() const;
  const Model& Rows() const { return *model_; }
  // The menu the last right press opened; null when it opened none.
  QMenu* ContextMenu() const { return contextMenu_; }

  void OnClickRemoveRepository();
  void OnClickRemoveBranch();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void Subscribe();
  void Unsubscribe();
  const RepositoryAdministrationViewItem* Selected() const;
  void SelectRow(int row);
  // The menu for the selected row (null when no row is selected).
  void UpdateContextMenuForSelection();

  Model* model_;
  std::unique_ptr<CoalescedUIAction> rebuild_;
  std::unique_ptr<LocalizationSubscription> culture_;
  TavrinDC* subscribedTo_ = nullptr;
  int subscription_ = 0;
  QPointer<QMenu> contextMenu_;
};

}  // namespace tavrin
