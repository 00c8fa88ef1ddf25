/*
 * Proposes a workspace name, folder, file servers and repository map, lets the user change them
 * and passes the result to the controller. Initialize fills the form and connects the selection
 * handlers after the boxes they watch have been filled. Choosing a map rewrites the proposed name
 * and folder unless nameEdited_ or locationEdited_ says the user set them. File servers that
 * arrive late are filled in through a subscription that the destructor removes. The texts placed
 * in the boxes are remembered, so that a change of language can recognise and replace them.
 */
#include "UI/Windows/CreateWorkspace.h"

#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>

#include "Common/crypto/LogInToken.h"
#include "Common/files/UtilsWorkspaces.h"
#include "Common/net/UtilsEndpoints.h"
#include "UI/CoalescedUIAction.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "ui_CreateWorkspace.h"

namespace tavrin {

namespace {

// The file server with this name is proposed as the primary one and left out of the secondary
// list.
constexpr const char* kDefaultFileServer = "FS-DEFAULT";

// The text may mix "/" with the platform's own separator, for instance on Windows, so both are
// accepted.
bool IsPathSeparator(QChar c) { return c == QLatin1Char('/') || c == QDir::separator(); }

// The folder that holds the last folder of the path ("" for a bare name).
QString ParentFolder(const QString& path) {
  // Searches from the end for the last separator. A path that ends in one has an empty last name,
  // so "/a/b/" gives "/a/b".
  for (qsizetype i = path.size() - 1; i >= 0; --i) {
    if (!IsPathSeparator(path[i])) continue;
    // Separators directly before the last name belong to the parent ("/a//b" -> "/a").
    qsizetype end = i;
    while (end > 0 && IsPathSeparator(path[end - 1])) --end;
    // For "/b" the separator is the root itself: end is 0, and the first character is kept so that
    // the result is "/" and not empty.
    return end == 0 ? path.left(1) : path.left(end);
  }
  return {};
}

QString Join(const QString& folder, const QString& name) {
  // A root such as "/" already ends in a separator; adding another would give "//name".
  if (!folder.isEmpty() && IsPathSeparator(folder.back())) return folder + name;
  return folder + QDir::separator() + name;
}

// The endpoints of a file server with the one the client would use first: the host by which it
// reached the server with the file server's first port (unless listed already). The candidate is
// empty when it cannot be built.
QStringList EndpointsWithCandidate(const FileServerInfo& server, const std::optional<std::string>& serverEndpoint,
                                   QString& candidate) {
  QStringList endpoints;
  if (server.Endpoints)
    for (const auto& endpoint : *server.Endpoints) endpoints << QString::fromStdString(endpoint.value_or(""));
  candidate.clear();
  std::string built;
  // The first listed endpoint supplies the port, so an empty list has no candidate.
  if (!endpoints.isEmpty() &&
      Utils::TryBuildEndpointFromServerHost(serverEndpoint.value_or(""), endpoints.first().toStdString(), built)) {
    candidate = QString::fromStdString(built);
    // A list of A and B with candidate C becomes C, A, B. With candidate B the order stays as it
    // is, and FillCandidateEndpoints selects B at index 1.
    if (!endpoints.contains(candidate)) endpoints.prepend(candidate);
  }
  return endpoints;
}

void FillCandidateEndpoints(QComboBox* box, const QStringList& endpoints, const QString& candidate) {
  box->clear();
  box->addItems(endpoints);
  if (!candidate.trimmed().isEmpty())
    box->setCurrentIndex(static_cast<int>(endpoints.indexOf(candidate)));
  else
    box->setCurrentIndex(endpoints.isEmpty() ? -1 : 0);
}

}  // namespace

// controller_ can still be null when there is no process-wide instance either, hence the checks
// before its uses.
CreateWorkspace::CreateWorkspace(TavrinDC* controller, QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::CreateWorkspace>()),
      controller_(controller ? controller : TavrinDC::Instance()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  ui_->repositoryLinks->SetController(controller_);
  language_ = std::make_unique<LocalizationSubscription>([this] { UpdateLocalizedTexts(); });
  // The boxes are still empty and no prompt is set, so an update at this point finds nothing to
  // replace.
  language_->Subscribe();
  connect(ui_->btnLocation, &QPushButton::clicked, this, &CreateWorkspace::OnClickLocation);
  connect(ui_->btnCreate, &QPushButton::clicked, this, &CreateWorkspace::OnClickOk);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // Only what the user types counts (the dialog's own proposals set the text without it).
  connect(ui_->WorkspaceName, &QLineEdit::textEdited, this, [this] { nameEdited_ = true; });
  connect(ui_->WorkspaceLocation, &QLineEdit::textEdited, this, [this] { locationEdited_ = true; });
}

CreateWorkspace::~CreateWorkspace() {
  // The controller can outlive the dialog, so the handler must go before the dialog does. A zero
  // handle means that nothing was subscribed.
  if (fileServersHandle_ && controller_) controller_->OnFSDatabaseUpdated.Remove(fileServersHandle_);
}

void CreateWorkspace::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Showing the dialog again leaves the focus where the user had it.
  if (!firstShow_) return;
  firstShow_ = false;
  ui_->WorkspaceName->setFocus();
}

