// The submit dialog against a hosted server: the user's own operations of the files it covers, up
// to 5000 files and the placeholder row above; the description it starts with for one file of the
// default change list; the empty description refused and a blank one taken; Cancel and Escape
// queuing nothing; a submit and a stored local revision, of the default change list only after the
// question.
#include <QCheckBox>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>

#include "UI/Windows/SubmitChangeList.h"
#include "UI/tests/LiveWorkspaceWindowTestSupport.h"

namespace tavrin::uitest {
namespace {

// The fixture has a SubmitChangeList of its own (a submit through the workspace).
using Dialog = tavrin::SubmitChangeList;
using Entry = Dialog::FileOpEntry;

class SubmitChangeListTest : public LiveWorkspaceWindowTest {
 protected:
  // Opens the dialog over the owner window.
  Dialog* Open(std::uint64_t id, std::optional<std::vector<std::uint64_t>> wuids, bool store) {
    auto* dialog = new Dialog();
    const auto changeList = Alice().ChangeLists().CopyWorkspaceCL(id);
    EXPECT_TRUE(changeList);
    dialog->Init(Shared(Alice()), *changeList, std::move(wuids), store);
    ShowOverOwner(dialog, owner_.get());
    EXPECT_TRUE(WaitFor([&] { return dialog->isVisible(); }));
    return dialog;
  }
  static std::vector<std::pair<std::string, std::string>> Rows(const Dialog& dialog) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Entry& entry : dialog.Operations()) rows.emplace_back(entry.Op.toStdString(), entry.File.toStdString());
    return rows;
  }
  // Marks the files for edit in the default change list.
  void EditInDefault(const std::vector<std::string>& paths) {
    auto edit = std::make_shared<RequestMarkForEdit>();
    edit->FileWUIDs = workspacetest::WUIDs(paths);
    edit->TargetChangeList = Alice().ChangeLists().CopyWorkspaceCL(0);
    ASSERT_EQ(workspacetest::RunForResult(Alice(), edit)->Code, ResultCode::Ok);
  }
  static void Press(QWidget* dialog, const char* button) { dialog->findChild<QPushButton*>(button)->click(); }
};

TEST_F(SubmitChangeListTest, ListsTheOwnOperationsOfUpTo5000FilesAndThePlaceholderAbove) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 5001; ++i) files.emplace_back("/many/f" + std::to_string(10000 + i) + ".txt", "x");
  const std::uint64_t id = AddFiles(*alice_, files, "many");
  ASSERT_NE(id, 0u);
  const std::vector<std::uint64_t> all = Alice().ChangeLists().CopyWorkspaceCL(id)->GetCopyOfAllFileWUIDs();
  ASSERT_EQ(all.size(), 5001u);

  // 5001 files: one placeholder row; the submit would still cover them all.
  Dialog* dialog = Open(id, std::nullopt, false);
  ASSERT_EQ(Rows(*dialog),
            (std::vector<std::pair<std::string, std::string>>{{"-", "Too many file operations to display (5000+)"}}));
  EXPECT_EQ(dialog->FileWUIDs().size(), 5001u);
  EXPECT_EQ(dialog->findChild<QTableView*>("lvOps")->model()->rowCount(), 1);
  dialog->close();

  // 5000 of them: every operation, in the order of the files given.
  const std::vector<std::uint64_t> some(all.begin(), all.begin() + 5000);
  dialog = Open(id, some, false);
  ASSERT_EQ(dialog->Operations().size(), 5000u);
  EXPECT_EQ(dialog->Operations().front().Op, "add");
  EXPECT_EQ(dialog->Operations().front().WUID, some.front());
  EXPECT_EQ(dialog->Operations().back().WUID, some.back());
  EXPECT_TRUE(dialog->Operations().front().WorkspaceFile);
  EXPECT_EQ(dialog->windowTitle(), "Submit change list");
  EXPECT_EQ(dialog->Description()->toPlainText(), "many");
  dialog->close();
}

