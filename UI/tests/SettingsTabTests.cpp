// The workspace settings side tab: the file-server fields worked out from a file-server database
// and the workspace's stored preferences; and, against a hosted server and a workspace of the
// controller, the five display switches changing and saving the workspace's settings at once, the
// preferred endpoints stored as typed or chosen, and the language refilling the tab.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>

#include "TestSupport/Workspaces.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/MainWindowTabs/UCTabSettings.h"
#include "UI/Localization/UIText.h"
#include "UI/QtControllerViews.h"
#include "UI/QtDispatcher.h"
#include "UI/tests/UITestSupport.h"

namespace tavrin::uitest {
namespace {

using Preferred = WorkspaceDesc::PreferredEndpoint;

QStringList Items(const QComboBox* box) {
  QStringList items;
  for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
  return items;
}

// What the file-server part of the tab shows.
struct Shown {
  QString primaryName, primaryEndpoint;
  QStringList primaryEndpoints;
  QStringList secondaryNames;
  QString secondaryName, secondaryEndpoint;
  QStringList secondaryEndpoints;
  friend bool operator==(const Shown&, const Shown&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Shown& s) {
    return out << s.primaryName.toStdString() << " @" << s.primaryEndpoint.toStdString() << " ["
               << s.primaryEndpoints.join(',').toStdString() << "] | " << s.secondaryName.toStdString() << " of ["
               << s.secondaryNames.join(',').toStdString() << "] @" << s.secondaryEndpoint.toStdString() << " ["
               << s.secondaryEndpoints.join(',').toStdString() << "]";
  }
};

Shown Read(const UCTabSettings& tab) {
  auto* primary = tab.findChild<QComboBox*>("cbPrimaryFSEndpoint");
  auto* names = tab.findChild<QComboBox*>("cbSecondaryFSName");
  auto* secondary = tab.findChild<QComboBox*>("cbSecondaryFSEndpoint");
  return {tab.findChild<QLineEdit*>("tbPrimaryFSName")->text(),
          primary->currentText(),
          Items(primary),
          Items(names),
          names->currentText(),
          secondary->currentText(),
          Items(secondary)};
}

// "Game" is bound to FS-A (primary, two endpoints) and FS-B (secondary); "Other" to FS-GONE, which
// the database does not list.
std::shared_ptr<FileServerDatabase> Database() {
  auto database = std::make_shared<FileServerDatabase>();
  FileServerInfo a;
  a.Name = "FS-A";
  a.Endpoints = NullableStringList{std::string("a1:8667"), std::string("a2:8667")};
  FileServerInfo b;
  b.Name = "FS-B";
  b.Endpoints = NullableStringList{std::string("b1:8669")};
  for (const auto& info : {a, b}) database->AddFileServer(info);
  database->SetFileServerAccessToRepository("FS-A", "Game", FileServerAccess::Primary);
  database->SetFileServerAccessToRepository("FS-B", "Game", FileServerAccess::Secondary);
  // A binding whose file server the database does not list.
  FileServerRepositoryBindings other;
  other.RepositoryName = "Other";
  other.AccessPerFS->InsertOrAssign("FS-GONE", FileServerAccess::Primary);
  database->RepositoryBindings->push_back(other);
  return database;
}

TEST_F(UITest, TheFileServerFieldsFollowTheRepositorysBindingsAndTheStoredPreferences) {
  const auto database = Database();
  struct Case {
    const char* name;
    std::optional<std::string> repository;
    std::shared_ptr<const FileServerDatabase> database;
    std::optional<Preferred> primary, secondary;
    Shown shown;
  };
  const QStringList none{"None"};
  const QStringList both{"None", "FS-B"};
  const QStringList aEndpoints{"a1:8667", "a2:8667"};
  const Case cases[] = {
      {"no database yet",
       std::string("Game"),
       nullptr,
       Preferred{"FS-A", "x:1"},
       std::nullopt,
       {"Not set", "", {}, none, "None", "", {}}},
      {"the bindings' primary with its first endpoint",
       std::string("Game"),
       database,
       std::nullopt,
       std::nullopt,
       {"FS-A", "a1:8667", aEndpoints, both, "None", "", {}}},
      {"the stored endpoint of that primary, listed or not",
       std::string("Game"),
       database,
       Preferred{"FS-A", "typed:9"},
       std::nullopt,
       {"FS-A", "typed:9", aEndpoints, both, "None", "", {}}},
      {"a stored primary that is not the bindings' one",
       std::string("Game"),
       database,
       Preferred{"FS-B", "b1:8669"},
       std::nullopt,
       {"FS-A", "a1:8667", aEndpoints, both, "None", "", {}}},
      {"the stored secondary with its endpoints",
       std::string("Game"),
       database,
       std::nullopt,
       Preferred{"FS-B", "b9:1"},
       {"FS-A", "a1:8667", aEndpoints, both, "FS-B", "b9:1", {"b1:8669"}}},
      {"a primary the database does not list",
       std::string("Other"),
       database,
       Preferred{"FS-GONE", "g:1"},
       std::nullopt,
       {"Not set", "", {}, none, "None", "", {}}},
      {"a repository without bindings",
       std::string("Art"),
       database,
       std::nullopt,
       std::nullopt,
       {"Not set", "", {}, none, "None", "", {}}},
      {"a workspace without a link",
       std::nullopt,
       database,
       std::nullopt,
       std::nullopt,
       {"Not set", "", {}, none, "None", "", {}}},
  };
  UCTabSettings tab;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceDesc settings;
    settings.PrimaryFS = c.primary;
    settings.SecondaryFS = c.secondary;
    settings.ShowDeletedFiles = true;
    tab.Fill(settings, c.repository, c.database);
    EXPECT_EQ(Read(tab), c.shown);
    // The switches are shown whether or not the database is known.
    EXPECT_TRUE(tab.findChild<QCheckBox*>("chkbShowRemoved")->isChecked());
    EXPECT_FALSE(tab.findChild<QCheckBox*>("chkbShowIgnored")->isChecked());
  }
  // Choosing a secondary file server lists its endpoints (none lists nothing).
  tab.Fill(WorkspaceDesc(), std::string("Game"), database);
  auto* names = tab.findChild<QComboBox*>("cbSecondaryFSName");
  TavrinDC controller(nullptr, nullptr);
  tab.SetController(&controller);
  names->setCurrentIndex(1);
  EXPECT_TRUE(Read(tab).secondaryEndpoints.isEmpty());  // the controller has no database
  tab.UpdateSecondaryFSEndpoints(database.get());
  EXPECT_EQ(Read(tab).secondaryEndpoints, QStringList{"b1:8669"});
  names->setCurrentIndex(0);
  tab.UpdateSecondaryFSEndpoints(database.get());
  EXPECT_TRUE(Read(tab).secondaryEndpoints.isEmpty());
}

// A controller logged in to a hosted server, with a workspace of "Game" it created; the tab shows it.
class SettingsTabTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    server_.Start();
    ASSERT_FALSE(HasFatalFailure());
    folder_ = MakeTempDir("settings-tab");
    controller_ = std::make_unique<TavrinDC>(&QtDispatcher::Instance(), &views_);
    views_.SetController(controller_.get());
    controller_->Initialize(false);
    controller_->Connect(server_.Endpoint(), workspacetest::kLiveAdmin, workspacetest::kLivePassword, false,
                         std::nullopt, server_.Thumbprint(), std::nullopt, false, nullptr, nullptr);
    ASSERT_TRUE(WaitFor([&] { return controller_->IsConnected(); }, 30000));
    RepositoryMap map("Game-main");
    map.Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
    bool done = false;
    controller_->CreateWorkspace(kName, (folder_ / kName).string(), map, std::nullopt, std::nullopt, nullptr,
                                 [&] { done = true; });
    ASSERT_TRUE(WaitFor([&] { return done; }, 60000));
    // The workspace the controller made, as its views see it; its settings file is read from disk.
    workspace_ = controller_->GetWorkspace(kName);
    ASSERT_TRUE(workspace_);
    RefreshFileServers();
    tab_ = std::make_unique<UCTabSettings>();
    tab_->SetController(controller_.get());
    tab_->WorkspaceName = kName;
    tab_->UpdateWorkspaceSettingsUI();
    tab_->show();
  }
  void TearDown() override {
    tab_.reset();
    workspace_.reset();
    controller_->Shutdown();
    controller_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
    UITest::TearDown();
  }
  // The controller fetches the file-server database again.
  void RefreshFileServers() {
    const auto before = controller_->GetFSDatabase();
    controller_->AddRequest(std::make_shared<TavrinDC::RequestGetFSDatabase>());
    ASSERT_TRUE(WaitFor([&] { return controller_->GetFSDatabase() && controller_->GetFSDatabase() != before; }, 30000));
  }
  // The settings as the workspace's description file holds them.
  std::unique_ptr<WorkspaceDesc> Saved() const {
    return Utils::LoadAndDeserializeFromFile<WorkspaceDesc>(*Utils::GetWorkspaceDescriptionPath(workspace_->Name()),
                                                            std::nullopt, false);
  }
  QCheckBox* Box(const char* name) const { return tab_->findChild<QCheckBox*>(name); }
  QComboBox* Combo(const char* name) const { return tab_->findChild<QComboBox*>(name); }
  void Apply() const {
    tab_->findChild<QPushButton*>("btnApplyEndpoints")->click();
    tab_->WaitForPendingStores();
  }

  static constexpr const char* kName = "settings";
  workspacetest::LiveServer server_;
  fs::path folder_;
  QtControllerViews views_;
  std::unique_ptr<TavrinDC> controller_;
  std::shared_ptr<WorkspaceReader> workspace_;
  std::unique_ptr<UCTabSettings> tab_;
};