void CreateWorkspace::Initialize(const std::optional<QString>& location) {
  const QString machine = QString::fromStdString(Utils::GetMachineName());
  ui_->WorkspaceName->setText(machine + QStringLiteral("-workspace"));
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  // The folder takes its last part from the proposed name: on machine "PC7" both end in
  // "PC7-workspace".
  ui_->WorkspaceLocation->setText(
      QDir::toNativeSeparators(documents + "/TavrinSCM/Workspaces/" + ui_->WorkspaceName->text()));
  // A location passed in does not count as edited by the user, so choosing a map later still
  // replaces its last folder.
  if (location && !location->isEmpty()) ui_->WorkspaceLocation->setText(*location);

  PopulateFileServers();
  connect(ui_->cbSecondaryFSName, &QComboBox::currentIndexChanged, this,
          &CreateWorkspace::CbSecondaryFSName_SelectionChanged);
  // The controller fetches the file servers after the repositories: a dialog opened between the two
  // proposes them once they arrive (asked once more after subscribing, for an arrival in between).
  if (controller_ && ui_->tbPrimaryFSName->text().isEmpty() && !fileServersHandle_) {
    fileServersArrived_ = std::make_unique<CoalescedUIAction>(this, [this] { OnFileServersArrived(); });
    fileServersHandle_ = controller_->OnFSDatabaseUpdated.Add(fileServersArrived_->Requester());
    fileServersArrived_->Request();
  }

  // Kept as a member because OnRepositoryMapSelected looks the maps up in it later. That handler
  // needs no null check of its own, as it is connected only after the test below has passed.
  serverInfo_ = controller_ ? controller_->ServerInfo() : nullptr;
  if (!serverInfo_ || !serverInfo_->RepositoryMaps || serverInfo_->RepositoryMaps->empty()) return;
  for (const auto& [name, map] : *serverInfo_->RepositoryMaps)
    ui_->cbRepositoryMaps->addItem(QString::fromStdString(name));
  // Adding the first item to an empty box selects it, so the selection is removed to make the user
  // choose. The handler is connected further down and does not see this.
  ui_->cbRepositoryMaps->setCurrentIndex(-1);
  mapPrompt_ = UIString("CreateWorkspace_RepositoryMap_SelectPrompt");
  ui_->cbRepositoryMaps->setEditText(mapPrompt_);
  connect(ui_->cbRepositoryMaps, &QComboBox::currentIndexChanged, this, &CreateWorkspace::OnRepositoryMapSelected);
}

