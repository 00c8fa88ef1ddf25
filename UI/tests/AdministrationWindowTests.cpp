// The administration window against a hosted server, with the process-wide controller connected as
// the administrator: the tab it opens at, the repositories with their branches and their removal,
// the file servers with the access of each to the repositories, the confirmations and the
// refusals, and the buttons while the controller is not connected.
#include <QListView>
#include <QMenu>
#include <QTabWidget>
#include <QTreeView>

#include "UI/Controls/Administration/GroupManagementUC.h"
#include "UI/Controls/Administration/RepositoryAdministrationView.h"
#include "UI/Localization/ResultMessageResolver.h"
#include "UI/Localization/UIText.h"
#include "UI/Windows/Administration/AddFSInfo.h"
#include "UI/Windows/Administration/Administration.h"
#include "UI/Windows/Administration/CreateNewRepository.h"
#include "UI/Windows/Administration/EditFSInfo.h"
#include "UI/Windows/ConnectToServer.h"
#include "UI/tests/AdministrationWindowTestSupport.h"

namespace tavrin::uitest {
namespace {

class AdministrationWindowTest : public AdministrationWindowTestBase {
 protected:
  Administration* Open(Administration::Tab tab, bool requiresAdmin = false) {
    Administration* window = Administration::Open(Owner(), tab, requiresAdmin);
    EXPECT_TRUE(WaitFor([&] { return window->isVisible(); }));
    return window;
  }
  static RepositoryAdministrationView* Repositories(Administration* window) {
    return window->findChild<RepositoryAdministrationView*>("projectsView");
  }
  static QStringList Labels(RepositoryAdministrationView* view) {
    QStringList labels;
    for (int row = 0; row < view->model()->rowCount(); ++row) labels << view->model()->index(row, 0).data().toString();
    return labels;
  }
  static QStringList FileServerNames(Administration* window) {
    QStringList names;
    for (const auto& row : window->FileServerRows().Rows()) names << QString::fromStdString(row.Name);
    return names;
  }
  // "repository=access" per row of the access list.
  static QStringList AccessRows(Administration* window) {
    QStringList rows;
    const auto& model = window->AccessRows();
    for (int row = 0; row < model.rowCount(); ++row)
      rows << model.index(row, 0).data().toString() + "=" + model.index(row, 1).data().toString();
    return rows;
  }
  static void SelectFileServer(Administration* window, const std::string& name) {
    auto* list = window->findChild<QListView*>("lbFileServers");
    const int row = window->FileServerRows().Find(name);
    ASSERT_GE(row, 0) << name;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(row, 0)).center());
    ASSERT_EQ(window->SelectedFileServer(), name);
  }
  // A right press on a row of a list (with row -1, below the rows).
  static void RightPressAt(QAbstractItemView* view, int row) {
    if (row >= 0)
      RightPressRow(view, view->model()->index(row, 0));
    else
      RightPress(view, EmptySpace(view));
  }
  static QStringList MenuTexts(QMenu* menu) {
    QStringList texts;
    if (menu)
      for (QAction* action : menu->actions()) texts << action->text();
    return texts;
  }
  void CreateFileServer(const std::string& name) {
    auto request = std::make_shared<TavrinDC::RequestCreateFSInfo>();
    FileServerInfo info;
    info.Name = name;
    request->Info = info;
    request->Password = "Fs.Pass-1";
    ASSERT_FALSE(Run(request)->Result());
  }
};

