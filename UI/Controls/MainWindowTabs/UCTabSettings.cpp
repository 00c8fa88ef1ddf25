/*
 * Shows a workspace's settings in controls and writes changes back through the setters of
 * WorkspaceReader. UpdateWorkspaceSettingsUI looks the workspace up and passes its settings, its
 * first link's repository and the file-server database to Fill. Fill raises filling_ while it sets
 * the controls, because their signals would otherwise store the values just read. Afterwards a
 * checkbox handler calls its setter directly, while endpoint texts wait for the apply button.
 * Applying copies the texts on the calling thread and starts a background task chained to the
 * previous one through lastStore_.
 */
#include "UI/Controls/MainWindowTabs/UCTabSettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "TavrinSCM/fileserver/FileServerRecords.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Localization/UIText.h"
#include "UI/QtText.h"
#include "UI/UITextBinder.h"
#include "Workspace/WorkspaceReader.h"
#include "ui_UCTabSettings.h"

namespace tavrin {

namespace {

// Appends to the box, so callers clear it first. Choosing entry 0 also replaces the text in an
// editable box, so a stored endpoint has to be written after this call.
void FillServerEndpoints(QComboBox* box, const FileServerInfo& info) {
  if (info.Endpoints)
    for (const auto& endpoint : *info.Endpoints) box->addItem(Q(endpoint));
  if (box->count() > 0) box->setCurrentIndex(0);
}

}  // namespace

UCTabSettings::UCTabSettings(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::UCTabSettings>()), language_([this] { UpdateWorkspaceSettingsUI(); }) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  connect(ui_->chkbShowIgnored, &QCheckBox::toggled, this, [this] { OnShowIgnoredChanged(); });
  connect(ui_->chkbShowIgnoredOnly, &QCheckBox::toggled, this, [this] { OnShowIgnoredOnlyChanged(); });
  // Three switches depend on no other control and share one handler, which gets the setter as a
  // member pointer. The two "ignored" switches affect each other and have handlers of their own.
  connect(ui_->chkbShowRemoved, &QCheckBox::toggled, this,
          [this](bool value) { OnPlainSwitchChanged(&WorkspaceReader::SetShowRemoved, value); });
  connect(ui_->chkbShowAccessRight, &QCheckBox::toggled, this,
          [this](bool value) { OnPlainSwitchChanged(&WorkspaceReader::SetShowAccessRightsOnFiles, value); });
  connect(ui_->chkbShowRepository, &QCheckBox::toggled, this,
          [this](bool value) { OnPlainSwitchChanged(&WorkspaceReader::SetShowRepositoryOnFiles, value); });
  connect(ui_->cbSecondaryFSName, &QComboBox::currentIndexChanged, this,
          [this] { CbSecondaryFSName_SelectionChanged(); });
  connect(ui_->btnApplyEndpoints, &QPushButton::clicked, this, [this] { OnClickSettingsApply(); });
  // Subscribing comes last because the callback fills controls that exist only after setupUi.
  language_.Subscribe();
}

// Waiting for the last store covers the earlier ones too, since each task waits for the one before
// it.
UCTabSettings::~UCTabSettings() { WaitForPendingStores(); }

TavrinDC* UCTabSettings::Controller() const { return controller_ ? controller_ : TavrinDC::Instance(); }

std::shared_ptr<WorkspaceReader> UCTabSettings::FindWorkspace() const {
  TavrinDC* controller = Controller();
  return controller && WorkspaceName ? controller->GetWorkspace(*WorkspaceName) : nullptr;
}

// A change of language runs this as well, so an endpoint typed but not applied gives way to the
// stored one.
void UCTabSettings::UpdateWorkspaceSettingsUI() {
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  if (!workspace) return;
  const auto links = workspace->CopyListOfRepositoryLinks();
  std::optional<std::string> repository;
  if (!links.empty()) repository = links.front()->Repository();
  workspace_ = workspace;
  // Controller() needs no null test here: FindWorkspace could not have found a workspace without
  // one.
  Fill(workspace->Settings(), repository, Controller()->GetFSDatabase());
}

