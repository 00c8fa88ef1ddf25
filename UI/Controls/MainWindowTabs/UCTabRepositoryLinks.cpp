/*
 * Moves a repository map between a workspace's settings, the embedded editor and the server. The
 * workspace is kept as a name and looked up through the controller at each use, so nothing here
 * holds a reader that may have been replaced. SetWorkspace and the reset load the editor from the
 * settings, the selection dialog loads it from the server, and saving and applying read it back.
 * The modified label is plain widget state: the editor's signal and a map chosen from the server
 * show it, SetWorkspace and the reset hide it. Commands with a Done callback open their dialogs
 * without blocking and hand the callback on to the last step.
 */
#include "UI/Controls/MainWindowTabs/UCTabRepositoryLinks.h"

#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>

#include "Common/base/TavrinRequest.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/RepositoryLinksUC.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/UIText.h"
#include "UI/QtText.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/Windows/SaveRepositoryMapToServer.h"
#include "UI/Windows/SelectRepositoryMapFromServer.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/ops/FileOpRequests.h"
#include "ui_UCTabRepositoryLinks.h"

namespace tavrin {

namespace {

// Button clicks pass no callback, and calling an empty std::function throws, hence the test.
void FinishLinksCommand(const UCTabRepositoryLinks::Done& done) {
  if (done) done();
}

}  // namespace

UCTabRepositoryLinks::UCTabRepositoryLinks(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::UCTabRepositoryLinks>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  connect(ui_->repositoryLinks, &RepositoryLinksUC::OnModified, ui_->lblModified, &QWidget::show);
  connect(ui_->btnSelectFromServer, &QPushButton::clicked, this, [this] { OnClickCopyFromServerRepositoryMap(); });
  connect(ui_->btnSaveToServer, &QPushButton::clicked, this, [this] { OnClickSaveRepositoryMapToServer(); });
  connect(ui_->btnApplyToWorkspace, &QPushButton::clicked, this, [this] { OnClickApplyRepositoryMapChanges(); });
  connect(ui_->btnResetModifications, &QPushButton::clicked, this, [this] { OnClickResetRepositoryMapChanges(); });
  // The yes/no text is written by code, so it has to be written again when the language changes.
  // The callback touches neither the editor nor the modified label, so edits in progress survive.
  language_ = std::make_unique<LocalizationSubscription>([this] { UpdateWorkspaceMetadataUI(); });
  language_->Subscribe();
  SetWorkspace(std::nullopt);
}

// Defined here because the header only forward-declares the types held by the two unique_ptr
// members, and deleting them needs the complete types.
UCTabRepositoryLinks::~UCTabRepositoryLinks() = default;

// Both the tab and its editor get the pointer, and the tab does not own it. The display is not
// refreshed, so a new controller shows its data from the next SetWorkspace on.
void UCTabRepositoryLinks::SetController(TavrinDC* controller) {
  controller_ = controller;
  ui_->repositoryLinks->SetController(controller);
}

TavrinDC* UCTabRepositoryLinks::Controller() const { return controller_ ? controller_ : TavrinDC::Instance(); }

// Gives null without a controller or a name, which is why the callers test the result. The
// shared_ptr keeps the reader alive while a caller works with it.
std::shared_ptr<WorkspaceReader> UCTabRepositoryLinks::FindWorkspace() const {
  TavrinDC* controller = Controller();
  return controller && workspaceName_ ? controller->GetWorkspace(*workspaceName_) : nullptr;
}

// window() returns the widget itself when it has no parent window. That case becomes null here:
// the two server commands then end at once, and applying goes on without a progress dialog.
QWidget* UCTabRepositoryLinks::OwnerWindow() const {
  QWidget* top = window();
  return top && top != this ? top : nullptr;
}

RepositoryLinksUC* UCTabRepositoryLinks::Editor() const { return ui_->repositoryLinks; }
// isHidden() tells whether the label itself was hidden, so the answer also holds while the tab is
// not on screen; isVisible() would be false there.
bool UCTabRepositoryLinks::IsModifiedShown() const { return !ui_->lblModified->isHidden(); }

void UCTabRepositoryLinks::SetWorkspace(const std::optional<std::string>& name) {
  workspaceName_ = name;
  ui_->lblModified->hide();
  if (const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace()) {
    // Settings without a map are shown as a fresh map named "Custom". The map is a local, so the
    // pointer passed to the editor below is good for that call alone.
    const RepositoryMap map = workspace->Settings().RepositoryMap.value_or(RepositoryMap("Custom"));
    ui_->lblName->setText(Q(map.Name));
    ui_->lblCustom->setText(UIString(map.Custom ? "DeskUtils_Confirm_Yes" : "DeskUtils_Confirm_No"));
    ui_->repositoryLinks->SetRepositoryMap(&map);
  } else {
    ui_->lblName->clear();
    ui_->lblCustom->clear();
    ui_->repositoryLinks->SetRepositoryMap(nullptr);
  }
  ui_->repositoryLinks->UpdateUI();
}

// Reads the flag from the workspace's stored map, not from the editor. A workspace without a map
// counts as not custom.
void UCTabRepositoryLinks::UpdateWorkspaceMetadataUI() {
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  if (!workspace) return;
  const bool custom = workspace->Settings().RepositoryMap && workspace->Settings().RepositoryMap->Custom;
  ui_->lblCustom->setText(UIString(custom ? "DeskUtils_Confirm_Yes" : "DeskUtils_Confirm_No"));
}

// Stops at the first problem. With the paths "src" and "a/../b", the first passes and the second
// is put into the message; null entries are skipped, and a missing path that is refused is
// reported as empty text.
QString UCTabRepositoryLinks::ProblemWithMap(const RepositoryMap& map) {
  if (!map.IsValid()) return UIString("CreateWorkspace_Error_InvalidRepositoryMap_Message");
  if (map.Entries)
    for (const auto& entry : *map.Entries)
      if (entry && !TavrinRequest::Validation::IsCanonicalRepositoryPath(entry->WorkspacePath, true))
        return QString::fromStdString(
            UIText::GetByKey("MoveRenameFile_Error_InvalidPath_Format", entry->WorkspacePath.value_or("")));
  return {};
}

void UCTabRepositoryLinks::OnClickCopyFromServerRepositoryMap(Done done) {
  QWidget* owner = OwnerWindow();
  if (!owner) return FinishLinksCommand(done);
  auto* dialog = new SelectRepositoryMapFromServer(Controller(), owner);
  // Qt defers this deletion to the event loop, so the finished handler can still read ChosenMap()
  // from the dialog.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<UCTabRepositoryLinks> self(this);
  connect(dialog, &QDialog::finished, this, [self, dialog, done] {
    // Without a chosen map the editor and labels stay as they were, but done still runs below.
    if (self && dialog->ChosenMap()) {
      const RepositoryMap map = *dialog->ChosenMap();
      self->ui_->repositoryLinks->SetRepositoryMap(&map);
      self->ui_->repositoryLinks->UpdateUI();
      // Loading a map from the server counts as a change, since the workspace does not have it
      // yet.
      self->ui_->lblModified->show();
      self->ui_->lblName->setText(Q(map.Name));
    }
    FinishLinksCommand(done);
  });
  dialog->open();
}

void UCTabRepositoryLinks::OnClickSaveRepositoryMapToServer(Done done) {
  QWidget* owner = OwnerWindow();
  if (!owner) return FinishLinksCommand(done);
  const RepositoryMap& map = ui_->repositoryLinks->GetRepositoryMap();
  // A map without a name starts the dialog with an empty one. Closing the dialog changes neither
  // the workspace nor the modified label.
  auto* dialog = new SaveRepositoryMapToServer(map.Name.value_or(""), &map, Controller(), owner);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QDialog::finished, this, [done] { FinishLinksCommand(done); });
  dialog->open();
}

