// The repository-map editor control and the repository-map dialogs: the entry dialog's fields and
// its one refusal; the control's menu, its refusals and its independent copy; storing a map on a
// hosted server and choosing one of the server's maps.
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QVBoxLayout>

#include "TestSupport/Workspaces.h"
#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/RepositoryLinksUC.h"
#include "UI/QtControllerViews.h"
#include "UI/QtDispatcher.h"
#include "UI/Windows/EditRepositoryMapEntry.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/Windows/SaveRepositoryMapToServer.h"
#include "UI/Windows/SelectRepositoryMapFromServer.h"
#include "UI/tests/DialogTestSupport.h"

namespace tavrin::uitest {
namespace {

using workspacetest::kLiveAdmin;
using workspacetest::kLivePassword;
using Table = EditRepositoryMapEntry::RepositoryTable;

std::vector<std::string> Texts(const QComboBox* box) {
  std::vector<std::string> texts;
  for (int i = 0; i < box->count(); ++i) texts.push_back(box->itemText(i).toStdString());
  return texts;
}

RepositoryMap MapOf(const std::string& name, const std::vector<RepositoryMap::Entry>& entries) {
  RepositoryMap map{std::string(name)};
  for (const auto& entry : entries) map.Entries->push_back(entry);
  return map;
}

std::vector<RepositoryMap::Entry> EntriesOf(const RepositoryMap& map) {
  std::vector<RepositoryMap::Entry> entries;
  for (const auto& entry : *map.Entries) entries.push_back(*entry);
  return entries;
}

class RepositoryMapTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    owner_ = std::make_unique<QWidget>();
    owner_->resize(800, 600);
    owner_->show();
  }
  void TearDown() override {
    owner_.reset();
    UITest::TearDown();
  }
  EditRepositoryMapEntry* Open(bool newEntry, const std::string& path, std::optional<std::string> repository,
                               std::optional<std::string> branch) {
    auto* dialog = new EditRepositoryMapEntry(newEntry, table_, path, repository, branch);
    ShowKept(dialog, owner_.get());
    EXPECT_TRUE(WaitFor([&] { return dialog->isVisible(); }));
    return dialog;
  }
  static QComboBox* Repositories(QWidget* d) { return d->findChild<QComboBox*>("cbSelectRepository"); }
  static QComboBox* Branches(QWidget* d) { return d->findChild<QComboBox*>("cbSelectRepositoryBranch"); }
  static QLineEdit* Path(QWidget* d) { return d->findChild<QLineEdit*>("tbPath"); }

  Table table_{{"Game", {"main", "dev"}}, {"Art", {"main"}}, {"Empty", {}}};
  std::unique_ptr<QWidget> owner_;
};