void CreateWorkspace::PopulateFileServers() {
  // Held for the whole method, because the primary server's pointer refers into the database.
  const auto database = controller_ ? controller_->GetFSDatabase() : nullptr;
  QStringList secondary;
  if (database && database->FileServers)
    for (const auto& server : *database->FileServers)
      if (server.Name.value_or("") != kDefaultFileServer) secondary << QString::fromStdString(server.Name.value_or(""));
  if (const FileServerInfo* primary = database ? database->GetFileServerInfo(kDefaultFileServer) : nullptr) {
    ui_->tbPrimaryFSName->setText(QString::fromStdString(primary->Name.value_or("")));
    QString candidate;
    const QStringList endpoints = EndpointsWithCandidate(*primary, controller_->ServerEndpoint(), candidate);
    FillCandidateEndpoints(ui_->cbPrimaryFSEndpoint, endpoints, candidate);
  }
  // Remembered as shown, so that UpdateLocalizedTexts can find the entry after the language has
  // changed.
  noneEntry_ = UIString("SelectCertificate_Source_None");
  secondary.prepend(noneEntry_);
  ui_->cbSecondaryFSName->clear();
  ui_->cbSecondaryFSName->addItems(secondary);
  // Index -1 shows nothing and index 0 is the "None" entry; both mean no secondary server when the
  // workspace is created.
  ui_->cbSecondaryFSName->setCurrentIndex(-1);
}

void CreateWorkspace::OnFileServersArrived() {
  // Only while nothing is proposed yet: once a primary is shown, the choices stay as they are.
  if (!ui_->tbPrimaryFSName->text().isEmpty()) return;
  PopulateFileServers();
}

void CreateWorkspace::CbSecondaryFSName_SelectionChanged() {
  // Emptied first, so that the previous server's endpoints do not remain when "None" is chosen or
  // the server is not found.
  ui_->cbSecondaryFSEndpoint->clear();
  // The "None" entry is no file server, whatever a server may be called.
  if (ui_->cbSecondaryFSName->currentIndex() <= 0 || !controller_) return;
  const auto database = controller_->GetFSDatabase();
  const FileServerInfo* server =
      database ? database->GetFileServerInfo(ui_->cbSecondaryFSName->currentText().toStdString()) : nullptr;
  if (!server) return;
  QString candidate;
  const QStringList endpoints = EndpointsWithCandidate(*server, controller_->ServerEndpoint(), candidate);
  FillCandidateEndpoints(ui_->cbSecondaryFSEndpoint, endpoints, candidate);
}

void CreateWorkspace::OnRepositoryMapSelected(int index) {
  // The signal also reports -1 when the selection is removed; that is no map, so the form stays as
  // it is.
  if (index < 0) return;
  const QString name = ui_->cbRepositoryMaps->itemText(index);
  if (name.isEmpty()) return;
  // With the prompt forgotten, a change of language no longer touches the text of this box.
  mapPrompt_.clear();
  if (!nameEdited_)
    ui_->WorkspaceName->setText(QString::fromStdString(Utils::GetMachineName()) + QStringLiteral("-") + name);
  // The last folder of the location becomes the map's name.
  const QString parent = ParentFolder(ui_->WorkspaceLocation->text());
  // With map "Game" a folder ending in "Workspaces/PC7-workspace" becomes "Workspaces/Game", and
  // the next map replaces "Game" in turn. A bare name has no parent and is left alone.
  if (!locationEdited_ && !parent.isEmpty()) ui_->WorkspaceLocation->setText(Join(parent, name));
  if (const RepositoryMap* map = serverInfo_->RepositoryMaps->Find(name.toStdString())) {
    ui_->repositoryLinks->SetRepositoryMap(map);
    ui_->repositoryLinks->UpdateUI();
  }
}