TEST_F(SubmitChangeListTest, TheDescriptionStartsFromTheOneFileOfTheDefaultChangeListAndMustNotBeEmpty) {
  Seed({{"/a.txt", "a1\n"}, {"/b.txt", "b1\n"}});
  EditInDefault({"/a.txt", "/b.txt"});
  workspacetest::WriteFile(alice_->Folder() / "a.txt", "a2\n");
  alice_->ReconcileAll();

  // One file of the default change list: what is done to it. The whole default list: its own text.
  Dialog* dialog = Open(0, workspacetest::WUIDs({"/a.txt"}), false);
  EXPECT_EQ(dialog->Description()->toPlainText(), "Editing file /a.txt");
  EXPECT_EQ(Rows(*dialog), (std::vector<std::pair<std::string, std::string>>{{"edit", "/a.txt"}}));
  dialog->close();
  dialog = Open(0, std::nullopt, false);
  EXPECT_EQ(dialog->Description()->toPlainText(), "<default change list>");
  EXPECT_EQ(Rows(*dialog), (std::vector<std::pair<std::string, std::string>>{{"edit", "/a.txt"}, {"edit", "/b.txt"}}));

  // Empty: refused with the error over the dialog, which stays as it was.
  dialog->Description()->setPlainText("");
  Press(dialog, "btnSubmit");
  ErrorMessage* error = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (error = FindTopLevel<ErrorMessage>()) != nullptr; }));
  EXPECT_EQ(error->windowTitle(), "Invalid description");
  EXPECT_EQ(error->parentWidget(), dialog);
  error->close();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(dialog->QueuedRequest());

  // Cancel and Escape queue nothing.
  {
    Dialog kept;
    kept.Init(Shared(Alice()), *Alice().ChangeLists().CopyWorkspaceCL(0), std::nullopt, false);
    kept.show();
    QTest::keyClick(&kept, Qt::Key_Escape);
    EXPECT_FALSE(kept.isVisible());
    kept.show();
    Press(&kept, "btnCancel");
    EXPECT_FALSE(kept.isVisible());
    EXPECT_FALSE(kept.QueuedRequest());
  }

  // A blank is a description as far as the dialog goes: the submit is queued with it (the
  // progress reports what the server makes of it).
  dialog->Description()->setPlainText(" ");
  QPointer<Dialog> alive(dialog);
  Press(dialog, "btnSubmit");
  ASSERT_TRUE(alive && alive->QueuedRequest());
  const auto* blank = dynamic_cast<const RequestSubmitWorkspaceCL*>(alive->QueuedRequest().get());
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->Description, " ");
  ASSERT_TRUE(WaitFor([&] { return !alive || !alive->isVisible(); }));
  const std::shared_ptr<Request> queued = alive->QueuedRequest();
  ASSERT_TRUE(WaitFor([&] { return queued->Completed(); }, 60000));
  ASSERT_TRUE(WaitFor(
      [&] {
        if (auto* failed = FindTopLevel<ErrorMessage>()) failed->close();
        return NoProgress();
      },
      60000));

  // The one file: the submit closes the dialog and the progress follows over its owner.
  dialog = Open(0, workspacetest::WUIDs({"/a.txt"}), false);
  alive = dialog;
  dialog->Description()->setPlainText("fix a");
  Press(dialog, "btnSubmit");
  ASSERT_TRUE(WaitFor([&] { return !alive || !alive->isVisible(); }));
  ASSERT_TRUE(WaitFor(NoProgress, 60000));
  EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);
  const auto submitted = Alice().GetChangeListById(Alice().Settings().MostRecentCLID);
  ASSERT_TRUE(submitted);
  EXPECT_EQ(submitted->D, "fix a");
  EXPECT_EQ(Alice().ChangeLists().CopyWorkspaceCLContainingFile(Utils::GenerateUID("/a.txt")), std::nullopt);
  EXPECT_EQ(Alice().ChangeLists().CopyWorkspaceCLContainingFile(Utils::GenerateUID("/b.txt"))->Id, 0u);
}