TEST_F(RepositoryMapTest, TheEntryDialogOffersTheTableAndReturnsWhatWasChosen) {
  // Adding: "/" editable, no repository, no branches; a repository offers its branches, the first chosen.
  EditRepositoryMapEntry* add = Open(true, "/", std::nullopt, std::nullopt);
  EXPECT_EQ(add->windowTitle(), "Add new repository link");
  EXPECT_EQ(Path(add)->text(), "/");
  EXPECT_TRUE(Path(add)->isEnabled());
  EXPECT_EQ(Texts(Repositories(add)), (std::vector<std::string>{"Game", "Art", "Empty"}));
  EXPECT_EQ(Repositories(add)->currentIndex(), -1);
  EXPECT_EQ(Branches(add)->count(), 0);
  Repositories(add)->setCurrentIndex(0);
  EXPECT_EQ(Texts(Branches(add)), (std::vector<std::string>{"main", "dev"}));
  EXPECT_EQ(Branches(add)->currentText(), "main");
  Repositories(add)->setCurrentIndex(2);  // a repository without branches
  EXPECT_EQ(Branches(add)->count(), 0);
  EXPECT_EQ(Branches(add)->currentIndex(), -1);
  Repositories(add)->setCurrentIndex(0);
  Branches(add)->setCurrentIndex(1);
  // A path without its leading "/" comes back as typed; Enter presses Set.
  Path(add)->setText("art\\textures");
  QTest::keyClick(Path(add), Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return !add->isVisible(); }));
  ASSERT_TRUE(add->ResultEntry());
  EXPECT_EQ(*add->ResultEntry(), (RepositoryMap::Entry{"art\\textures", "Game", "dev"}));

  // Editing: the given repository and branch chosen, the initial choice keeping the branch.
  EditRepositoryMapEntry* edit = Open(false, "/art", std::string("Game"), std::string("dev"));
  EXPECT_EQ(edit->windowTitle(), "Edit repository link");
  EXPECT_TRUE(Path(edit)->isEnabled());
  EXPECT_EQ(Repositories(edit)->currentText(), "Game");
  EXPECT_EQ(Branches(edit)->currentText(), "dev");
  // An empty path is the one refusal: the window stays with its choices.
  Path(edit)->clear();
  edit->findChild<QPushButton*>("btnSet")->click();
  EXPECT_EQ(CloseError(), "Error / Invalid repository path.");
  EXPECT_TRUE(edit->isVisible());
  EXPECT_FALSE(edit->ResultEntry());
  EXPECT_EQ(Branches(edit)->currentText(), "dev");
  // Escape returns nothing.
  QTest::keyClick(edit, Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return !edit->isVisible(); }));
  EXPECT_FALSE(edit->ResultEntry());

  // The root entry keeps its path; a repository no longer on the server leaves both boxes empty,
  // and Set returns the entry without them. Names are matched exactly.
  EditRepositoryMapEntry* root = Open(false, "/", std::string("Gone"), std::string("main"));
  EXPECT_FALSE(Path(root)->isEnabled());
  EXPECT_EQ(Repositories(root)->currentIndex(), -1);
  EXPECT_EQ(Branches(root)->count(), 0);
  root->findChild<QPushButton*>("btnSet")->click();
  ASSERT_TRUE(root->ResultEntry());
  EXPECT_EQ(*root->ResultEntry(), (RepositoryMap::Entry{"/", std::nullopt, std::nullopt}));
  EditRepositoryMapEntry* other = Open(false, "/", std::string("game"), std::nullopt);
  EXPECT_EQ(Repositories(other)->currentIndex(), -1);
  other->close();
  EditRepositoryMapEntry* noBranch = Open(false, "/x", std::string("Game"), std::string("Dev"));
  EXPECT_EQ(Repositories(noBranch)->currentText(), "Game");
  EXPECT_EQ(Branches(noBranch)->currentIndex(), -1);
  noBranch->findChild<QPushButton*>("btnCancel")->click();
  EXPECT_FALSE(noBranch->ResultEntry());
}

// A control in a window, with its modified events counted.
class RepositoryLinksTest : public RepositoryMapTest {
 protected:
  void SetUp() override {
    RepositoryMapTest::SetUp();
    auto* layout = new QVBoxLayout(owner_.get());
    control_ = new RepositoryLinksUC(owner_.get());
    layout->addWidget(control_);
    modified_ = std::make_unique<QSignalSpy>(control_, &RepositoryLinksUC::OnModified);
    controller_ = std::make_unique<TavrinDC>(nullptr, nullptr);  // no server: no repositories to offer
    control_->SetController(controller_.get());
  }
  void TearDown() override {
    modified_.reset();
    controller_.reset();
    RepositoryMapTest::TearDown();
  }
  QTableView* List() const { return control_->findChild<QTableView*>("lvRepositoryLinks"); }
  std::vector<std::string> MenuTexts() const {
    std::vector<std::string> texts;
    if (QMenu* menu = control_->ContextMenu())
      for (QAction* action : menu->actions()) texts.push_back(action->text().toStdString());
    return texts;
  }
  std::vector<std::string> RowPaths() const {
    std::vector<std::string> paths;
    for (int row = 0; row < List()->model()->rowCount(); ++row)
      paths.push_back(List()->model()->index(row, 2).data().toString().toStdString());
    return paths;
  }
  // Runs the action, answers the entry dialog with the path (and the first repository) and
  // presses Set.
  void AnswerEntryDialog(const std::function<void()>& action, const QString& path) {
    action();
    EditRepositoryMapEntry* dialog = WaitForWindow<EditRepositoryMapEntry>();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->parentWidget(), owner_.get());
    Path(dialog)->setText(path);
    dialog->findChild<QPushButton*>("btnSet")->click();
    ASSERT_TRUE(WaitFor([] { return FindTopLevel<EditRepositoryMapEntry>() == nullptr; }));
  }
  void SendContextMenu(QWidget* target, QContextMenuEvent::Reason reason, QPoint at) {
    QContextMenuEvent event(reason, at, target->mapToGlobal(at));
    QApplication::sendEvent(target, &event);
  }

  RepositoryLinksUC* control_ = nullptr;
  std::unique_ptr<QSignalSpy> modified_;
  std::unique_ptr<TavrinDC> controller_;
};