TEST_F(AdministrationWindowTest, OpensAtTheTabAskedForOrAtGroupsWhenTheServerHasNoAdministrator) {
  struct Case {
    Administration::Tab tab;
    bool requiresAdmin;
    int shown;
  };
  for (const Case& c : {Case{Administration::FileServers, false, 4}, Case{Administration::OpenIdConnect, false, 3},
                        Case{Administration::Repositories, false, 0}, Case{Administration::FileServers, true, 1},
                        Case{Administration::Repositories, true, 1}}) {
    SCOPED_TRACE(std::to_string(c.tab) + (c.requiresAdmin ? " requires admin" : ""));
    QPointer<Administration> window = Open(c.tab, c.requiresAdmin);
    EXPECT_EQ(window->Tabs()->currentIndex(), c.shown);
    EXPECT_EQ(window->parentWidget(), Owner());
    EXPECT_TRUE(window->isModal());
    EXPECT_EQ(window->windowTitle(), "Administration");
    window->close();
    ASSERT_TRUE(WaitFor([&] { return window.isNull(); }));
  }
  // The tabs in their order, each with its view.
  QPointer<Administration> window = Open(Administration::Repositories);
  QStringList tabs;
  for (int i = 0; i < window->Tabs()->count(); ++i) tabs << window->Tabs()->tabText(i);
  EXPECT_EQ(tabs, (QStringList{"Repositories", "Groups", "Users", "OpenID Connect", "File Servers"}));
  for (const auto& [tab, view] :
       {std::pair{"tabRepositories", "projectsView"}, std::pair{"tabGroups", "GroupManagement"},
        std::pair{"tabUsers", "UserManagement"}, std::pair{"tabOpenIdConnect", "oidcConfiguration"}}) {
    auto* page = window->findChild<QWidget*>(tab);
    ASSERT_TRUE(page) << tab;
    EXPECT_TRUE(page->findChild<QWidget*>(view)) << view;
  }

  // The user and group views follow the user database: a group made elsewhere shows once the
  // controller has read it again.
  MakeGroup("Artists");
  Refresh();
  ASSERT_TRUE(window->GroupManagement());
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& group : window->GroupManagement()->Model().Items())
      if (group.Name == "Artists") return true;
    return false;
  }));
}

TEST_F(AdministrationWindowTest, TheRepositoryViewListsBranchesUnderTheirRepositoryAndKeepsTheSelectedRow) {
  CreateRepository("alpha");
  CreateBranch("alpha", "dev");
  CreateRepository("beta");
  Administration* window = Open(Administration::Repositories);
  RepositoryAdministrationView* view = Repositories(window);

  // Every repository of the server in its order, each followed by its branches.
  QStringList expected;
  for (const auto& [repository, branches] : controller_->RepositoryBranches()) {
    expected << QString::fromStdString("Repository: " + repository);
    for (const auto& branch : branches) expected << QString::fromStdString("Branch: " + branch);
  }
  ASSERT_EQ(Labels(view), expected);
  const int alpha = static_cast<int>(expected.indexOf("Repository: alpha"));
  ASSERT_GE(alpha, 0);
  EXPECT_EQ(expected.mid(alpha, 3), (QStringList{"Repository: alpha", "Branch: main", "Branch: dev"}));
  EXPECT_EQ(expected.count(), 7);  // Game, alpha and beta, with their branches

  // The branch "main" of beta, told apart from the other "main" rows by its key, stays selected
  // when rows arrive above it.
  const int betaMain = static_cast<int>(expected.indexOf("Repository: beta")) + 1;
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(betaMain, 0)).center());
  EXPECT_EQ(view->GetSelectedItemKey(), "branch:beta:main");
  CreateBranch("alpha", "feature");
  CreateRepository("aardvark");
  ASSERT_TRUE(WaitFor(
      [&] { return Labels(view).contains("Branch: feature") && Labels(view).contains("Repository: aardvark"); }));
  EXPECT_EQ(view->GetSelectedItemKey(), "branch:beta:main");
  EXPECT_EQ(view->selectionModel()->selectedRows().front().data().toString(), "Branch: main");

  // The language changes the row texts.
  ApplyCulture("fr-FR");
  EXPECT_EQ(view->model()->index(0, 0).data().toString().toStdString(),
            UIText::GetByKey("RepositoryAdministrationView_Label_Repository_Format",
                             controller_->RepositoryBranches().front().first));
  ApplyCulture("en-US");
}

