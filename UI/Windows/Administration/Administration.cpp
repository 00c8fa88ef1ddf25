/*
 * Fills two row models from the controller's current data and sends changes back as requests,
 * without touching the rows itself. Controller events pass through two coalesced actions: one
 * refills the file servers and then the access rows that depend on the selected name, the other
 * refreshes the group and user views. A change of selection refills the access rows alone. The
 * constructor builds models and actions before it subscribes, because the subscriptions take their
 * callbacks from those actions. Finishing or destroying the window ends the subscriptions.
 */
#include "UI/Windows/Administration/Administration.h"

#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTreeView>

#include "UI/CoalescedUIAction.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/Administration/AdministrationRequests.h"
#include "UI/Controls/Administration/GroupManagementUC.h"
#include "UI/Controls/Administration/UserManagementUC.h"
#include "UI/Controls/RowHeightDelegate.h"
#include "UI/Localization/LocalizationSubscription.h"
#include "UI/Localization/UIText.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/Administration/AddFSInfo.h"
#include "UI/Windows/Administration/CreateNewRepository.h"
#include "UI/Windows/Administration/EditFSInfo.h"
#include "UI/Windows/ErrorMessage.h"
#include "ui_Administration.h"

namespace tavrin {

namespace {

constexpr int kRowHeight = 28;

}  // namespace

QVariant Administration::FileServerEntry::Data(int, int role) const {
  return role == Qt::DisplayRole ? QVariant(QString::fromStdString(Name)) : QVariant();
}

// The access text is looked up at each call instead of being stored, so a row holds nothing that
// depends on the language.
QVariant Administration::FileServerAccessPerRepositoryEntry::Data(int column, int role) const {
  if (role != Qt::DisplayRole) return {};
  return column == 0 ? QString::fromStdString(RepositoryName) : GetLocalizedFileServerAccess(Access);
}

QString Administration::GetLocalizedFileServerAccess(FileServerAccess access) {
  switch (access) {
    case FileServerAccess::Primary:
      return UIString("Administration_FileServerAccess_Primary");
    case FileServerAccess::Secondary:
      return UIString("Administration_FileServerAccess_Secondary");
    case FileServerAccess::Backup:
      return UIString("Administration_FileServerAccess_Backup");
    // NoAccess lands here, as does a value outside the enumeration.
    default:
      return UIString("Administration_FileServerAccess_NoAccess");
  }
}

Administration::Administration(bool requiresAdmin, QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::Administration>()),
      fileServers_(new FileServerModel({""}, this)),
      access_(new AccessModel({"Administration_Header_Repository", "Administration_Header_Access"}, this)),
      requiresAdmin_(requiresAdmin) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);

  ui_->lbFileServers->setModel(fileServers_);
  ui_->lbFileServers->setItemDelegate(new RowHeightDelegate(kRowHeight, ui_->lbFileServers));
  ui_->lvBlahblah->setModel(access_);
  ui_->lvBlahblah->setItemDelegate(new RowHeightDelegate(kRowHeight, ui_->lvBlahblah));
  QHeaderView* header = ui_->lvBlahblah->header();
  QFont bold = header->font();
  bold.setWeight(QFont::Bold);
  header->setFont(bold);
  header->setStretchLastSection(true);  // the header runs to the table's edge
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->resizeSection(0, 320);
  header->resizeSection(1, 150);
  // Keeps the right press an ordinary mouse event for the filter installed below, which opens the
  // menu itself. The filter sits on the viewport because that is the widget a scroll area receives
  // its mouse events on.
  ui_->lvBlahblah->setContextMenuPolicy(Qt::PreventContextMenu);
  ui_->lvBlahblah->viewport()->installEventFilter(this);

  fileServerRefresh_ = std::make_unique<CoalescedUIAction>(this, [this] { UpdateFileServerListBox(); });
  userRefresh_ = std::make_unique<CoalescedUIAction>(this, [this] { UpdateUserAndGroupViews(); });
  culture_ = std::make_unique<LocalizationSubscription>([this] {
    UpdateFileServerAccessListBox(SelectedFileServer());
    access_->RefreshTexts();
  });

  // Adding the view to the layout of a tab gives it a parent, so it is destroyed with the window
  // and the members keep plain pointers to it.
  auto host = [](QLayout* layout, QWidget* content, const char* name) {
    if (!content) return;
    content->setObjectName(QString::fromLatin1(name));
    layout->addWidget(content);
  };
  host(ui_->groupsLayout, CreateGroupManagement(), "GroupManagement");
  host(ui_->usersLayout, CreateUserManagement(), "UserManagement");
  UpdateUserAndGroupViews();

  if (TavrinDC* controller = TavrinDC::Instance()) {
    // Remembered so that OnClosed takes the handles back from the very controller that issued
    // them, without asking for the current instance again.
    subscribedTo_ = controller;
    userDatabaseHandle_ = controller->OnUserDatabaseUpdated.Add(userRefresh_->Requester());
    fsDatabaseHandle_ = controller->OnFSDatabaseUpdated.Add(fileServerRefresh_->Requester());
    repositoriesHandle_ = controller->OnAvailableWorkspaceModified.Add(fileServerRefresh_->Requester());
  }
  culture_->Subscribe();
  // Events report later changes only, so the first fill is made by hand. It runs before the
  // selection handler is connected and loses nothing by that, since it ends with its own refill of
  // the access rows.
  UpdateFileServerListBox();

  // This has to follow setModel, which gives the view a new selection model; a connection made
  // earlier would listen to the old one.
  connect(ui_->lbFileServers->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { UpdateFileServerAccessListBox(SelectedFileServer()); });
  connect(ui_->btnCreateNewProject, &QPushButton::clicked, this, &Administration::OnClickCreateNewProject);
  connect(ui_->btnAddFileServer, &QPushButton::clicked, this, &Administration::OnClickNewFSInfo);
  connect(ui_->btnEditFileServer, &QPushButton::clicked, this, &Administration::OnClickEditFSInfo);
  connect(ui_->btnRemoveFileServer, &QPushButton::clicked, this, &Administration::OnClickRemoveFSInfo);
  // Ends the subscriptions as soon as the dialog finishes, even if the object itself is deleted a
  // little later.
  connect(this, &QDialog::finished, this, &Administration::OnClosed);
}