TEST_F(SettingsTabTest, TheDisplaySwitchesChangeAndSaveTheWorkspaceAtOnce) {
  // The setters raise the change on the thread that calls them; the worker's own changes are not
  // counted.
  std::atomic<int> notified{0};
  const int handle = workspace_->AddChangeListsUpdatedHandler([&] {
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) ++notified;
  });
  for (const char* name :
       {"chkbShowIgnored", "chkbShowIgnoredOnly", "chkbShowRemoved", "chkbShowAccessRight", "chkbShowRepository"})
    EXPECT_FALSE(Box(name)->isChecked()) << name;

  // "Only ignored" brings "ignored" with it; clearing "ignored" takes "only ignored" away.
  Box("chkbShowIgnoredOnly")->click();
  EXPECT_TRUE(Box("chkbShowIgnored")->isChecked());
  EXPECT_TRUE(workspace_->Settings().ShowIgnoredFiles);
  EXPECT_TRUE(workspace_->Settings().ShowOnlyIgnoredFiles);
  ASSERT_TRUE(Saved());
  EXPECT_TRUE(Saved()->ShowOnlyIgnoredFiles);
  EXPECT_EQ(notified.exchange(0), 1);  // one change: the second box's setter changed nothing more
  Box("chkbShowIgnored")->click();
  EXPECT_FALSE(Box("chkbShowIgnoredOnly")->isChecked());
  EXPECT_FALSE(workspace_->Settings().ShowIgnoredFiles);
  EXPECT_FALSE(Saved()->ShowIgnoredFiles);
  EXPECT_FALSE(Saved()->ShowOnlyIgnoredFiles);
  EXPECT_EQ(notified.exchange(0), 2);  // "only ignored" cleared first, then "ignored"

  struct Switch {
    const char* box;
    bool WorkspaceDesc::*setting;
  };
  const Switch switches[] = {{"chkbShowRemoved", &WorkspaceDesc::ShowDeletedFiles},
                             {"chkbShowAccessRight", &WorkspaceDesc::ShowAccessRightsOnFiles},
                             {"chkbShowRepository", &WorkspaceDesc::ShowRepositoryOnFiles}};
  for (const Switch& s : switches) {
    SCOPED_TRACE(s.box);
    Box(s.box)->click();
    EXPECT_TRUE(workspace_->Settings().*s.setting);
    EXPECT_TRUE((*Saved()).*s.setting);
    Box(s.box)->click();
    EXPECT_FALSE(workspace_->Settings().*s.setting);
    EXPECT_FALSE((*Saved()).*s.setting);
    EXPECT_EQ(notified.exchange(0), 2);
  }
  // Filling the tab from the settings changes nothing.
  workspace_->SetShowRemoved(true);
  notified = 0;
  tab_->UpdateWorkspaceSettingsUI();
  EXPECT_TRUE(Box("chkbShowRemoved")->isChecked());
  EXPECT_EQ(notified.load(), 0);

  // A workspace the controller does not have: the tab stays as it is and changes nothing.
  tab_->WorkspaceName = "gone";
  tab_->UpdateWorkspaceSettingsUI();
  EXPECT_TRUE(Box("chkbShowRemoved")->isChecked());
  Box("chkbShowRemoved")->click();
  EXPECT_TRUE(workspace_->Settings().ShowDeletedFiles);
  EXPECT_EQ(notified.load(), 0);
  workspace_->RemoveHandler(handle);
}