TEST_F(SubmitChangeListTest, StoringALocalRevisionOfTheDefaultChangeListAsksFirst) {
  Seed({{"/a.txt", "a1\n"}, {"/b.txt", "b1\n"}});
  EditInDefault({"/a.txt"});
  auto edit = std::make_shared<RequestMarkForEdit>();
  edit->FileWUIDs = workspacetest::WUIDs({"/b.txt"});
  edit->Description = "own";
  ASSERT_EQ(workspacetest::RunForResult(Alice(), edit)->Code, ResultCode::Ok);
  const std::uint64_t own = Alice().ChangeLists().CopyWorkspaceCLContainingFile(Utils::GenerateUID("/b.txt"))->Id;

  // Of a change list of its own: stored at once.
  Dialog* dialog = Open(own, std::nullopt, true);
  EXPECT_EQ(dialog->windowTitle(), "Submit Change List (Store Local Revision)");
  Press(dialog, "btnSubmit");
  ASSERT_TRUE(WaitFor([&] { return Alice().ChangeLists().CopyWorkspaceCL(own)->RevisionCount == 1; }, 60000));
  EXPECT_FALSE(Alice().ChangeLists().CopyWorkspaceCL(own)->RevisionStashGUID.value_or("").empty());
  ASSERT_TRUE(WaitFor(NoProgress, 60000));

  // Of the default change list: the question first; Cancel closes the dialog with nothing stored.
  auto ask = [&](bool proceed) {
    Dialog* opened = Open(0, std::nullopt, true);
    QPointer<Dialog> alive(opened);
    Press(opened, "btnSubmit");
    ConfirmAction* question = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (question = FindTopLevel<ConfirmAction>()) != nullptr; }));
    EXPECT_EQ(question->windowTitle(), "Save change list");
    EXPECT_EQ(question->findChild<QPushButton*>("btnConfirm")->text(), "Proceed");
    EXPECT_EQ(question->findChild<QPushButton*>("btnCancel")->text(), "Cancel");
    question->findChild<QPushButton*>(proceed ? "btnConfirm" : "btnCancel")->click();
    ASSERT_TRUE(WaitFor([&] { return !alive || !alive->isVisible(); }));
  };
  const std::size_t lists = Alice().ChangeLists().CopyWorkspaceChangeLists().size();
  ask(false);
  ASSERT_TRUE(workspacetest::OnWorker(Alice(), [](Workspace&) {}));  // what was queued has run
  EXPECT_EQ(Alice().ChangeLists().CopyWorkspaceChangeLists().size(), lists);
  EXPECT_EQ(Alice().ChangeLists().CopyWorkspaceCLContainingFile(Utils::GenerateUID("/a.txt"))->Id, 0u);
  // Proceed: the operations move to a new change list, which keeps the revision.
  ask(true);
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto holder = Alice().ChangeLists().CopyWorkspaceCLContainingFile(Utils::GenerateUID("/a.txt"));
        return holder && holder->Id != 0 && holder->RevisionCount == 1;
      },
      60000));
  ASSERT_TRUE(WaitFor(NoProgress, 60000));
}

TEST_F(SubmitChangeListTest, TheOperationsMenuComparesAnEditedFileWithItsLatestRevision) {
  Seed({{"/a.txt", "a1\n"}});
  EditInDefault({"/a.txt"});
  workspacetest::WriteFile(alice_->Folder() / "a.txt", "a2\n");
  ASSERT_NE(AddFiles(*alice_, {{"/new.txt", "n\n"}}, "new"), 0u);
  Dialog* dialog = Open(0, workspacetest::WUIDs({"/a.txt", "/new.txt"}), false);
  ASSERT_EQ(Rows(*dialog), (std::vector<std::pair<std::string, std::string>>{{"edit", "/a.txt"}, {"add", "/new.txt"}}));
  auto* list = dialog->findChild<QTableView*>("lvOps");
  // A right press on the row: its menu, built for it.
  auto menuOf = [&](int row) {
    const QPoint at = list->visualRect(list->model()->index(row, 1)).center();
    QTest::mousePress(list->viewport(), Qt::RightButton, Qt::NoModifier, at);
    QMenu* menu = dialog->OperationsMenu();
    std::vector<std::string> items;
    if (menu) {
      for (QAction* action : menu->actions()) items.push_back(action->objectName().toStdString());
      menu->close();
    }
    return items;
  };
  // The file not yet on the server has nothing to compare with.
  EXPECT_EQ(menuOf(1), std::vector<std::string>{});
  ASSERT_EQ(menuOf(0), std::vector<std::string>{"DeskUtils_Menu_CompareAgainstLatestRevision"});
  dialog->OperationsMenu()->actions().front()->trigger();
  ASSERT_TRUE(WaitFor([&] { return tools_.CompareRan(); }, 60000));
  ASSERT_TRUE(WaitFor(NoProgress, 60000));
  // The program records its arguments, one per line: the local file first.
  const std::string compared = tools_.Compared();
  EXPECT_EQ(fs::path(compared.substr(0, compared.find('\n'))), (alice_->Folder() / "a.txt").lexically_normal())
      << compared;
  EXPECT_TRUE(dialog->isVisible());
  dialog->close();
}

}  // namespace
}  // namespace tavrin::uitest