Administration::~Administration() {
  // The list's viewport goes with the window's children, after the form.
  ui_->lvBlahblah->viewport()->removeEventFilter(this);
  // Covers a window destroyed without having finished. After a normal close the handles are
  // already gone and subscribedTo_ is null, so they are not removed twice.
  OnClosed();
}

Administration* Administration::Open(QWidget* owner, Tab tab, bool requiresAdmin) {
  auto* window = new Administration(requiresAdmin);
  // The tab is set before the window is shown because the first show event may override it: Open
  // with FileServers and requiresAdmin selects index 4 here and ends on Groups, index 1.
  window->Tabs()->setCurrentIndex(tab);
  ShowOverOwner(window, owner);
  return window;
}

QTabWidget* Administration::Tabs() const { return ui_->tabAdmin; }

// Stores the pointer for later refreshes and returns the same object for the constructor to place
// in its tab.
QWidget* Administration::CreateGroupManagement() { return groupManagement_ = new GroupManagementUC(); }
QWidget* Administration::CreateUserManagement() { return userManagement_ = new UserManagementUC(); }

void Administration::UpdateUserAndGroupViews() {
  if (groupManagement_) groupManagement_->UpdateUI();
  if (userManagement_) userManagement_->UpdateUI();
}

void Administration::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A window can be shown more than once, for instance after being hidden. Only the first time
  // picks the tab, so a later one does not pull the user away from the tab in use.
  if (opened_) return;
  opened_ = true;
  // A server without administrators is first shown its groups.
  if (requiresAdmin_) ui_->tabAdmin->setCurrentIndex(Groups);
}

void Administration::OnClosed() {
  if (subscribedTo_) {
    subscribedTo_->OnUserDatabaseUpdated.Remove(userDatabaseHandle_);
    subscribedTo_->OnFSDatabaseUpdated.Remove(fsDatabaseHandle_);
    subscribedTo_->OnAvailableWorkspaceModified.Remove(repositoriesHandle_);
    // Marks the handles as returned, which makes a second call skip this block.
    subscribedTo_ = nullptr;
  }
  culture_->Unsubscribe();
}

// ---- File servers ----

std::optional<std::string> Administration::SelectedFileServer() const {
  const QModelIndexList selected = ui_->lbFileServers->selectionModel()->selectedRows();
  if (selected.isEmpty()) return std::nullopt;
  const FileServerEntry* row = fileServers_->RowAt(selected.front().row());
  // The name is copied out, so it stays valid after the model's rows are replaced. A record
  // without a name gives an empty string here, which callers test for separately from no
  // selection.
  return row ? std::optional<std::string>(row->Name) : std::nullopt;
}