TEST_F(AdministrationWindowTest, TheContextMenuRemovesARepositoryOrABranchAfterAConfirmation) {
  CreateRepository("alpha");
  CreateBranch("alpha", "dev");
  Administration* window = Open(Administration::Repositories);
  RepositoryAdministrationView* view = Repositories(window);
  auto rowOf = [&](const QString& label) { return static_cast<int>(Labels(view).indexOf(label)); };
  const int alpha = rowOf("Repository: alpha");
  ASSERT_GE(alpha, 0);

  // The menu for the row under the pointer: "main" can never be removed.
  RightPressAt(view, alpha + 1);
  EXPECT_EQ(view->GetSelectedItemKey(), "branch:alpha:main");
  ASSERT_TRUE(view->ContextMenu());
  EXPECT_EQ(MenuTexts(view->ContextMenu()), QStringList{"Remove branch"});
  EXPECT_FALSE(view->ContextMenu()->actions().front()->isEnabled());
  RightPressAt(view, alpha + 2);
  ASSERT_TRUE(view->ContextMenu());
  EXPECT_TRUE(view->ContextMenu()->actions().front()->isEnabled());
  RightPressAt(view, alpha);
  EXPECT_EQ(MenuTexts(view->ContextMenu()), QStringList{"Remove repository"});
  // Below the rows: no menu, no selection. A left press only selects.
  RightPressAt(view, -1);
  EXPECT_FALSE(view->ContextMenu());
  EXPECT_FALSE(view->GetSelectedItemKey());
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(alpha, 0)).center());
  EXPECT_EQ(view->GetSelectedItemKey(), "repository:alpha");
  EXPECT_FALSE(view->ContextMenu());

  // Removing the branch dev: cancelled first, then confirmed.
  RightPressAt(view, rowOf("Branch: dev"));
  Choose(view->ContextMenu(), "miRemoveBranch");
  EXPECT_EQ(AnswerConfirmation(false),
            "Are you sure you want to delete the branch 'dev' from repository 'alpha'? This is irreversible.");
  Drain();
  EXPECT_TRUE(Labels(view).contains("Branch: dev"));
  RightPressAt(view, rowOf("Branch: dev"));
  Choose(view->ContextMenu(), "miRemoveBranch");
  AnswerConfirmation(true);
  ASSERT_TRUE(WaitFor([&] { return !Labels(view).contains("Branch: dev"); }, 30000));
  WaitForProgressToClose();
  EXPECT_FALSE(view->GetSelectedItemKey());  // the removed row leaves no selection

  // Removing the repository takes its rows away, on the server too.
  RightPressAt(view, rowOf("Repository: alpha"));
  Choose(view->ContextMenu(), "miRemoveRepository");
  EXPECT_EQ(AnswerConfirmation(true),
            "Are you sure you want to delete the repository 'alpha' and all of its branches? This is irreversible.");
  ASSERT_TRUE(WaitFor([&] { return !Labels(view).contains("Repository: alpha"); }, 30000));
  EXPECT_EQ(Labels(view).count(), 2);  // Game and its main branch
  WaitForProgressToClose();
  const auto repositories = ServerRepositories();
  EXPECT_EQ(std::count(repositories.begin(), repositories.end(), "alpha"), 0);
}

TEST_F(AdministrationWindowTest, ARemovalTheServerRefusesIsReportedAndTheRowsStay) {
  CreateRepository("alpha");
  Administration* window = Open(Administration::Repositories);
  RepositoryAdministrationView* view = Repositories(window);
  // Gone from the server behind the controller's back: the controller still lists it.
  ASSERT_EQ(server_.Admin()->DeleteRepository("alpha").Code, ResultCode::Ok);
  const QStringList before = Labels(view);
  RightPressAt(view, static_cast<int>(before.indexOf("Repository: alpha")));
  Choose(view->ContextMenu(), "miRemoveRepository");
  AnswerConfirmation(true);
  const auto [title, message] = TakeTitledError();
  EXPECT_EQ(title, "Failed");
  const TavrinResult refused(ResultCode::InvalidRepository);
  EXPECT_EQ(message.toStdString(), ResultMessageResolver::GetMessage(&refused));
  WaitForProgressToClose();
  EXPECT_EQ(Labels(view), before);
}