void UCTabSettings::Fill(const WorkspaceDesc& settings, const std::optional<std::string>& repository,
                         const std::shared_ptr<const FileServerDatabase>& database) {
  // Clears the flag on leaving Fill by any path, an exception included. A flag left set would make
  // the switch handlers ignore the user from then on.
  struct Filling {
    bool& flag;
    ~Filling() { flag = false; }
  } filling{filling_};
  filling_ = true;
  fileServers_ = database;
  const QString notSet = UIString("ConnectToServer_ClientCertificate_NotSet");
  const QString none = UIString("SelectCertificate_Source_None");

  // Puts the file-server controls into their "not set" state first, so a missing database simply
  // leaves them there.
  ui_->tbPrimaryFSName->setText(notSet);
  ui_->cbPrimaryFSEndpoint->clear();
  ui_->cbPrimaryFSEndpoint->setEditText({});
  ui_->cbSecondaryFSName->clear();
  ui_->cbSecondaryFSName->addItem(none);
  ui_->cbSecondaryFSName->setCurrentIndex(0);
  ui_->cbSecondaryFSEndpoint->clear();
  ui_->cbSecondaryFSEndpoint->setEditText({});

  if (database) {
    // The file servers of the first link's repository ("invalid" names none when there is no link).
    const FileServerRepositoryBindings* bindings =
        database->GetFileServerRepositoryBindings(repository.value_or("invalid"));
    // Without bindings the lookup runs with the name "not set"; when it finds nothing, the primary
    // controls keep their empty state.
    const std::string primaryName = bindings ? bindings->GetPrimaryFSName().value_or(std::string()) : "not set";
    const std::vector<std::string> secondaryNames =
        bindings ? bindings->GetSecondaryFSNames() : std::vector<std::string>();
    const FileServerInfo* primary = database->GetFileServerInfo(primaryName);
    if (primary) {
      ui_->tbPrimaryFSName->setText(Q(primary->Name));
      FillServerEndpoints(ui_->cbPrimaryFSEndpoint, *primary);
    }
    // The stored preference counts only while it names the repository's primary file server.
    if (settings.PrimaryFS && primary && primary->Name == settings.PrimaryFS->FSName) {
      ui_->tbPrimaryFSName->setText(Q(settings.PrimaryFS->FSName));
      // The stored endpoint need not be in the list. With A and B listed and C stored, the box
      // shows C and still offers A and B. If the preference names another server, the first listed
      // endpoint, A, stays.
      ui_->cbPrimaryFSEndpoint->setEditText(Q(settings.PrimaryFS->Endpoint));
    } else if (!primary) {
      ui_->tbPrimaryFSName->setText(notSet);
      ui_->cbPrimaryFSEndpoint->setEditText({});
    }
    for (const std::string& name : secondaryNames) ui_->cbSecondaryFSName->addItem(QString::fromStdString(name));
    if (settings.SecondaryFS) {
      // findText gives -1 for a server that is no longer bound. The box then has no selection, and
      // the index test in UpdateSecondaryFSEndpoints leaves the endpoint list empty.
      ui_->cbSecondaryFSName->setCurrentIndex(ui_->cbSecondaryFSName->findText(Q(settings.SecondaryFS->FSName)));
      // Called directly because the selection handler returns early while filling_ is set.
      UpdateSecondaryFSEndpoints(database.get());
      ui_->cbSecondaryFSEndpoint->setEditText(Q(settings.SecondaryFS->Endpoint));
    }
  }

  // These loads skip the coupling between the two "ignored" switches, so the controls show exactly
  // what is stored.
  ui_->chkbShowIgnored->setChecked(settings.ShowIgnoredFiles);
  ui_->chkbShowIgnoredOnly->setChecked(settings.ShowOnlyIgnoredFiles);
  ui_->chkbShowRemoved->setChecked(settings.ShowDeletedFiles);
  ui_->chkbShowAccessRight->setChecked(settings.ShowAccessRightsOnFiles);
  ui_->chkbShowRepository->setChecked(settings.ShowRepositoryOnFiles);
}