void Administration::UpdateFileServerListBox() {
  TavrinDC* controller = TavrinDC::Instance();
  const std::shared_ptr<const FileServerDatabase> database = controller ? controller->GetFSDatabase() : nullptr;
  // Must be read before the model is updated, while the selection still refers to the old rows.
  const std::optional<std::string> remembered = SelectedFileServer();
  std::vector<FileServerEntry> rows;
  if (database)
    for (const FileServerInfo& info : database->FileServers.value_or(std::vector<FileServerInfo>()))
      rows.push_back({info.Name.value_or("")});
  fileServers_->Update(std::move(rows));
  // With a, b and c listed and b selected, b stays selected wherever it now stands. If b is gone,
  // the lookup gives a negative index and row 0 is taken; with no rows at all the index stays
  // negative and the selection is cleared.
  int select = remembered ? fileServers_->Find(*remembered) : -1;
  if (select < 0 && fileServers_->rowCount() > 0) select = 0;
  QItemSelectionModel* selection = ui_->lbFileServers->selectionModel();
  if (select < 0)
    selection->clearSelection();
  else
    selection->setCurrentIndex(fileServers_->index(select, 0), QItemSelectionModel::ClearAndSelect);
  // Called even when the same row stays selected: no selection signal comes then, yet the access
  // rights in the database may have changed.
  UpdateFileServerAccessListBox(SelectedFileServer());
}

void Administration::UpdateFileServerAccessListBox(const std::optional<std::string>& fileServer) {
  TavrinDC* controller = TavrinDC::Instance();
  // Held until the method ends, because the bindings and the access value found below point into
  // this database.
  const std::shared_ptr<const FileServerDatabase> database = controller ? controller->GetFSDatabase() : nullptr;
  const std::shared_ptr<const GetServerInfoResult> info = controller ? controller->ServerInfo() : nullptr;
  std::vector<FileServerAccessPerRepositoryEntry> rows;
  // If one of these is missing, the rows stay empty and the update below clears the table.
  if (database && fileServer && !fileServer->empty() && info && info->RepositoryNames) {
    for (const std::string& repository : *info->RepositoryNames) {
      // The repositories come from the server information and the rights from the database, so a
      // repository without a binding for this file server still gets a row. With R1 bound as
      // Primary and R2 not bound, the table shows R1 as Primary and R2 as NoAccess.
      FileServerAccess access = FileServerAccess::NoAccess;
      if (const FileServerRepositoryBindings* bindings = database->GetFileServerRepositoryBindings(repository);
          bindings && bindings->AccessPerFS)
        if (const FileServerAccess* found = bindings->AccessPerFS->Find(*fileServer)) access = *found;
      rows.push_back({repository, access});
    }
  }
  access_->Update(std::move(rows));
}

bool Administration::EnsureConnected() {
  TavrinDC* controller = TavrinDC::Instance();
  // Also false when there is no controller, in which case no dialog opens. A true result tells the
  // caller that the instance exists.
  return controller && !controller->BringUpConnectWindowIfNotConnected(this);
}

std::optional<FileServerInfo> Administration::SelectedFileServerInfo() {
  if (!EnsureConnected()) return std::nullopt;
  // The instance is used without a null test because EnsureConnected has just returned true.
  const std::shared_ptr<const FileServerDatabase> database = TavrinDC::Instance()->GetFSDatabase();
  const std::optional<std::string> name = SelectedFileServer();
  if (!database || !name || name->empty()) return std::nullopt;
  const FileServerInfo* info = database->GetFileServerInfo(*name);
  // Returns a copy, since the record belongs to a database that this method holds only until it
  // returns.
  return info ? std::optional<FileServerInfo>(*info) : std::nullopt;
}

void Administration::OnClickCreateNewProject() {
  if (!EnsureConnected()) return;
  ShowOverOwner(new CreateNewRepository(), this);
}

void Administration::OnClickNewFSInfo() {
  if (!EnsureConnected()) return;
  ShowOverOwner(new AddFSInfo(), this);
}

void Administration::OnClickEditFSInfo() {
  const std::optional<FileServerInfo> info = SelectedFileServerInfo();
  if (!info) return;
  auto* dialog = new EditFSInfo();
  dialog->Initialize(info);
  ShowOverOwner(dialog, this);
}

void Administration::OnClickRemoveFSInfo() {
  const std::optional<FileServerInfo> info = SelectedFileServerInfo();
  if (!info) return;
  const std::string name = info->Name.value_or("");
  QPointer<Administration> self(this);
  // The answer arrives later, when the selection may have moved. The name is therefore captured
  // now, and the file server deleted is the one named in the question.
  ConfirmAction::ShowAsync(
      this, UIString("Administration_Confirm_DeleteFileServer_Title"),
      QString::fromStdString(UIText::GetByKey("Administration_Confirm_DeleteFileServer_Message_Format", name)), {}, {},
      true, 330, [self, name](int answer) {
        // Zero means the user declined. A null self means the window went away while the question
        // was open, leaving nothing to show progress over.
        if (!answer || !self) return;
        auto request = std::make_shared<TavrinDC::RequestDeleteFSInfo>();
        request->FileServerName = name;
        if (TavrinDC* controller = AdministrationRequests::ControllerOr(nullptr))
          AdministrationRequests::Run(*controller, self, request);
      });
}