TEST_F(RepositoryLinksTest, TheControlEditsItsOwnCopyAndRefusesWhatWouldBreakTheMap) {
  // New, and given none: an empty map named "Custom" with the add-only menu.
  EXPECT_EQ(control_->GetRepositoryMap().Name, "Custom");
  EXPECT_FALSE(control_->GetRepositoryMap().Custom);
  EXPECT_EQ(List()->model()->rowCount(), 0);
  EXPECT_EQ(MenuTexts(), (std::vector<std::string>{"Add repository link"}));
  EXPECT_EQ(List()->model()->headerData(2, Qt::Horizontal).toString(), "Path");

  RepositoryMap given = MapOf("Game-main", {{"/", "Game", "main"}, {"/art", "Art", "main"}});
  const RepositoryMap original = given;
  control_->SetRepositoryMap(&given);
  EXPECT_EQ(List()->model()->rowCount(), 0);  // not redrawn until asked
  control_->UpdateUI();
  EXPECT_EQ(RowPaths(), (std::vector<std::string>{"/", "/art"}));

  // The root's menu has no delete, and deleting it is refused.
  ASSERT_TRUE(control_->SelectPath("/"));
  EXPECT_EQ(MenuTexts(), (std::vector<std::string>{"Edit repository link", "Add repository link"}));
  control_->OnClickDelete();
  EXPECT_EQ(CloseError(), "Error / Cannot delete the root repository link.");
  ASSERT_TRUE(control_->SelectPath("/art"));
  EXPECT_EQ(MenuTexts(),
            (std::vector<std::string>{"Edit repository link", "Add repository link", "Delete repository link"}));

  // A path whose stored form exists is refused, however it was typed; a new one goes to its place.
  for (const char* typed : {"art", "\\art", "/art"}) {
    SCOPED_TRACE(typed);
    AnswerEntryDialog([&] { control_->OnClickAdd(); }, typed);
    EXPECT_EQ(CloseError(), "Error / Cannot create an entry that already exists.");
  }
  EXPECT_EQ(modified_->count(), 0);
  AnswerEntryDialog([&] { control_->OnClickAdd(); }, "audio");
  EXPECT_EQ(RowPaths(), (std::vector<std::string>{"/", "/art", "/audio"}));
  EXPECT_EQ(modified_->count(), 1);
  EXPECT_TRUE(control_->GetRepositoryMap().Custom);
  // The redraw cleared the selection: the menu offers only "Add".
  EXPECT_FALSE(control_->SelectedPath());
  EXPECT_EQ(MenuTexts(), (std::vector<std::string>{"Add repository link"}));

  // Editing an entry to another's path leaves one entry there, with the dialog's choices.
  ASSERT_TRUE(control_->SelectPath("/audio"));
  AnswerEntryDialog([&] { control_->OnClickEdit(); }, "/art");
  EXPECT_EQ(RowPaths(), (std::vector<std::string>{"/", "/art"}));
  EXPECT_EQ(*control_->GetRepositoryMap().GetEntryByWorkspacePath("/art"),
            (RepositoryMap::Entry{"/art", std::nullopt, std::nullopt}));
  EXPECT_EQ(modified_->count(), 2);
  // The root may not move.
  ASSERT_TRUE(control_->SelectPath("/"));
  control_->OnClickEdit();
  EditRepositoryMapEntry* rootEdit = WaitForWindow<EditRepositoryMapEntry>();
  ASSERT_TRUE(rootEdit);
  EXPECT_FALSE(Path(rootEdit)->isEnabled());
  Path(rootEdit)->setText("/moved");  // what the disabled box would not let through
  rootEdit->findChild<QPushButton*>("btnSet")->click();
  EXPECT_EQ(CloseError(), "Error / Cannot delete root repository link path.");
  EXPECT_EQ(RowPaths(), (std::vector<std::string>{"/", "/art"}));
  // An edit that changes nothing still counts as one.
  ASSERT_TRUE(control_->SelectPath("/"));
  AnswerEntryDialog([&] { control_->OnClickEdit(); }, "/");
  EXPECT_EQ(modified_->count(), 3);
  // Cancel changes nothing.
  ASSERT_TRUE(control_->SelectPath("/art"));
  control_->OnClickEdit();
  ASSERT_TRUE(WaitForWindow<EditRepositoryMapEntry>());
  QTest::keyClick(FindTopLevel<EditRepositoryMapEntry>(), Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<EditRepositoryMapEntry>() == nullptr; }));
  EXPECT_EQ(modified_->count(), 3);
  // Delete, without a question.
  ASSERT_TRUE(control_->SelectPath("/art"));
  control_->OnClickDelete();
  EXPECT_EQ(RowPaths(), (std::vector<std::string>{"/"}));
  EXPECT_EQ(modified_->count(), 4);

  // None of it reached the map that was given.
  EXPECT_EQ(given, original);
  control_->SetRepositoryMap(nullptr);
  control_->UpdateUI();
  EXPECT_EQ(control_->GetRepositoryMap().Name, "Custom");
  EXPECT_EQ(List()->model()->rowCount(), 0);
}

