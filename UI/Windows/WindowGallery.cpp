/*
 * Builds the application's dialogs and tabs filled with sample data, without a server, and
 * inspects the texts of a window. SharedDialogGallery returns named factories, its own entries
 * followed by those of three further lists; a window comes into being only when its factory is
 * called. VisibleTexts then collects the strings a window would show, and CutTexts reports those
 * wider than the space they have, so the latter needs a window whose layout has been done. The
 * samples are made anew for each window, but a few views also read the process-wide controller, so
 * their content depends on whether one exists.
 */
#include "UI/Windows/WindowGallery.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTreeView>

#include <QDir>

#include <fstream>
#include <memory>

#include "Common/crypto/Crypto.h"
#include "TavrinSCM/admin/Users.h"
#include "TavrinSCM/fileserver/FileServerRecords.h"
#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"

#include "TavrinSCM/repository/MergeResolution.h"
#include "TavrinSCM/repository/Stash.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/ActiveFileOperationsUC.h"
#include "UI/Controls/Administration/GroupManagementUC.h"
#include "UI/Controls/Administration/UserManagementUC.h"
#include "UI/Controls/ColumnFit.h"
#include "UI/Controls/ElidedLabel.h"
#include "UI/Controls/MainWindowTabs/UCTabSettings.h"
#include "UI/Controls/Preferences/DiffTools.h"
#include "UI/Localization/ResultMessageResolver.h"
#include "UI/Localization/UIText.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/About.h"
#include "UI/Windows/AddExtensionToIgnore.h"
#include "UI/Windows/AddFileOpsToCL.h"
#include "UI/Windows/AddIgnoreException.h"
#include "UI/Windows/Administration/AddFSInfo.h"
#include "UI/Windows/Administration/AddUser.h"
#include "UI/Windows/Administration/AddUserGroup.h"
#include "UI/Windows/Administration/Administration.h"
#include "UI/Windows/Administration/CreateNewRepository.h"
#include "UI/Windows/Administration/CreateNewRepositoryBranch.h"
#include "UI/Windows/Administration/EditFSInfo.h"
#include "UI/Windows/Administration/EditUser.h"
#include "UI/Windows/ChangeListInfoGallery.h"
#include "UI/Windows/ConnectToServer.h"
#include "UI/Windows/CreateWorkspace.h"
#include "UI/Windows/CreateWorkspaceCL.h"
#include "UI/Windows/DeleteWorkspaceCL.h"
#include "UI/Windows/EditRepositoryMapEntry.h"
#include "UI/Windows/EditWorkspaceCL.h"
#include "UI/Windows/EnterPassword.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/FileOpErrorReport.h"
#include "UI/Windows/GetRevision.h"
#include "UI/Windows/MergeResolution/MergeResolutionSessionWnd.h"
#include "UI/Windows/MoveRenameFile.h"
#include "UI/Windows/MultiItemPicker.h"
#include "UI/Windows/Preferences/AddDiffMergeApp.h"
#include "UI/Windows/Preferences/DiffMergeHelp.h"
#include "UI/Windows/Preferences/Preferences.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/Windows/RemoveWorkspace.h"
#include "UI/Windows/RevertFileOps.h"
#include "UI/Windows/SaveRepositoryMapToServer.h"
#include "UI/Windows/SelectCertificate.h"
#include "UI/Windows/SelectIgnorePreset.h"
#include "UI/Windows/SelectRepositoryMapFromServer.h"
#include "UI/Windows/Stash/StashChangeListWnd.h"
#include "UI/Windows/SubmitChangeList.h"
#include "Workspace/WorkspaceReader.h"
#include "Workspace/WorkspaceRequest.h"
#include "Workspace/ops/FileOpRequests.h"
#include "Workspace/transfer/TransferRequests.h"

