#pragma once
// CreateWorkspace: the user names a new workspace, its folder, the repository map it follows and
// the file servers it prefers; Create hands them to the controller (TavrinDC::CreateWorkspace),
// which makes, registers and first refreshes the workspace under its progress dialog over the
// window's owner. The dialog closes before that starts.
//
// Initialize proposes "<machine>-workspace" in "<documents>/TavrinSCM/Workspaces/<name>", lists
// the server's repository maps (choosing one renames the workspace "<machine>-<map>" and puts it
// beside the proposed folder under the map's name, each only while the user has not typed that
// field or picked the folder) and the file servers of the controller's
// file-server database: "FS-DEFAULT" is the primary, offered at the host by which the client
// reached the server with the file server's own port first; the others, after "None", may be
// chosen as the secondary. A map name typed in that is not one of the server's marks the map as
// custom.
//
// Create refuses, with the window left open and its input unchanged, a name that already has a
// workspace description on this machine (or cannot be a file name), then a map that is not valid
// (no name or no entries). Nothing else is checked here: the folder is taken as typed.
//
// Thread contract: user-interface thread.
#include <QDialog>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

#include "TavrinSCM/admin/ServerQueries.h"

class QFileDialog;

namespace Ui {
class CreateWorkspace;
}

namespace tavrin {

class CoalescedUIAction;
class LocalizationSubscription;
class TavrinDC;

class CreateWorkspace : public QDialog {
  Q_OBJECT

 public:
  // The controller that creates the workspace (TavrinDC::Instance() when null).
  explicit CreateWorkspace(TavrinDC* controller = nullptr, QWidget* parent = nullptr);
  ~CreateWorkspace() override;

  // Fills the dialog from the controller as it is now; a non-empty location replaces the
  // proposed folder.
  void Initialize(const std::optional<QString>& location = std::nullopt);

  // The folder picker while it is open (null otherwise).
  QFileDialog* FolderPicker() const { return picker_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void PopulateFileServers();
  void OnFileServersArrived();
  void CbSecondaryFSName_SelectionChanged();
  void OnRepositoryMapSelected(int index);
  void OnClickLocation();
  void OnClickOk();
  void UpdateLocalizedTexts();

  std::unique_ptr<Ui::CreateWorkspace> ui_;
  TavrinDC* controller_;
  std::shared_ptr<const GetServerInfoResult> serverInfo_;  // as it was at Initialize
  QString mapPrompt_;  // the prompt the map box shows until a map is chosen or typed
  QString noneEntry_;  // the secondary list's first entry, in the language it was shown in
  bool firstShow_ = true;
  // The user typed the name, or typed or picked the folder: a map no longer proposes it.
  bool nameEdited_ = false;
  bool locationEdited_ = false;
  QPointer<QFileDialog> picker_;
  std::unique_ptr<LocalizationSubscription> language_;
  // Set while the dialog waits for the controller's file servers (none were known at Initialize).
  std::unique_ptr<CoalescedUIAction> fileServersArrived_;
  int fileServersHandle_ = 0;
};

}  // namespace tavrin