TEST_F(RepositoryLinksTest, ARightClickOpensTheMenuOnlyOnARow) {
  RepositoryMap map = MapOf("m", {{"/", "Game", "main"}, {"/art", "Art", "main"}});
  control_->SetRepositoryMap(&map);
  control_->UpdateUI();
  QWidget* viewport = List()->viewport();
  // On the second row: selected, its menu opens.
  const QPoint onArt = List()->visualRect(List()->model()->index(1, 0)).center();
  SendContextMenu(viewport, QContextMenuEvent::Mouse, onArt);
  EXPECT_EQ(control_->SelectedPath(), "/art");
  ASSERT_TRUE(control_->ContextMenu());
  EXPECT_TRUE(WaitFor([&] { return control_->ContextMenu()->isVisible(); }));
  EXPECT_EQ(MenuTexts().size(), 3u);
  control_->ContextMenu()->close();
  // Below the rows: no menu at all, even from the keyboard, until the selection changes.
  SendContextMenu(viewport, QContextMenuEvent::Mouse, QPoint(10, viewport->height() - 5));
  EXPECT_EQ(control_->ContextMenu(), nullptr);
  SendContextMenu(List(), QContextMenuEvent::Keyboard, QPoint(5, 5));
  ASSERT_TRUE(RunPostedCalls());
  EXPECT_EQ(FindTopLevel<QMenu>(), nullptr);
  // From the keyboard after a redraw: the add-only menu.
  control_->UpdateUI();
  SendContextMenu(List(), QContextMenuEvent::Keyboard, QPoint(5, 5));
  ASSERT_TRUE(control_->ContextMenu());
  EXPECT_TRUE(WaitFor([&] { return control_->ContextMenu()->isVisible(); }));
  EXPECT_EQ(MenuTexts(), (std::vector<std::string>{"Add repository link"}));
  control_->ContextMenu()->close();

  // A control that is a window of its own opens no entry dialog; its root refusal has no owner.
  RepositoryLinksUC alone;
  alone.SetController(controller_.get());
  alone.SetRepositoryMap(&map);
  alone.UpdateUI();
  alone.show();
  alone.OnClickAdd();
  ASSERT_TRUE(RunPostedCalls());
  EXPECT_EQ(FindTopLevel<EditRepositoryMapEntry>(), nullptr);
  ASSERT_TRUE(alone.SelectPath("/"));
  alone.OnClickDelete();
  ErrorMessage* error = WaitForWindow<ErrorMessage>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->parentWidget(), nullptr);
  error->close();
}

// ---- Against a hosted server ----