TEST_F(SettingsTabTest, TheEndpointsAreStoredAsTypedOrChosen) {
  // The repository's primary file server is the server's own.
  const QString primary = tab_->findChild<QLineEdit*>("tbPrimaryFSName")->text();
  ASSERT_EQ(primary, "FS-DEFAULT");
  ASSERT_GE(Combo("cbPrimaryFSEndpoint")->count(), 1);
  EXPECT_EQ(Items(Combo("cbSecondaryFSName")), QStringList{"None"});

  // A typed endpoint that the file server does not list, and no secondary.
  Combo("cbPrimaryFSEndpoint")->setEditText("typed.example:9000");
  Apply();
  auto stored = workspace_->Settings();
  ASSERT_TRUE(stored.PrimaryFS);
  EXPECT_EQ(stored.PrimaryFS->FSName, "FS-DEFAULT");
  EXPECT_EQ(stored.PrimaryFS->Endpoint, "typed.example:9000");
  EXPECT_FALSE(stored.SecondaryFS);
  ASSERT_TRUE(Saved());
  EXPECT_EQ(Saved()->PrimaryFS->Endpoint, "typed.example:9000");

  // A second file server bound as secondary reaches the tab with the next database.
  auto admin = server_.Admin();
  FileServerInfo office;
  office.Name = "FS-OFFICE";
  office.Endpoints = NullableStringList{std::string("office.example:8669"), std::string("10.1.1.1:8669")};
  ASSERT_EQ(admin->CreateFSInfo(office, "Office.Pass-1").Code, ResultCode::Ok);
  ASSERT_EQ(admin->SetFSAccessToRepository("FS-OFFICE", "Game", FileServerAccess::Secondary).Code, ResultCode::Ok);
  RefreshFileServers();
  tab_->UpdateWorkspaceSettingsUI();
  // The stored primary endpoint is shown again.
  EXPECT_EQ(Combo("cbPrimaryFSEndpoint")->currentText(), "typed.example:9000");
  EXPECT_EQ(Items(Combo("cbSecondaryFSName")), (QStringList{"None", "FS-OFFICE"}));
  Combo("cbSecondaryFSName")->setCurrentIndex(1);
  EXPECT_EQ(Items(Combo("cbSecondaryFSEndpoint")), (QStringList{"office.example:8669", "10.1.1.1:8669"}));
  Combo("cbSecondaryFSEndpoint")->setCurrentIndex(1);
  Apply();
  stored = workspace_->Settings();
  ASSERT_TRUE(stored.SecondaryFS);
  EXPECT_EQ(stored.SecondaryFS->FSName, "FS-OFFICE");
  EXPECT_EQ(stored.SecondaryFS->Endpoint, "10.1.1.1:8669");
  tab_->UpdateWorkspaceSettingsUI();
  EXPECT_EQ(Combo("cbSecondaryFSName")->currentText(), "FS-OFFICE");
  EXPECT_EQ(Combo("cbSecondaryFSEndpoint")->currentText(), "10.1.1.1:8669");

  // "None" in the language in force clears the secondary preference.
  ApplyCulture("fr-FR");
  const QString frenchNone = QString::fromStdString(UIText::GetByKey("SelectCertificate_Source_None"));
  ASSERT_NE(frenchNone, "None");
  // The language change refilled the tab.
  EXPECT_EQ(Combo("cbSecondaryFSName")->itemText(0), frenchNone);
  EXPECT_EQ(Combo("cbSecondaryFSName")->currentText(), "FS-OFFICE");
  Combo("cbSecondaryFSName")->setCurrentIndex(0);
  Apply();
  EXPECT_FALSE(workspace_->Settings().SecondaryFS);
  EXPECT_FALSE(Saved()->SecondaryFS);
  EXPECT_EQ(workspace_->Settings().PrimaryFS->Endpoint, "typed.example:9000");
}

}  // namespace
}  // namespace tavrin::uitest