TEST_F(AdministrationWindowTest, TheFileServersTabListsEachFileServerWithItsAccessPerRepository) {
  CreateRepository("alpha");
  Administration* window = Open(Administration::FileServers);
  // The default file server alone, selected, with one row per repository; it is the primary file
  // server of every repository made on this server.
  EXPECT_EQ(FileServerNames(window), QStringList{"FS-DEFAULT"});
  EXPECT_EQ(window->SelectedFileServer(), "FS-DEFAULT");
  EXPECT_EQ(AccessRows(window), (QStringList{"Game=Primary", "alpha=Primary"}));
  auto* access = window->findChild<QTreeView*>("lvBlahblah");
  EXPECT_EQ(access->model()->headerData(0, Qt::Horizontal).toString(), "Repository");
  EXPECT_EQ(access->model()->headerData(1, Qt::Horizontal).toString(), "Access");

  // A new file server arrives in the list; the selection stays where it was; the new one has no
  // access anywhere.
  CreateFileServer("FS-BERLIN");
  ASSERT_TRUE(WaitFor([&] { return FileServerNames(window).contains("FS-BERLIN"); }));
  EXPECT_EQ(window->SelectedFileServer(), "FS-DEFAULT");
  SelectFileServer(window, "FS-BERLIN");
  EXPECT_EQ(AccessRows(window), (QStringList{"Game=No access", "alpha=No access"}));

  // A repository made meanwhile adds its row to the selected file server's list.
  CreateRepository("beta");
  ASSERT_TRUE(WaitFor([&] { return AccessRows(window).contains("beta=No access"); }));
  EXPECT_EQ(window->SelectedFileServer(), "FS-BERLIN");

  // The access texts follow the language without a new fetch.
  ApplyCulture("es-ES");
  ASSERT_TRUE(WaitFor([&] {
    return window->AccessRows().index(0, 1).data().toString().toStdString() ==
           UIText::GetByKey("Administration_FileServerAccess_NoAccess");
  }));
  ApplyCulture("en-US");
}

TEST_F(AdministrationWindowTest, TheAccessMenuOffersPrimaryOnlyWhileNoFileServerOfTheRepositoryHoldsIt) {
  CreateFileServer("FS-BERLIN");
  Administration* window = Open(Administration::FileServers);
  ASSERT_TRUE(WaitFor([&] { return FileServerNames(window).contains("FS-BERLIN"); }));
  auto* access = window->findChild<QTreeView*>("lvBlahblah");

  // Game's primary file server is FS-DEFAULT: neither file server is offered Primary.
  SelectFileServer(window, "FS-BERLIN");
  RightPressAt(access, 0);
  EXPECT_EQ(MenuTexts(window->AccessContextMenu()), (QStringList{"Secondary", "Backup", "No access"}));
  Choose(window->AccessContextMenu(), "miAccessSecondary");
  ASSERT_TRUE(WaitFor([&] { return AccessRows(window) == QStringList{"Game=Secondary"}; }, 30000));
  EXPECT_EQ(window->SelectedFileServer(), "FS-BERLIN");

  SelectFileServer(window, "FS-DEFAULT");
  RightPressAt(access, 0);
  EXPECT_EQ(MenuTexts(window->AccessContextMenu()), (QStringList{"Secondary", "Backup", "No access"}));
  Choose(window->AccessContextMenu(), "miAccessNoAccess");
  ASSERT_TRUE(WaitFor([&] { return AccessRows(window) == QStringList{"Game=No access"}; }, 30000));

  // Without a primary file server Primary comes first, and the server takes it.
  SelectFileServer(window, "FS-BERLIN");
  RightPressAt(access, 0);
  EXPECT_EQ(MenuTexts(window->AccessContextMenu()), (QStringList{"Primary", "Secondary", "Backup", "No access"}));
  Choose(window->AccessContextMenu(), "miAccessPrimary");
  ASSERT_TRUE(WaitFor([&] { return AccessRows(window) == QStringList{"Game=Primary"}; }, 30000));
  const auto database = ServerFSDatabase();
  ASSERT_TRUE(database);
  EXPECT_EQ(database->GetFileServerRepositoryBindings("Game")->GetPrimaryFSName(), "FS-BERLIN");

  // A right press below the rows opens nothing and takes the menu away.
  RightPressAt(access, -1);
  EXPECT_FALSE(window->AccessContextMenu());
  EXPECT_FALSE(access->selectionModel()->hasSelection());
}