// ---- Access of the selected file server ----

bool Administration::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui_->lvBlahblah->viewport() && event->type() == QEvent::MouseButtonPress) {
    auto* press = static_cast<QMouseEvent*>(event);
    OnFileServerAccessPointerPressed(press);
    // A right press is handled here; any other goes on to the list, which selects as usual.
    return press->button() == Qt::RightButton;
  }
  return QDialog::eventFilter(watched, event);
}

void Administration::OnFileServerAccessPointerPressed(QMouseEvent* event) {
  QTreeView* list = ui_->lvBlahblah;
  // The position is relative to the viewport, which is what indexAt expects; the menu position
  // below is mapped from the same widget.
  const QModelIndex index = list->indexAt(event->position().toPoint());
  // The row is selected before the menu is built, because both the menu and the action chosen from
  // it read the selected row instead of receiving one.
  if (index.isValid())
    list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  if (event->button() != Qt::RightButton) return;
  if (index.isValid() && list->selectionModel()->hasSelection()) {
    UpdateFileServerAccessContextMenu();
    if (accessMenu_) accessMenu_->popup(list->viewport()->mapToGlobal(event->position().toPoint()));
  } else {
    list->selectionModel()->clearSelection();
    // The guarded pointer turns null by itself once the menu is deleted, so AccessContextMenu then
    // reports none.
    delete accessMenu_;
  }
  event->accept();
}

void Administration::UpdateFileServerAccessContextMenu() {
  // The old menu goes first, so an early return below leaves no menu that was built for another
  // row.
  delete accessMenu_;
  TavrinDC* controller = TavrinDC::Instance();
  const std::shared_ptr<const FileServerDatabase> database = controller ? controller->GetFSDatabase() : nullptr;
  const QModelIndexList selected = ui_->lvBlahblah->selectionModel()->selectedRows();
  const FileServerAccessPerRepositoryEntry* row = selected.isEmpty() ? nullptr : access_->RowAt(selected.front().row());
  if (!row || !database) return;
  const FileServerRepositoryBindings* bindings = database->GetFileServerRepositoryBindings(row->RepositoryName);
  std::vector<std::pair<FileServerAccess, const char*>> items;
  // A repository has one primary file server at most, the selected one included.
  if (!bindings || !bindings->GetPrimaryFSName()) items.emplace_back(FileServerAccess::Primary, "miAccessPrimary");
  items.emplace_back(FileServerAccess::Secondary, "miAccessSecondary");
  items.emplace_back(FileServerAccess::Backup, "miAccessBackup");
  items.emplace_back(FileServerAccess::NoAccess, "miAccessNoAccess");
  accessMenu_ = new QMenu(ui_->lvBlahblah);
  for (const auto& [access, name] : items) {
    QAction* item = accessMenu_->addAction(GetLocalizedFileServerAccess(access));
    item->setObjectName(QString::fromLatin1(name));
    item->setData(static_cast<int>(access));
    // The value is copied into a capture of its own, so each entry keeps its access after the loop
    // and the items vector are gone.
    connect(item, &QAction::triggered, this, [this, access = access] { OnClickSetFileServerAccess(access); });
  }
}

void Administration::OnClickSetFileServerAccess(FileServerAccess access) {
  const QModelIndexList selected = ui_->lvBlahblah->selectionModel()->selectedRows();
  const FileServerAccessPerRepositoryEntry* row = selected.isEmpty() ? nullptr : access_->RowAt(selected.front().row());
  const std::optional<std::string> fileServer = SelectedFileServer();
  TavrinDC* controller = TavrinDC::Instance();
  // The selection is read again when the entry is triggered; if a refresh has meanwhile left no
  // row or no file server selected, nothing is sent.
  if (!row || !fileServer || fileServer->empty() || !controller) return;
  // Sent even when it is the access in force; a refusal is only logged, and the lists stay.
  auto request = std::make_shared<TavrinDC::RequestSetFSAccessToRepository>();
  request->FileServerName = *fileServer;
  request->Repository = row->RepositoryName;
  request->Access = access;
  // Queued without a progress dialog. The table is not changed here; it follows when a database
  // event refills it.
  controller->AddRequest(request);
}

}  // namespace tavrin