void CreateWorkspace::OnClickLocation() {
  // One picker at a time: a click while the last one still exists does nothing.
  if (picker_) return;
  picker_ = new QFileDialog(this, UIString("CreateWorkspace_Content_Location"));
  picker_->setAttribute(Qt::WA_DeleteOnClose);
  picker_->setFileMode(QFileDialog::Directory);
  picker_->setOption(QFileDialog::ShowDirsOnly);
  // The picked folder's local path; a place without one (a remote folder) gives none and leaves
  // the location as it is.
  connect(picker_, &QFileDialog::fileSelected, this, [this](const QString& path) {
    if (path.isEmpty()) return;
    ui_->WorkspaceLocation->setText(QDir::toNativeSeparators(path));
    // setText does not emit textEdited, so the flag is set here; otherwise choosing a map would
    // overwrite the picked folder.
    locationEdited_ = true;
  });
  picker_->open();
}

// Gathers the values, then checks the name before the map. A failed check shows its error and
// leaves the dialog open with its contents.
void CreateWorkspace::OnClickOk() {
  const std::string name = ui_->WorkspaceName->text().toStdString();
  const std::string location = ui_->WorkspaceLocation->text().toStdString();
  const WorkspaceDesc::PreferredEndpoint primary{ui_->tbPrimaryFSName->text().toStdString(),
                                                 ui_->cbPrimaryFSEndpoint->currentText().toStdString()};
  std::optional<WorkspaceDesc::PreferredEndpoint> secondary;
  const QString secondaryName = ui_->cbSecondaryFSName->currentText();
  if (ui_->cbSecondaryFSName->currentIndex() > 0 && !secondaryName.isEmpty())
    secondary = WorkspaceDesc::PreferredEndpoint{secondaryName.toStdString(),
                                                 ui_->cbSecondaryFSEndpoint->currentText().toStdString()};
  // A copy, so that the name and the Custom mark set below do not reach the map held by the links
  // control.
  RepositoryMap map = ui_->repositoryLinks->GetRepositoryMap().CloneMe();
  const QString mapName = ui_->cbRepositoryMaps->currentText();
  map.Name = mapName.toStdString();
  // Letter case matters: with "Game" in the list, typing "game" gives a custom map.
  if (ui_->cbRepositoryMaps->findText(mapName, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0) map.Custom = true;

  const QString title = UIString("CreateWorkspace_Error_InvalidWorkspaceConfig_Title");
  if (!Utils::IsWorkspaceNameAvailable(name)) {
    ErrorMessage::ShowAsync(this, title, UIString("CreateWorkspace_Error_WorkspaceNameAlreadyTaken_Message"));
    return;
  }
  if (!map.IsValid()) {
    ErrorMessage::ShowAsync(this, title, UIString("CreateWorkspace_Error_InvalidRepositoryMap_Message"));
    return;
  }
  // This dialog is about to close, so the parent's window is passed on as owner. The controller is
  // copied for the same reason: after close() the code uses only local values.
  QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
  TavrinDC* controller = controller_;
  close();
  if (controller) controller->CreateWorkspace(name, location, map, primary, secondary, owner, nullptr);
}

void CreateWorkspace::UpdateLocalizedTexts() {
  const QString none = UIString("SelectCertificate_Source_None");
  // The entry is compared with the remembered text, so an item 0 that is not the dialog's own
  // "None" keeps its name. Replacing the text in place preserves the current selection.
  if (ui_->cbSecondaryFSName->count() > 0 && ui_->cbSecondaryFSName->itemText(0) == noneEntry_) {
    ui_->cbSecondaryFSName->setItemText(0, none);
    noneEntry_ = none;
  }
  // The prompt follows the language while it is shown untouched.
  if (!mapPrompt_.isEmpty() && ui_->cbRepositoryMaps->currentIndex() < 0 &&
      ui_->cbRepositoryMaps->currentText() == mapPrompt_) {
    // The new text is remembered as well; without that, the next change of language would not
    // recognise the prompt.
    mapPrompt_ = UIString("CreateWorkspace_RepositoryMap_SelectPrompt");
    ui_->cbRepositoryMaps->setEditText(mapPrompt_);
  }
}

}  // namespace tavrin