// The list is cleared before the tests, so no endpoints of an earlier choice remain for "None",
// for no selection or for an unknown server.
void UCTabSettings::UpdateSecondaryFSEndpoints(const FileServerDatabase* database) {
  ui_->cbSecondaryFSEndpoint->clear();
  if (!database) return;
  // Entry 0 is "None": nothing to look up.
  if (ui_->cbSecondaryFSName->currentIndex() <= 0) return;
  const FileServerInfo* info = database->GetFileServerInfo(ui_->cbSecondaryFSName->currentText().toStdString());
  if (info) FillServerEndpoints(ui_->cbSecondaryFSEndpoint, *info);
}

void UCTabSettings::CbSecondaryFSName_SelectionChanged() {
  if (filling_) return;
  TavrinDC* controller = Controller();
  // Takes the controller's current database, which may be newer than the one kept in fileServers_
  // by the last fill.
  UpdateSecondaryFSEndpoints(controller ? controller->GetFSDatabase().get() : nullptr);
}

// Clearing "Show ignored" clears "Show only ignored" too (whose own handler then runs).
void UCTabSettings::OnShowIgnoredChanged() {
  if (filling_) return;
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  if (!workspace) return;
  const bool value = ui_->chkbShowIgnored->isChecked();
  // setChecked runs the other handler before it returns, so SetShowOnlyIgnored(false) reaches the
  // workspace ahead of SetShowIgnored(false). The workspace is thus not left showing only ignored
  // files with ignored files switched off.
  if (!value && ui_->chkbShowIgnoredOnly->isChecked()) ui_->chkbShowIgnoredOnly->setChecked(false);
  workspace->SetShowIgnored(value);
}

// Ticking "Show only ignored" ticks "Show ignored" too.
void UCTabSettings::OnShowIgnoredOnlyChanged() {
  if (filling_) return;
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  if (!workspace) return;
  const bool value = ui_->chkbShowIgnoredOnly->isChecked();
  workspace->SetShowOnlyIgnored(value);
  // From both boxes clear, ticking this one stores "only ignored", then the nested handler stores
  // "show ignored". That handler sees a ticked box and changes nothing back, so the calls end
  // there.
  if (value && !ui_->chkbShowIgnored->isChecked()) ui_->chkbShowIgnored->setChecked(true);
}

void UCTabSettings::OnPlainSwitchChanged(void (WorkspaceReader::*setter)(bool), bool value) {
  if (filling_) return;
  if (const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace()) ((*workspace).*setter)(value);
}

void UCTabSettings::OnClickSettingsApply() {
  const std::shared_ptr<WorkspaceReader> workspace = FindWorkspace();
  if (!workspace) return;
  // What is typed or chosen, listed or not.
  WorkspaceDesc::PreferredEndpoint primary{ui_->tbPrimaryFSName->text().toStdString(),
                                           ui_->cbPrimaryFSEndpoint->currentText().toStdString()};
  std::optional<WorkspaceDesc::PreferredEndpoint> secondary;
  const QString secondaryName = ui_->cbSecondaryFSName->currentText();
  // Compares with the "None" text in the current language, the same key Fill uses for entry 0. An
  // empty name or "None" leaves secondary without a value.
  if (!secondaryName.isEmpty() && secondaryName != UIString("SelectCertificate_Source_None"))
    secondary = WorkspaceDesc::PreferredEndpoint{secondaryName.toStdString(),
                                                 ui_->cbSecondaryFSEndpoint->currentText().toStdString()};
  // A refused store (the lock not had in time) is logged by the workspace and shown nowhere.
  std::shared_future<void> previous = lastStore_;
  // Everything is captured by value and no control is touched, so the task can run off the
  // interface thread. The shared_ptr keeps the workspace alive until the store ends.
  lastStore_ = std::async(std::launch::async, [previous, workspace, primary, secondary] {
                 // wait() does not rethrow, so an exception in one store does not stop the next.
                 if (previous.valid()) previous.wait();
                 workspace->SetFSPreferredEndpoints(primary, secondary);
               }).share();
}

void UCTabSettings::WaitForPendingStores() {
  // Before the first apply there is no shared state, and waiting on an invalid future is
  // undefined.
  if (lastStore_.valid()) lastStore_.wait();
}

}  // namespace tavrin