TEST_F(AdministrationWindowTest, RemovingAFileServerAsksFirstAndTheServerKeepsTheDefaultOne) {
  CreateFileServer("FS-BERLIN");
  Administration* window = Open(Administration::FileServers);
  ASSERT_TRUE(WaitFor([&] { return FileServerNames(window).contains("FS-BERLIN"); }));
  SelectFileServer(window, "FS-BERLIN");

  // Cancelled: nothing changes.
  window->findChild<QPushButton*>("btnRemoveFileServer")->click();
  EXPECT_EQ(AnswerConfirmation(false), "Are you sure you want to delete the file server 'FS-BERLIN'?");
  Drain();
  EXPECT_EQ(FindTopLevel<ProcessingRequest>(), nullptr);
  EXPECT_TRUE(ServerFSDatabase()->GetFileServerInfo("FS-BERLIN"));

  // Confirmed: gone from the server and the list, whose first entry is then selected.
  window->findChild<QPushButton*>("btnRemoveFileServer")->click();
  AnswerConfirmation(true);
  ASSERT_TRUE(WaitFor([&] { return !FileServerNames(window).contains("FS-BERLIN"); }, 30000));
  WaitForProgressToClose();
  EXPECT_EQ(window->SelectedFileServer(), "FS-DEFAULT");
  EXPECT_EQ(AccessRows(window), QStringList{"Game=Primary"});
  EXPECT_FALSE(ServerFSDatabase()->GetFileServerInfo("FS-BERLIN"));

  // The default file server cannot be deleted: the refusal is reported, the list stays.
  window->findChild<QPushButton*>("btnRemoveFileServer")->click();
  AnswerConfirmation(true);
  const auto [title, message] = TakeTitledError();
  EXPECT_EQ(title, "Failed");
  const TavrinResult refused(ResultCode::FileServerCannotBeDeleted);
  EXPECT_EQ(message.toStdString(), ResultMessageResolver::GetMessage(&refused));
  EXPECT_EQ(FileServerNames(window), QStringList{"FS-DEFAULT"});
}

TEST_F(AdministrationWindowTest, TheButtonsOpenTheirDialogsAndTheConnectionDialogWhileNotConnected) {
  Administration* window = Open(Administration::FileServers);
  struct Case {
    const char* button;
    std::function<QWidget*()> find;
  };
  const Case cases[] = {
      {"btnAddFileServer", [] { return FindTopLevel<AddFSInfo>(); }},
      {"btnEditFileServer", [] { return FindTopLevel<EditFSInfo>(); }},
      {"btnCreateNewProject", [] { return FindTopLevel<CreateNewRepository>(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    window->findChild<QPushButton*>(c.button)->click();
    QWidget* dialog = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (dialog = c.find()) != nullptr; }));
    EXPECT_EQ(dialog->parentWidget(), window);
    EXPECT_TRUE(dialog->isModal());
    dialog->close();
    ASSERT_TRUE(WaitFor([&] { return c.find() == nullptr; }));
  }

  // Not connected: each button opens the connection dialog instead, and nothing else.
  Disconnect();
  for (const char* button : {"btnAddFileServer", "btnEditFileServer", "btnRemoveFileServer", "btnCreateNewProject"}) {
    SCOPED_TRACE(button);
    window->findChild<QPushButton*>(button)->click();
    ConnectToServer* dialog = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (dialog = FindTopLevel<ConnectToServer>()) != nullptr; }));
    EXPECT_EQ(FindTopLevel<AddFSInfo>(), nullptr);
    EXPECT_EQ(FindTopLevel<EditFSInfo>(), nullptr);
    EXPECT_EQ(FindTopLevel<ConfirmAction>(), nullptr);
    EXPECT_EQ(FindTopLevel<CreateNewRepository>(), nullptr);
    dialog->close();
    ASSERT_TRUE(WaitFor([&] { return FindTopLevel<ConnectToServer>() == nullptr; }));
  }
}

}  // namespace
}  // namespace tavrin::uitest