class ServerMapTest : public RepositoryMapTest {
 protected:
  void SetUp() override {
    RepositoryMapTest::SetUp();
    server_.Start();
    ASSERT_FALSE(HasFatalFailure());
    controller_ = std::make_unique<TavrinDC>(&QtDispatcher::Instance(), &views_);
    views_.SetController(controller_.get());
    controller_->Initialize(false);
    controller_->Connect(server_.Endpoint(), kLiveAdmin, kLivePassword, false, std::nullopt, server_.Thumbprint(),
                         std::nullopt, false, nullptr, nullptr);
    ASSERT_TRUE(WaitFor([&] { return controller_->IsConnected() && controller_->ServerInfo(); }, 30000));
    // The entry dialog offers the repositories the controller read after the connection.
    ASSERT_TRUE(WaitFor(
        [&] {
          const auto table = controller_->RepositoryBranches();
          return !table.empty() && !table.front().second.empty();
        },
        30000));
  }
  void TearDown() override {
    controller_->Shutdown();
    controller_.reset();
    RepositoryMapTest::TearDown();
  }
  // The server's maps as the controller last read them.
  std::optional<RepositoryMap> ServerMap(const std::string& name) const {
    const auto info = controller_->ServerInfo();
    if (!info || !info->RepositoryMaps) return std::nullopt;
    const RepositoryMap* map = info->RepositoryMaps->Find(name);
    return map ? std::optional<RepositoryMap>(*map) : std::nullopt;
  }
  void Upload(const RepositoryMap& map) {
    auto request = std::make_shared<TavrinDC::RequestUploadRepositoryMap>();
    request->Map = map;
    controller_->AddRequest(request);
    ASSERT_TRUE(WaitFor([&] { return request->Completed() && ServerMap(*map.Name); }, 30000));
  }
  SaveRepositoryMapToServer* OpenSave(const std::string& name, const RepositoryMap* map) {
    auto* dialog = new SaveRepositoryMapToServer(name, map, controller_.get());
    ShowKept(dialog, owner_.get());
    EXPECT_TRUE(WaitFor([&] { return dialog->isVisible(); }));
    return dialog;
  }

  workspacetest::LiveServer server_;
  QtControllerViews views_;
  std::unique_ptr<TavrinDC> controller_;
};

TEST_F(ServerMapTest, SaveUploadsTheEditedCopyUnderTheTypedName) {
  RepositoryMap tab = MapOf("Game-main", {{"/", "Game", "main"}});
  const RepositoryMap original = tab;
  SaveRepositoryMapToServer* save = OpenSave("Game-main", &tab);
  EXPECT_EQ(save->findChild<QLineEdit*>("tbRepositoryMapName")->text(), "Game-main");
  EXPECT_FALSE(save->findChild<QCheckBox*>("ckbOverrideSave")->isChecked());
  // An entry added in the dialog's own editor is part of the upload.
  auto* editor = save->findChild<RepositoryLinksUC*>("repositoryMap");
  editor->OnClickAdd();
  EditRepositoryMapEntry* entry = WaitForWindow<EditRepositoryMapEntry>();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->parentWidget(), save);
  entry->findChild<QLineEdit*>("tbPath")->setText("/art");
  entry->findChild<QComboBox*>("cbSelectRepository")->setCurrentText("Game");
  entry->findChild<QPushButton*>("btnSet")->click();
  ASSERT_TRUE(WaitFor([&] { return editor->GetRepositoryMap().Entries->size() == 2; }));
  save->findChild<QLineEdit*>("tbRepositoryMapName")->setText("Shared map");
  QTest::keyClick(save->findChild<QLineEdit*>("tbRepositoryMapName"), Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return FindTopLevel<SaveRepositoryMapToServer>() == nullptr; }));
  // The progress follows over the owner, then closes without a message.
  ProcessingRequest* progress = WaitForWindow<ProcessingRequest>();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->OwnerWindow(), owner_.get());
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<ProcessingRequest>() == nullptr; }, 30000));
  EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);
  ASSERT_TRUE(WaitFor([&] { return ServerMap("Shared map").has_value(); }, 30000));
  EXPECT_EQ(EntriesOf(*ServerMap("Shared map")),
            (std::vector<RepositoryMap::Entry>{{"/", "Game", "main"}, {"/art", "Game", "main"}}));
  EXPECT_EQ(tab, original);  // the opener's map is its own

  // The name in use without overwrite: the server refuses and the progress dialog says so; the
  // server keeps its map. With overwrite the map is replaced.
  struct Case {
    bool overwrite;
    bool refused;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.overwrite);
    const RepositoryMap single = MapOf("x", {{"/", "Game", "main"}});
    SaveRepositoryMapToServer* again = OpenSave("Shared map", &single);
    again->findChild<QCheckBox*>("ckbOverrideSave")->setChecked(c.overwrite);
    again->findChild<QPushButton*>("btnSave")->click();
    const auto* upload = dynamic_cast<const TavrinDC::RequestUploadRepositoryMap*>(again->QueuedRequest().get());
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->Map.Name, "Shared map");
    EXPECT_EQ(upload->Overwrite, c.overwrite);
    ASSERT_TRUE(WaitFor([&] { return again->QueuedRequest()->Completed(); }, 30000));
    if (c.refused) {
      const QString shown = CloseError();
      EXPECT_TRUE(shown.startsWith("Failed / ")) << shown.toStdString();
      EXPECT_EQ(EntriesOf(*ServerMap("Shared map")).size(), 2u);
    } else {
      ASSERT_TRUE(
          WaitFor([&] { return ServerMap("Shared map") && ServerMap("Shared map")->Entries->size() == 1; }, 30000));
      EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);
    }
    ASSERT_TRUE(WaitFor([] { return FindTopLevel<ProcessingRequest>() == nullptr; }, 30000));
  }

  // Cancel queues nothing.
  SaveRepositoryMapToServer* cancelled = OpenSave("Other", &tab);
  QTest::keyClick(cancelled, Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<SaveRepositoryMapToServer>() == nullptr; }));
  EXPECT_EQ(FindTopLevel<ProcessingRequest>(), nullptr);
}