void UCTabRepositoryLinks::OnClickApplyRepositoryMapChanges(Done done) {
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  if (!workspace) return FinishLinksCommand(done);
  QWidget* owner = OwnerWindow();
  // The check and the request work on this clone, not on the editor's map, which stays open to
  // editing.
  RepositoryMap map = ui_->repositoryLinks->GetRepositoryMap().CloneMe();
  // The engine keeps each link inside the workspace as well; a map refused here never reaches it.
  if (const QString problem = ProblemWithMap(map); !problem.isEmpty()) {
    // The callback goes to the message box, so done runs after the user has closed it, and the
    // return keeps it from running twice.
    ErrorMessage::ShowAsync(owner, UIString("ErrorMessage_Title_Error"), problem, {},
                            [done] { FinishLinksCommand(done); });
    return;
  }
  auto request = std::make_shared<RequestSaveNewRepositoryMap>();
  request->Map = std::move(map);
  workspace->AddRequest(request);
  const std::string name = workspace->Name();
  TavrinDC* controller = Controller();
  // The reload follows once the map request's progress has closed, whatever its outcome.
  auto reload = [controller, name, done] {
    if (controller) {
      auto reloadRequest = std::make_shared<TavrinDC::RequestReloadWorkspace>();
      reloadRequest->WorkspaceName = name;
      controller->AddRequest(reloadRequest);
    }
    FinishLinksCommand(done);
  };
  // With no window to own a progress dialog, the reload is queued directly behind the map request.
  if (!owner) return reload();
  auto* dialog = new ProcessingRequest();
  dialog->Init(workspace, request);
  dialog->SetOwnerWindow(owner);
  dialog->ShowDialogAsync(reload);
}

// Works from the workspace's present settings and queues nothing; just the editor and the labels
// change.
void UCTabRepositoryLinks::OnClickResetRepositoryMapChanges() {
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  if (!workspace) return;
  const RepositoryMap map = workspace->Settings().RepositoryMap.value_or(RepositoryMap("Custom"));
  ui_->repositoryLinks->SetRepositoryMap(&map);
  ui_->repositoryLinks->UpdateUI();
  ui_->lblName->setText(Q(map.Name));
  ui_->lblModified->hide();
}

}  // namespace tavrin
