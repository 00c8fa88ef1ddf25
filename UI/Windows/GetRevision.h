#pragma once
// GetRevision: syncs a selection of folders and files to a change list: the newest one the
// workspace knows (Latest) or one the user names ("CL-42", "42"). The opener makes the sync
// request with the selection; the window lists it, shows the chosen change list's description,
// and on Ok writes the change list and the four options into the request, queues it, closes and
// shows its progress over the window that owned it. Ok does nothing while no known change list is
// chosen. A forced sync overwrites local modifications: its "do not sync modified files" option is
// hidden and off.
//
// Thread contract: user-interface thread.
#include <QDialog>

#include <cstdint>
#include <memory>
#include <optional>

#include "TavrinSCM/repository/ChangeList.h"
#include "Workspace/transfer/TransferRequests.h"

namespace Ui {
class GetRevision;
}

namespace tavrin {

class WorkspaceReader;

class GetRevision : public QDialog {
  Q_OBJECT

 public:
  explicit GetRevision(QWidget* parent = nullptr);
  ~GetRevision() override;

  // Prepares the window for the request: its selection listed, the options at their starting
  // values, the newest known change list chosen.
  void Init(std::shared_ptr<WorkspaceReader> workspace, std::shared_ptr<RequestSyncToRevision> request);
  // The number a text names: "CL-" (either letter case) dropped, then an unsigned decimal number
  // with blanks around it and a leading sign; none when it is no such number.
  static std::optional<std::uint64_t> ParseChangeListNumber(const QString& text);
  // The chosen change list (none while the text names no known one) and its number (0 then).
  const std::shared_ptr<ChangeList>& SelectedChangeList() const { return selected_; }
  std::uint64_t SelectedChangeListNumber() const { return selectedNumber_; }

 private:
  void PopulateSelectionLists();
  void UpdateSelectedChangeList();
  void UpdateForceControls();
  void SetNewestKnownChangeList();
  void OnLatestRadioButtonChecked(bool checked);
  void OnChangeListNumberRadioButtonChecked(bool checked);
  void OnClickOk();
  void RefreshCodedTexts();

  std::unique_ptr<Ui::GetRevision> ui_;
  std::shared_ptr<WorkspaceReader> workspace_;
  std::shared_ptr<RequestSyncToRevision> request_;
  std::shared_ptr<ChangeList> selected_;
  std::uint64_t selectedNumber_ = 0;
  bool queued_ = false;
};

}  // namespace tavrin