TEST_F(ServerMapTest, SelectPreviewsAServerMapAndReturnsWhatTheEditorShows) {
  Upload(MapOf("Game-main", {{"/", "Game", "main"}}));
  Upload(MapOf("Art-only", {{"/", "Game", "main"}, {"/art", "Game", "main"}}));
  struct Case {
    const char* what;
    int pick;  // -1: none
    bool select;
  };
  for (const Case c : {Case{"nothing picked", -1, true}, Case{"the second map", 1, true}, Case{"cancel", 1, false}}) {
    SCOPED_TRACE(c.what);
    auto* dialog = new SelectRepositoryMapFromServer(controller_.get());
    ShowKept(dialog, owner_.get());
    auto* maps = dialog->findChild<QComboBox*>("cbRepositoryMaps");
    auto* editor = dialog->findChild<RepositoryLinksUC*>("repositoryMap");
    const std::vector<std::string> names = Texts(maps);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(maps->currentIndex(), -1);
    EXPECT_EQ(maps->currentText(), "Select a repository map");
    EXPECT_EQ(editor->GetRepositoryMap().Name, "Custom");
    if (c.pick >= 0) {
      maps->setCurrentIndex(c.pick);
      EXPECT_EQ(editor->GetRepositoryMap(), *ServerMap(names[static_cast<std::size_t>(c.pick)]));
      EXPECT_EQ(editor->findChild<QTableView*>()->model()->rowCount(),
                static_cast<int>(editor->GetRepositoryMap().Entries->size()));
    }
    dialog->findChild<QPushButton*>(c.select ? "btnSelect" : "btnCancel")->click();
    if (!c.select) {
      EXPECT_FALSE(dialog->ChosenMap());
    } else if (c.pick < 0) {
      ASSERT_TRUE(dialog->ChosenMap());
      EXPECT_EQ(dialog->ChosenMap()->Name, "Custom");
      EXPECT_TRUE(dialog->ChosenMap()->Entries->empty());
    } else {
      ASSERT_TRUE(dialog->ChosenMap());
      EXPECT_EQ(*dialog->ChosenMap(), *ServerMap(names[static_cast<std::size_t>(c.pick)]));
    }
  }
  // Without server information: no names, no prompt; Select gives the editor's map.
  SelectRepositoryMapFromServer offline(static_cast<TavrinDC*>(nullptr));
  EXPECT_EQ(offline.findChild<QComboBox*>("cbRepositoryMaps")->count(), 0);
  EXPECT_EQ(offline.findChild<QComboBox*>("cbRepositoryMaps")->currentText(), "");
}

}  // namespace
}  // namespace tavrin::uitest