namespace tavrin {

namespace {

// A request half done, as a worker would leave it while it syncs.
std::shared_ptr<Request> SampleRequest() {
  // The status text and the counters are set separately and have to agree: "12 / 30" in the
  // message matches Current 12 of Total 30, which is 40 percent.
  auto request = std::make_shared<Request>(25, UserTextId::Workspace_Title_SyncToRevision);
  request->MarkInProgress();
  request->OverrideStatusMessage(true, std::string("Game/main: 12 / 30"),
                                 std::string("/Art/Textures/hero_diffuse.png"));
  request->Total = 30;
  request->Current = 12;
  return request;
}

// A certificate selection that shows a certificate loaded from a file (a new self-signed one).
QWidget* SelectCertificateWithAFile() {
  auto* dialog = new SelectCertificate();
  const QString path = QDir::temp().absoluteFilePath(QStringLiteral("tavrin-gallery-client.pfx"));
  // The password given to the export has to be the one passed to LoadCertificateFile below, or the
  // file cannot be opened.
  const auto bytes = Crypto::GenerateSelfSignedCertificate().ExportPkcs12("gallery");
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the dialog reads it.
  std::ofstream(path.toStdString(), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  dialog->LoadCertificateFile(path, QStringLiteral("gallery"));
  // The file is gone from here on, so the dialog can show only what it read during the load.
  QFile::remove(path);
  // The combo box is found by its object name and used without a null check, so renaming it in the
  // form has to be followed here.
  dialog->findChild<QComboBox*>(QStringLiteral("cbCertificateType"))->setCurrentIndex(1);
  return dialog;
}

// ---- The workspace dialogs, with sample change lists and maps and no server ----

RepositoryMap SampleMap() {
  // Three mappings, of which "/Art" and "/Tools" lie below the root mapping "/" and point to other
  // repositories; "/Tools" is also on a branch other than main.
  RepositoryMap map(std::string("Game-main"));
  map.Set("/", std::string("Game"), std::string("main"));
  map.Set("/Art", std::string("Art"), std::string("main"));
  map.Set("/Tools", std::string("Tools"), std::string("release-2.4"));
  // Set after the entries, so the map ends up not custom whatever adding them did to the flag.
  map.Custom = false;
  return map;
}

// Only id and description are filled in; no files are added. Id 0 stands for the default change
// list, as in the AddFileOpsToCL entry, and other ids for numbered ones.
WorkspaceCL SampleChangeList(std::uint64_t id, const char* description) {
  WorkspaceCL changeList;
  changeList.Id = id;
  changeList.Description = std::string(description);
  return changeList;
}

// Two lines with tags in both, one of them followed by a number, so the dialogs have to cope with
// a line break and with tags inside running text.
constexpr const char* kSampleDescription = "Hero textures: fix the seams on the arms #bug 1204\n#art";

// Each entry pairs a name with a factory that builds a new window on every call. Nothing here
// keeps the result, so whoever calls the factory has to dispose of it. A suffix after a dash names
// a variant of the same window.
std::vector<GalleryWindow> WorkspaceDialogGallery() {
  return {
      {"CreateWorkspace",
       [] {
         auto* dialog = new CreateWorkspace();
         dialog->Initialize();
         return dialog;
       }},
      {"RemoveWorkspace", [] { return new RemoveWorkspace(); }},
      {"CreateWorkspaceCL", [] { return new CreateWorkspaceCL(); }},
      {"EditWorkspaceCL",
       [] {
         auto* dialog = new EditWorkspaceCL();
         dialog->Init(nullptr, SampleChangeList(1204, kSampleDescription));
         return dialog;
       }},
      {"DeleteWorkspaceCL",
       [] {
         auto* dialog = new DeleteWorkspaceCL();
         dialog->Init(nullptr, SampleChangeList(1204, kSampleDescription));
         return dialog;
       }},
      {"SubmitChangeList",
       [] {
         auto* dialog = new SubmitChangeList();
         // With a null workspace the operations list stays empty, and pressing Submit returns
         // before anything is queued. The missing file ids mean "all files of the change list",
         // which here is none.
         dialog->Init(nullptr, SampleChangeList(1204, kSampleDescription), std::nullopt, false);
         return dialog;
       }},
      {"SubmitChangeList-StoreLocalRevision",
       [] {
         auto* dialog = new SubmitChangeList();
         // Differs from the entry above only in the last argument, which switches the dialog to
         // storing a local revision and so changes its title.
         dialog->Init(nullptr, SampleChangeList(1204, kSampleDescription), std::nullopt, true);
         return dialog;
       }},
      {"AddFileOpsToCL",
       [] {
         auto* dialog = new AddFileOpsToCL();
         std::vector<WorkspaceCL> changeLists;
         // One default and one numbered change list, so that both kinds can be seen in the dialog.
         changeLists.push_back(SampleChangeList(0, "<default change list>"));
         changeLists.push_back(SampleChangeList(1204, kSampleDescription));
         dialog->Init(AddFileOpsToCL::kMarkForEdit, nullptr, std::make_shared<RequestMarkForEdit>(), true,
                      std::move(changeLists));
         return dialog;
       }},
      {"AddExtensionToIgnore",
       [] {
         auto* dialog = new AddExtensionToIgnore();
         dialog->UpdateLocalizedLabel();
         return dialog;
       }},
      {"AddIgnoreException",
       [] {
         auto* dialog = new AddIgnoreException();
         dialog->Init({});
         return dialog;
       }},
      {"SelectIgnorePreset", [] { return new SelectIgnorePreset(); }},
      {"EditRepositoryMapEntry",
       [] {
         // The last two arguments, repository "Art" and branch "main", are a pair that also occurs
         // in the list of repositories and branches, so the entry's current values are among the
         // choices.
         return new EditRepositoryMapEntry(false,
                                           {{"Game", {"main", "dev"}}, {"Art", {"main"}}, {"Tools", {"release-2.4"}}},
                                           "/Art", std::string("Art"), std::string("main"));
       }},
      {"SaveRepositoryMapToServer",
       [] {
         // The map lives on this lambda's stack and is gone once the dialog is returned, so the
         // pointer is good only while the constructor runs.
         const RepositoryMap map = SampleMap();
         return new SaveRepositoryMapToServer("Game-main", &map);
       }},
      {"SelectRepositoryMapFromServer", [] { return new SelectRepositoryMapFromServer(); }},
      // Without a workspace (the screenshots show them over a sample workspace).
      {"GetRevision",
       [] {
         auto* dialog = new GetRevision();
         dialog->Init(nullptr, std::make_shared<RequestSyncToRevision>());
         return dialog;
       }},
      {"MoveRenameFile", [] { return new MoveRenameFile(); }},
      {"RevertFileOps", [] { return new RevertFileOps(); }},
      {"FileOpErrorReport",
       [] {
         auto* report = new FileOpErrorReport();
         // Four failures with three different codes. The locked code occurs twice and not in
         // adjacent rows, which shows how the report treats a repeated reason.
         report->Initialize({{std::string("/Art/Models/hero.fbx"), ResultCode::FileLockedByOtherUser},
                             {std::string("/Source/game.cpp"), ResultCode::FileNotAtHeadRevision},
                             {std::string("/Art/Textures/hero_diffuse.png"), ResultCode::FileLockedByOtherUser},
                             {std::string("/Docs/readme.md"), ResultCode::RequiresWriteAccess}});
         return report;
       }},
  };
}

// A session of four files: a content merge, an edit that meets a deletion, a file merged already
// and one that needs nothing.
MergeResolutionSession SampleMergeSession() {
  using Intent = MergeResolutionOperationIntent;
  MergeResolutionSession session;
  session.WorkspaceName = "sample";
  session.WorkspaceCLId = 1042;
  session.SourceType = MergeResolutionSessionSourceType::AdvanceToLatest;
  MergeResolutionPlanSnapshot plan;
  // The session names its active plan by id. It is copied here, before the plan itself is added to
  // the session below; both have to carry the same id.
  session.ActivePlanSnapshotId = plan.SnapshotId;
  struct File {
    const char* path;
    Intent local, incoming;
    MergeResolutionRequiredAction action;
    MergeResolutionItemStatus status;
  };
  const File files[] = {
      {"/Art/Shaders/hero.shader", Intent::Edit, Intent::Edit, MergeResolutionRequiredAction::ContentMerge,
       MergeResolutionItemStatus::Pending},
      {"/Docs/design/combat.md", Intent::Edit, Intent::Delete,
       MergeResolutionRequiredAction::ManualStructuralResolution, MergeResolutionItemStatus::Pending},
      {"/Source/Game/Player.cpp", Intent::Edit, Intent::Edit, MergeResolutionRequiredAction::ContentMerge,
       MergeResolutionItemStatus::Resolved},
      {"/Source/Game/Old.cpp", Intent::Delete, Intent::Delete, MergeResolutionRequiredAction::AutomaticNoOp,
       MergeResolutionItemStatus::Pending},
  };
  // Builds two linked records for each file: the session item with its state, and the plan item
  // with the two intents and the required action. All four files use the same revisions, from 3 to
  // 5.
  for (const File& file : files) {
    MergeResolutionSessionItem item;
    item.WorkspaceRelativePath = file.path;
    item.CurrentRevision = 3;
    item.TargetRevision = 5;
    item.Status = file.status;
    item.StrategyUsed = MergeResolutionStrategy::ThreeWay;
    item.CheckpointRef = std::string("checkpoint");
    MergeResolutionPlanItem planned;
    // This id is the link between the two records, so it has to be taken from the very item that
    // is added to the session at the end of this pass.
    planned.SessionItemId = item.ItemId;
    planned.LocalIntent = file.local;
    planned.IncomingIntent = file.incoming;
    planned.RequiredAction = file.action;
    plan.Items->push_back(planned);
    session.Items->push_back(item);
  }
  // Added only after the loop, when the plan holds its four items.
  session.PlanSnapshots->push_back(plan);
  // The totals are written by hand, not counted: 4 is the length of the files array and 1 the
  // number of entries marked Resolved. A change to the array has to be repeated here.
  session.Stats->Total = 4;
  session.Stats->ManualMerged = 1;
  return session;
}

// The argument has to hold a value, since it is dereferenced without a check. Attach comes first
// because the next line moves the session away.
QWidget* MergeSessionWindow(std::optional<MergeResolutionSession> session) {
  auto* window = new MergeResolutionSessionWnd();
  window->Attach(nullptr, *session);
  window->LoadSessionData(std::move(session));
  return window;
}

std::shared_ptr<StashChangeList> SampleStash() {
  auto stash = std::make_shared<StashChangeList>();
  stash->Id = 2077;
  // A new identifier on every call, so two sample stashes never share one although their id and
  // description are equal.
  stash->GUID = NewGuidString();
  stash->Description = "Hero shading pass, half done #review #issue 1234";
  stash->IsLocal = false;
  // Only the first element spells out std::pair: the list's element type is deduced from it, and
  // the remaining braces are converted to that type.
  for (const auto& [op, file] : {std::pair{"edit", "/Art/Shaders/hero.shader"},
                                 {"add", "/Art/Shaders/hero_rim.shader"},
                                 {"delete", "/Art/Shaders/legacy.shader"}}) {
    auto operation = std::make_shared<StashChangeList::Operation>();
    operation->Op = op;
    operation->File = file;
    stash->StashOperations->push_back(operation);
  }
  return stash;
}

// The preferences window at a page; the compare and merge page shows two tools of a list that no
// settings hold.
QWidget* PreferencesAt(const char* page) {
  auto* window = new Preferences();
  window->Initialize(QString::fromLatin1(page));
  // Filled for whichever page is asked for, though only the compare page shows it. This follows
  // the window's own Initialize so that the sample tools are the last list given to the control.
  DiffMergeTools tools;
  tools.AddMeld("/usr/bin/meld");
  tools.AddKDiff3("/usr/bin/kdiff3");
  window->findChild<DiffTools*>(QStringLiteral("diffPreferences"))->Initialize(std::move(tools), window);
  return window;
}

// A side tab alone in a window of the main window's tab size.
template <class Tab>
Tab* TabWindow(const char* titleKey) {
  // Tab has to be a widget with a default constructor. Without a parent it becomes a top-level
  // window, which is why it is given a title and a size of its own.
  auto* tab = new Tab();
  tab->setWindowTitle(UIString(titleKey));
  tab->resize(980, 620);
  return tab;
}

// The settings of a workspace of "Game", whose primary file server is FS-DEFAULT with a second
// file server beside it.
QWidget* SettingsTabWithFileServers() {
  auto* tab = TabWindow<UCTabSettings>("MainWindow_Tab_Settings");
  auto database = std::make_shared<FileServerDatabase>();
  FileServerInfo primary;
  primary.Name = "FS-DEFAULT";
  primary.Endpoints = NullableStringList{std::string("fs1.example:8667"), std::string("10.0.0.5:8667")};
  FileServerInfo secondary;
  secondary.Name = "FS-OFFICE";
  secondary.Endpoints = NullableStringList{std::string("office.example:8669")};
  database->AddFileServer(primary);
  database->AddFileServer(secondary);
  // Access is tied to a server by name, so these strings have to match the names of the servers
  // added above, and "Game" has to match the repository passed to Fill below.
  database->SetFileServerAccessToRepository("FS-DEFAULT", "Game", FileServerAccess::Primary);
  database->SetFileServerAccessToRepository("FS-OFFICE", "Game", FileServerAccess::Secondary);
  WorkspaceDesc settings;
  settings.ShowIgnoredFiles = true;
  settings.ShowRepositoryOnFiles = true;
  // Name and endpoint repeat those of the second server, so the preferred choice is one that the
  // database really offers.
  settings.SecondaryFS = WorkspaceDesc::PreferredEndpoint{std::string("FS-OFFICE"), std::string("office.example:8669")};
  tab->Fill(settings, std::string("Game"), database);
  return tab;
}

// Operations of three users, one of them selected.
QWidget* ActiveOperationsTabWithRows() {
  auto* tab = TabWindow<ActiveFileOperationsUC>("MainWindow_Tab_ActiveFileOperations");
  auto users = std::make_shared<UserDatabase>();
  // These are the names the rows below refer to. Four rows share three users, as alice has two
  // operations.
  for (const char* name : {"alice", "bobby", "carol"}) {
    auto user = std::make_shared<User>();
    user->Name = name;
    users->Users->push_back(user);
  }
  tab->UpdateUsers(users);
  tab->Rows().SetEntries({
      {"alice", "alice-desk", "Game", "main", "edit", "/Art/Textures/hero_diffuse.png", 1001},
      {"bobby", "bobby-laptop", "Game", "main", "lock", "/Art/Textures/hero_normal.png", 1002},
      {"carol", "carol-ws", "Game", "release-1.2", "add", "/Source/Gameplay/Inventory.cpp", 1003},
      {"alice", "alice-desk", "Game", "main", "delete", "/Source/Legacy/OldSave.cpp", 1004},
  });
  auto* list = tab->findChild<QAbstractItemView*>(QStringLiteral("lvOps"));
  // Has to follow SetEntries: index(1, 0) is valid only when the model has at least two rows. It
  // picks the model's second row, and the Rows flag extends the selection from its first cell to
  // the whole row.
  list->selectionModel()->select(list->model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  return tab;
}

// ---- The administration window at each of its own tabs (with what the process-wide controller
// holds: nothing without one) and its dialogs ----

QWidget* MakeAdministration(Administration::Tab tab) {
  auto* window = new Administration(false);
  // The enum value is used directly as the tab index, so the order of Administration::Tab has to
  // match the order of the pages in the tab widget.
  window->Tabs()->setCurrentIndex(tab);
  return window;
}

std::vector<GalleryWindow> AdministrationGallery() {
  return {
      {"Administration", [] { return MakeAdministration(Administration::Repositories); }},
      {"Administration-Groups", [] { return MakeAdministration(Administration::Groups); }},
      {"Administration-Users", [] { return MakeAdministration(Administration::Users); }},
      {"Administration-OpenIdConnect", [] { return MakeAdministration(Administration::OpenIdConnect); }},
      {"Administration-FileServers", [] { return MakeAdministration(Administration::FileServers); }},
      {"AddFSInfo", [] { return new AddFSInfo(); }},
      {"EditFSInfo",
       [] {
         auto* dialog = new EditFSInfo();
         FileServerInfo info;
         info.Name = "FS-BERLIN";
         info.Endpoints = NullableStringList{std::string("fs-berlin.studio.example:8669")};
         info.BackupServer = true;
         dialog->Initialize(info);
         return dialog;
       }},
      {"CreateNewRepository", [] { return new CreateNewRepository(); }},
      {"CreateNewRepositoryBranch",
       [] {
         auto* dialog = new CreateNewRepositoryBranch();
         ChangeList changeList;
         changeList.R = "Game";
         changeList.B = "main";
         changeList.Id = 1042;
         dialog->Init(changeList);
         return dialog;
       }},
  };
}

}  // namespace

// The only list offered to callers. Names are not checked for duplicates across the four sources,
// so a new entry needs a name that none of them uses already.
std::vector<GalleryWindow> SharedDialogGallery() {
  std::vector<GalleryWindow> windows = {
      {"ProcessingRequest",
       [] {
         auto* dialog = new ProcessingRequest();
         // Each progress dialog gets its own request, so what one window does to its request does
         // not show in another.
         dialog->Init(nullptr, SampleRequest());
         return dialog;
       }},
      {"ProcessingRequestSmall",
       [] {
         auto* dialog = new ProcessingRequestSmall();
         dialog->Init(nullptr, SampleRequest());
         return dialog;
       }},
      {"ConfirmAction",
       [] {
         auto* dialog = new ConfirmAction();
         dialog->Init(
             UIString("UserManagementUC_Confirm_DeleteUser_Title"),
             QString::fromStdString(UIText::GetByKey("UserManagementUC_Confirm_DeleteUser_Message_Format", "alice")),
             {}, {}, true, 330);
         return dialog;
       }},
      {"ErrorMessage",
       [] {
         auto* dialog = new ErrorMessage();
         // The text comes from a result code through the resolver, so the sample shows the wording
         // a lost connection really produces. The result is local and its address is used only
         // within the call below.
         const TavrinResult failed(ResultCode::ConnectionLost);
         dialog->Init(UIString("ProcessingRequest_Error_Failed_Title"),
                      QString::fromStdString(ResultMessageResolver::GetMessage(&failed)), {});
         return dialog;
       }},
      {"EnterPassword", [] { return new EnterPassword(); }},
      {"MultiItemPicker",
       [] {
         // The second list is a subset of the first: two of the five groups.
         return new MultiItemPicker({"Admin", "Artists", "Designers", "Testers", "Writers"}, {"Artists", "Writers"});
       }},
      {"ConnectToServer", [] { return new ConnectToServer(); }},
      {"SelectCertificate", SelectCertificateWithAFile},
      {"About", [] { return new About(); }},
      {"MergeResolutionSessionWnd", [] { return MergeSessionWindow(SampleMergeSession()); }},
      {"MergeResolutionSessionWnd-NoItems",
       [] {
         // Only the session's items and statistics are taken out. The plan snapshot still holds
         // its four items, so the window meets a plan whose session items are gone.
         MergeResolutionSession empty = SampleMergeSession();
         empty.Items->clear();
         empty.Stats.reset();
         return MergeSessionWindow(empty);
       }},
      {"StashChangeListWnd",
       [] {
         auto* window = new StashChangeListWnd();
         WorkspaceCL changeList;
         changeList.Id = 1042;
         changeList.Description = "Hero shading pass #review #issue 1234";
         window->Init(nullptr, changeList);
         return window;
       }},
      {"StashChangeListWnd-Edit",
       [] {
         auto* window = new StashChangeListWnd();
         window->InitForEdit(nullptr, SampleStash());
         return window;
       }},
      {"PreferencesConnection", [] { return PreferencesAt("connection"); }},
      {"PreferencesCompareAndMerge", [] { return PreferencesAt("diff"); }},
      {"PreferencesThemeAndFont", [] { return PreferencesAt("appearance"); }},
      {"PreferencesLanguage", [] { return PreferencesAt("localization"); }},
      {"AddDiffMergeApp", [] { return new AddDiffMergeApp(); }},
      {"DiffMergeHelp", [] { return new DiffMergeHelp(); }},
      {"UCTabSettings", SettingsTabWithFileServers},
      {"ActiveFileOperationsUC", ActiveOperationsTabWithRows},
      // The administration views and their dialogs show what the process-wide controller holds
      // (nothing without one).
      {"UserManagementUC",
       [] {
         auto* view = new UserManagementUC();
         // The view is a plain widget, not a dialog, so the title and the size are given here.
         view->setWindowTitle(UIString("UserManagementUC_Header_Users"));
         view->resize(1280, 420);
         return view;
       }},
      {"GroupManagementUC",
       [] {
         auto* view = new GroupManagementUC();
         view->setWindowTitle(UIString("GroupManagementUC_Header_Groups"));
         view->resize(1400, 460);
         return view;
       }},
      {"AddUser",
       [] {
         auto* dialog = new AddUser();
         dialog->UpdateCertificateControls();
         return dialog;
       }},
      {"EditUser",
       [] {
         auto* dialog = new EditUser();
         TavrinDC* controller = TavrinDC::Instance();
         // Uses the signed-in user's name when there is one. A missing controller and a controller
         // without a user name both fall back to the sample name "alice".
         dialog->Init(controller && controller->UserName() ? *controller->UserName() : std::string("alice"));
         return dialog;
       }},
      {"AddUserGroup", [] { return new AddUserGroup(); }},
  };
  // The temporary vector lives until the loop ends, so its elements can be moved out instead of
  // copied.
  for (auto& window : ChangeListInfoGallery()) windows.push_back(std::move(window));
  for (auto& window : WorkspaceDialogGallery()) windows.push_back(std::move(window));
  for (auto& window : AdministrationGallery()) windows.push_back(std::move(window));
  return windows;
}

// Returns the strings grouped by kind of widget, not by their place on screen, with the window
// title first. Empty and repeated strings are kept. The search covers descendants at any depth.
std::vector<QString> VisibleTexts(QWidget* window) {
  std::vector<QString> texts{window->windowTitle()};
  // Asks whether the widget would be visible if the window were shown, so the texts can be
  // collected from a window that never was on screen.
  auto visible = [window](QWidget* widget) { return widget->isVisibleTo(window); };
  for (auto* label : window->findChildren<QLabel*>())
    if (visible(label)) texts.push_back(label->text());
  for (auto* button : window->findChildren<QAbstractButton*>())
    if (visible(button)) texts.push_back(button->text());
  for (auto* box : window->findChildren<QGroupBox*>())
    if (visible(box)) texts.push_back(box->title());
  // Takes the hint shown in an empty field, not what was typed into it.
  for (auto* edit : window->findChildren<QLineEdit*>())
    if (visible(edit)) texts.push_back(edit->placeholderText());
  // Tab titles and, below, menu texts are collected without the visibility test: a menu is hidden
  // until it is opened, so the test would drop its entries.
  for (auto* tabs : window->findChildren<QTabWidget*>())
    for (int i = 0; i < tabs->count(); ++i) texts.push_back(tabs->tabText(i));
  for (auto* menu : window->findChildren<QMenu*>()) {
    texts.push_back(menu->title());
    for (auto* action : menu->actions()) texts.push_back(action->text());
  }
  for (auto* view : window->findChildren<QAbstractItemView*>()) {
    if (!visible(view) || !view->model()) continue;
    // Reads the model rather than the view, so hidden columns are included, and only top-level
    // rows, so children in a tree are not. A model with 2 columns and 3 rows adds 2 headers and 6
    // cells, 8 strings in all.
    auto* model = view->model();
    for (int column = 0; column < model->columnCount(); ++column)
      texts.push_back(model->headerData(column, Qt::Horizontal).toString());
    for (int row = 0; row < model->rowCount(); ++row)
      for (int column = 0; column < model->columnCount(); ++column)
        texts.push_back(model->data(model->index(row, column)).toString());
  }
  return texts;
}

// Compares the width each text needs with the width its widget has now and returns one line for
// each that falls short. An empty result means that none of the measured texts is cut; the kinds
// skipped below are not covered by it.
std::vector<std::string> CutTexts(QWidget* window) {
  std::vector<std::string> cut;
  // A width of zero means there is no room to judge, so such a widget is left out rather than
  // reported.
  auto visible = [window](QWidget* widget) { return widget->isVisibleTo(window) && widget->width() > 0; };
  auto note = [&cut](const QWidget* widget, const QString& text, int width, int needed) {
    // One missing pixel is tolerated: for a text needing 100 pixels a width of 99 passes, while 98
    // is reported as "98 of 100 pixels".
    if (width + 1 >= needed) return;
    // Falls back to the class name, so that a widget without an object name can still be
    // recognised in the report.
    const QString name =
        widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className()) : widget->objectName();
    cut.push_back(QStringLiteral("%1 \"%2\": %3 of %4 pixels").arg(name, text).arg(width).arg(needed).toStdString());
  };
  // Removes the mnemonic marks, which are not drawn as characters: "Save &As" is measured as "Save
  // As". The parameter is a copy because remove() edits the string in place.
  auto plain = [](QString text) { return text.remove(QLatin1Char('&')); };
  for (auto* label : window->findChildren<QLabel*>()) {
    // Wrapping labels can use more lines, elided ones shorten their text on purpose, and for rich
    // text the measured string would include the markup. A single line width says nothing useful
    // about these three.
    if (!visible(label) || label->text().isEmpty() || label->wordWrap() || qobject_cast<ElidedLabel*>(label) ||
        label->textFormat() == Qt::RichText)
      continue;
    // Text width plus the label's margin on both sides and its contents margins. A text of 120
    // pixels with a margin of 2 and no contents margins needs 124.
    const int needed = label->fontMetrics().horizontalAdvance(label->text()) + 2 * label->margin() +
                       label->contentsMargins().left() + label->contentsMargins().right();
    note(label, label->text(), label->width(), needed);
  }
  for (auto* button : window->findChildren<QAbstractButton*>()) {
    if (!visible(button) || button->text().isEmpty()) continue;
    // A push button's text stands between the frame's margins; a check box's after its mark.
    const bool push = qobject_cast<QPushButton*>(button) != nullptr;
    // For a push button 6 pixels are added to the text, and an icon adds its width plus 4: text 50
    // with an icon of 16 needs 76. Other buttons use their size hint, which includes the mark.
    const int needed = push ? button->fontMetrics().horizontalAdvance(plain(button->text())) + 6 +
                                  (button->icon().isNull() ? 0 : button->iconSize().width() + 4)
                            : button->sizeHint().width();
    note(button, button->text(), button->width(), needed);
  }
  // The title needs its text width plus 8 pixels: 90 pixels of text need 98, so a box 97 wide
  // still passes and one 96 wide is reported.
  for (auto* box : window->findChildren<QGroupBox*>())
    if (visible(box) && !box->title().isEmpty())
      note(box, box->title(), box->width(), box->fontMetrics().horizontalAdvance(plain(box->title())) + 8);
  for (auto* view : window->findChildren<QAbstractItemView*>()) {
    if (!visible(view) || !view->model()) continue;
    // Stays null for a view that is neither a tree nor a table, such as a plain list. Those have
    // no columns to measure and are skipped, as are views whose header is hidden, cells included.
    QHeaderView* header = nullptr;
    if (auto* tree = qobject_cast<QTreeView*>(view)) header = tree->header();
    if (auto* table = qobject_cast<QTableView*>(view)) header = table->horizontalHeader();
    if (!header || header->isHidden()) continue;
    const QAbstractItemModel* model = view->model();
    // The last column is left out, header and cells alike, so a view with a single column is not
    // measured at all.
    for (int column = 0; column + 1 < header->count(); ++column) {
      if (header->isSectionHidden(column)) continue;
      const QString title = model->headerData(column, Qt::Horizontal).toString();
      // The header's own size hint is used here instead of the text width, as it also covers the
      // style's margins around the title.
      note(header, title, header->sectionSize(column), header->sectionSizeHint(column));
      for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, column);
        const QString text = index.data(Qt::DisplayRole).toString();
        if (text.isEmpty()) continue;
        // A spanned row draws its text across the whole width of the tree, so the width of one
        // section does not limit it.
        if (auto* tree = qobject_cast<QTreeView*>(view); tree && tree->isFirstColumnSpanned(row, QModelIndex()))
          continue;
        // The text between the margins the style keeps on either side of a cell's text.
        const int margins = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
        // With a frame margin of 2 the margins come to 2 * (2 + 1) = 6, so a text of 80 pixels
        // needs 86 and a section of 84 is reported.
        note(view, text, header->sectionSize(column), view->fontMetrics().horizontalAdvance(text) + margins);
      }
    }
  }
  return cut;
}

}  // namespace tavrin
