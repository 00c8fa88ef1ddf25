// The dialogs of the workspace tree's file actions on an offline workspace (its change lists
// received on its worker): sync to a revision (the change-list text, the options, what Ok queues),
// move or rename (paths built from the boxes, rename or move, refusals), revert, and the report of
// the files a file operation could not work on, alone and from a failed progress dialog.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QTreeWidget>

#include "Common/net/UtilsEndpoints.h"
#include "UI/Controls/ChangeListDescription.h"
#include "UI/Localization/UIText.h"
#include "UI/Windows/AddFileOpsToCL.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/FileOpErrorReport.h"
#include "UI/Windows/GetRevision.h"
#include "UI/Windows/MoveRenameFile.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/Windows/RevertFileOps.h"
#include "UI/tests/WorkspaceViewTestSupport.h"

namespace tavrin::uitest {
namespace {

// Drives the dialogs through their named widgets and checks the request they build, queue or hand
// to the next window. The fixture gives an offline workspace and an owner window; Write, Start,
// Reconcile and Receive fill the workspace before Init or the setters bind a dialog to it. Dialogs
// shown over the owner are deleted on closing, so tests hold a QPointer or look windows up again.
// Queued error reports outlive a test, which is why DrainReports empties that queue. Child records
// a failure for a missing widget but still returns null.
template <class W>
W* Child(QWidget* window, const char* name) {
  W* child = window->findChild<W*>(name);
  EXPECT_TRUE(child) << name;
  return child;
}

// Shows every queued report and closes it, so that no test sees another's.
void DrainReports() {
  // Takes one report off the queue per call and, with no owner, does not wait for it to close;
  // false means that the queue is empty.
  while (FileOpErrorReport::TryShowPendingAsync(nullptr)) {
  }
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (qobject_cast<FileOpErrorReport*>(widget)) widget->close();
}

class FileActionDialogTest : public OfflineWorkspaceTest {
 protected:
  void SetUp() override {
    OfflineWorkspaceTest::SetUp();
    owner_ = std::make_unique<QWidget>();
    owner_->resize(800, 600);
    owner_->show();
  }
  void TearDown() override {
    // Comes first, while the owner and the workspace still exist. A report left open or queued by
    // a failed assertion would otherwise reach the next test.
    DrainReports();
    owner_.reset();
    OfflineWorkspaceTest::TearDown();
  }
  // Receives change lists, each one operation on a file, as a refresh does.
  void Receive(const std::vector<std::tuple<std::uint64_t, std::string, std::string, std::string>>& changeLists) {
    // A failed ASSERT leaves just this function, not the test that called it. The lambda borrows
    // changeLists by reference, so OnWorker has to finish it before returning.
    ASSERT_TRUE(workspacetest::OnWorker(*workspace_, [&](Workspace& w) {
      auto link = w.Model().CopyListOfRepositoryLinks().at(0);
      // Counts revisions per path within one call: a new entry starts at 0 and is raised before
      // use, so two change lists for /src/a.txt carry revisions 1 and 2. Another call to Receive
      // starts at 1 again.
      std::map<std::string, std::uint32_t> revisions;
      for (const auto& [id, op, path, description] : changeLists) {
        auto changeList = std::make_shared<ChangeList>();
        changeList->Id = id;
        changeList->R = "Game";
        changeList->B = "main";
        changeList->D = description;
        auto operation = std::make_shared<ChangeList::Operation>();
        operation->Op = op;
        operation->F = path;
        // The id is derived from the path, so two change lists for the same path name the same
        // file.
        operation->RUID = Utils::GenerateUID(path);
        operation->R = ++revisions[path];
        changeList->O->push_back(operation);
        w.SubmittedChangeLists().AddReceived(*link, changeList);
      }
      w.Received().ProcessPending(*link, nullptr);
    }));
  }
  // The dialog must come from new, because it is deleted when it closes. Waiting for exposure
  // makes sure that later key presses meet a window that is really on screen.
  template <class Dialog>
  Dialog* Open(Dialog* dialog) {
    ShowOverOwner(dialog, owner_.get());
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
    return dialog;
  }
  // A timeout is recorded as a failure, but the function still returns, with null, so callers
  // assert the pointer before using it.
  ErrorMessage* WaitForError() {
    ErrorMessage* error = nullptr;
    EXPECT_TRUE(WaitFor([&] { return (error = FindTopLevel<ErrorMessage>()) != nullptr; }));
    return error;
  }

  std::unique_ptr<QWidget> owner_;
};

// ---- Sync to a revision ----

TEST(GetRevisionParseTest, TheChangeListTextNamesANumber) {
  // An empty optional means refused. The prefix may stand once, in upper or lower case, with
  // spaces around the text or after the hyphen; "CL 42" lacks the hyphen. The range is that of 64
  // unsigned bits: 18446744073709551615 passes and the next number does not. "-0" passes as 0
  // while "-1" is refused.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"CL-42", 42}, {"cl-42", 42},  {" 42 ", 42},  {"+42", 42},
      {"Cl-42", 42}, {"CL- 42", 42}, {"-0", 0},     {"18446744073709551615", 18446744073709551615ull},
      {"CL-", {}},   {"CL 42", {}},  {"-1", {}},    {"CL-CL-42", {}},
      {"", {}},      {"42x", {}},    {"1 000", {}}, {"18446744073709551616", {}},
  };
  for (const auto& [text, number] : cases)
    EXPECT_EQ(GetRevision::ParseChangeListNumber(QString::fromLatin1(text)), number) << '"' << text << '"';
}

TEST_F(FileActionDialogTest, SyncToRevisionChoosesAKnownChangeListAndFillsTheRequest) {
  Write("/src/a.txt");
  Start();
  Reconcile();
  // Two change lists give Latest something to choose between: 2005 is the newest, and 1000 stays
  // reachable by typing it.
  Receive({{1000, "add", "/src/a.txt", "first"}, {2005, "edit", "/src/a.txt", "second"}});
  auto request = std::make_shared<RequestSyncToRevision>();
  // 77 and 88 belong to nothing in the workspace. They stay in the lists as missing entries, so
  // the counts of 2 below are the request's, not the model's.
  request->DirectoryWUIDs = {Utils::GenerateUID("/src"), 77};
  request->FileWUIDs = {Utils::GenerateUID("/src/a.txt"), 88};
  auto* dialog = Open(new GetRevision());
  dialog->Init(ReaderOf(workspace_), request);
  QPointer<GetRevision> alive(dialog);

  auto* number = Child<QLineEdit>(dialog, "tbChangeListNumber");
  auto* description = dialog->findChild<QPlainTextEdit*>("tbDescription");
  ASSERT_TRUE(description);
  EXPECT_EQ(number->text(), "CL-2005") << "the newest known change list";
  EXPECT_FALSE(number->isEnabled());
  EXPECT_EQ(description->toPlainText(), "second");
  EXPECT_TRUE(description->isReadOnly());
  // The selection, with what the model no longer holds.
  EXPECT_EQ(Child<QToolButton>(dialog, "expDirectories")->text(), "Directories (2)");
  EXPECT_EQ(Child<QToolButton>(dialog, "expFiles")->text(), "Files (2)");
  auto* files = Child<QListWidget>(dialog, "lbFiles");
  EXPECT_EQ(files->item(0)->text(), "/src/a.txt");
  EXPECT_EQ(files->item(1)->text(), "<missing file> (88)");
  EXPECT_EQ(Child<QListWidget>(dialog, "lbDirectories")->item(0)->text(),
            QString::fromStdString(workspace_->WorkspacePath() + "/src"));
  EXPECT_EQ(Child<QListWidget>(dialog, "lbDirectories")->item(1)->text(), "<missing directory> (77)");

  // A number of its own: a known one shows its description, anything else the invalid text.
  Child<QRadioButton>(dialog, "pkChangeList")->setChecked(true);
  EXPECT_TRUE(number->isEnabled());
  EXPECT_EQ(number->text(), "CL-2005");
  // The loop below leaves the last row in the box, so that row has to name 1000 for the check of
  // SelectedChangeListNumber.
  const std::pair<const char*, const char*> typed[] = {{"cl-1000", "first"},
                                                       {"CL 1000", "Invalid change list selected"},
                                                       {"1500", "Invalid change list selected"},
                                                       {" +1000 ", "first"}};
  for (const auto& [text, shown] : typed) {
    number->setText(text);
    EXPECT_EQ(description->toPlainText(), shown) << text;
  }
  EXPECT_EQ(dialog->SelectedChangeListNumber(), 1000u);
  // Back to Latest: the newest again, the box disabled.
  Child<QRadioButton>(dialog, "pkLatest")->setChecked(true);
  EXPECT_EQ(number->text(), "CL-2005");
  EXPECT_FALSE(number->isEnabled());
  Child<QRadioButton>(dialog, "pkChangeList")->setChecked(true);
  number->setText("1000");

  // Forcing hides the modified-files option and turns it off; not forcing turns it on again.
  auto* force = Child<QCheckBox>(dialog, "bForce");
  auto* keep = Child<QCheckBox>(dialog, "bDoNotChangeModifiedFiles");
  // Turned off by hand first: when it comes back checked after forcing ends, the dialog has
  // switched it on and not restored its old state.
  keep->setChecked(false);
  force->setChecked(true);
  EXPECT_FALSE(keep->isVisibleTo(dialog));
  EXPECT_FALSE(keep->isEnabled());
  EXPECT_FALSE(keep->isChecked());
  force->setChecked(false);
  EXPECT_TRUE(keep->isVisibleTo(dialog));
  EXPECT_TRUE(keep->isChecked());
  // Together with the next two lines this leaves two options on and two off, so a request that
  // mixed up an on and an off field would fail the checks below.
  force->setChecked(true);
  Child<QCheckBox>(dialog, "bSyncOnlyFilesFromCL")->setChecked(true);
  Child<QCheckBox>(dialog, "bAllowRemoveFiles")->setChecked(false);

  // Ok (the default button): the request carries the choices and runs under a progress dialog over
  // the window that owned this one.
  EXPECT_TRUE(Child<QPushButton>(dialog, "btnOk")->isDefault());
  Child<QPushButton>(dialog, "btnOk")->click();
  // From here the dialog and the pointers to its children are gone; what is read afterwards is the
  // request, which the test shares.
  ASSERT_TRUE(WaitFor([&] { return alive.isNull(); }));
  EXPECT_EQ(request->ChangeListId, 1000u);
  EXPECT_TRUE(request->Force);
  EXPECT_FALSE(request->KeepModified);
  EXPECT_TRUE(request->OnlyFilesOfChangeList);
  EXPECT_FALSE(request->RemoveAbsentFiles);
  EXPECT_FALSE(request->TargetFolder);
  ASSERT_TRUE(WaitFor([&] { return request->Completed(); }, 30000)) << "queued on the workspace";
}

TEST_F(FileActionDialogTest, SyncToRevisionWithoutAKnownChangeListQueuesNothing) {
  Start();
  auto request = std::make_shared<RequestSyncToRevision>();
  auto* dialog = Open(new GetRevision());
  dialog->Init(ReaderOf(workspace_), request);
  QPointer<GetRevision> alive(dialog);
  EXPECT_EQ(Child<QLineEdit>(dialog, "tbChangeListNumber")->text(), "");
  EXPECT_EQ(dialog->findChild<QPlainTextEdit*>("tbDescription")->toPlainText(), "Invalid change list selected");
  EXPECT_EQ(Child<QToolButton>(dialog, "expFiles")->text(), "Files (0)");
  Child<QPushButton>(dialog, "btnOk")->click();
  // Gives a posted close the chance to run, so a dialog that is still there means that Ok was
  // ignored.
  ASSERT_TRUE(RunPostedCalls());
  EXPECT_FALSE(alive.isNull()) << "Ok does nothing without a change list";
  QTest::keyClick(dialog, Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return alive.isNull(); }));
  ASSERT_TRUE(workspacetest::OnWorker(*workspace_, [](Workspace&) {}));  // what was queued has run
  EXPECT_FALSE(request->InProgress() || request->Completed()) << "nothing was queued";
}

// ---- Move and rename ----

TEST_F(FileActionDialogTest, MovePathsAreBuiltCheckedAndComparedByLetterCase) {
  Write("/src/Main.cs");
  Write("/top.txt");
  Start();
  Reconcile();
  // These dialogs are not shown: Init fills the boxes, and the path functions are called on them
  // directly. Init takes a directory or a file, with null for the other.
  MoveRenameFile inFolder;
  inFolder.Init(nullptr, File("/src/Main.cs"), ReaderOf(workspace_));
  MoveRenameFile atRoot;
  atRoot.Init(nullptr, File("/top.txt"), ReaderOf(workspace_));
  MoveRenameFile folder;
  folder.Init(Directory("/src"), nullptr, ReaderOf(workspace_));
  EXPECT_EQ(inFolder.windowTitle(), "Move / Rename");
  EXPECT_EQ(inFolder.findChild<QLineEdit*>("tbSource")->text(), "/src/Main.cs");
  EXPECT_EQ(folder.findChild<QLineEdit*>("tbDestination")->text(), "/src");

  // A bare name goes into the source's folder, so "main.cs" becomes "/src/main.cs". Text with a
  // slash is a path of its own: it is trimmed and its backslashes turned, but it gets no leading
  // slash yet. For a file at the root and for the folder /src the bare name stands alone. Empty
  // text gives "/src/", whose trailing slash the normalizing step refuses.
  const std::tuple<MoveRenameFile*, const char*, std::string> built[] = {
      {&inFolder, "main.cs", "/src/main.cs"},
      {&inFolder, " src\\Main.cs ", "src/Main.cs"},
      {&inFolder, "/lib/x.cs", "/lib/x.cs"},
      {&atRoot, "b.txt", "b.txt"},
      {&folder, "tools", "tools"},
      {&inFolder, "", "/src/"},
  };
  for (const auto& [dialog, text, path] : built)
    EXPECT_EQ(dialog->BuildWorkspacePathFromInput(QString::fromLatin1(text)), path) << text;

  // Adds a missing leading slash and refuses, shown here as an empty optional, the segments "."
  // and "..", empty segments, a trailing slash and control characters. The bytes c2 85 are the
  // UTF-8 form of the control character U+0085, so looking for low byte values is not enough.
  // Three dots are an ordinary name, and a space inside a name is kept.
  const std::pair<std::string, std::optional<std::string>> normalized[] = {
      {"src/a.txt", "/src/a.txt"},
      {"/a b/c", "/a b/c"},
      {"b.txt", "/b.txt"},
      {"/src/../..", {}},
      {"../x", {}},
      {"/./a", {}},
      {"//a", {}},
      {"/a/", {}},
      {"/a\tb", {}},
      {"/a\x7f", {}},
      {"/a\xc2\x85", {}},
      {"", {}},
      {"/..", {}},
      {"/...", "/..."},
  };
  for (const auto& [path, expected] : normalized) {
    // NormalizeWorkspacePath rewrites its argument, so it gets a copy. After a refusal the content
    // of that copy is not looked at.
    std::string text = path;
    const bool valid = MoveRenameFile::NormalizeWorkspacePath(text);
    EXPECT_EQ(valid, expected.has_value()) << path;
    if (expected) {
      EXPECT_EQ(text, *expected) << path;
    }
  }

  // True needs two paths that are equal without regard to letter case but differ as written.
  // "/SRC/main.cs" passes because the folder is compared without case too; the identical path,
  // another folder, another name and a blank source do not.
  const std::tuple<MoveRenameFile*, const char*, const char*, bool> renames[] = {
      {&inFolder, "/src/Main.cs", "/src/main.cs", true},
      {&inFolder, "/src/Main.cs", "/SRC/main.cs", true},
      {&inFolder, "/src/Main.cs", "/lib/main.cs", false},
      {&inFolder, "/src/Main.cs", "/src/Main.cs", false},
      {&inFolder, "/src/Main.cs", "/src/other.cs", false},
      {&inFolder, " ", "/src/main.cs", false},
      {&folder, "/src", "/Src", true},
      {&folder, "/a/src", "/A/Src", true},
  };
  for (const auto& [dialog, source, destination, caseOnly] : renames)
    EXPECT_EQ(dialog->IsCaseOnlyRename(source, destination), caseOnly) << source << " -> " << destination;
}

TEST_F(FileActionDialogTest, MoveOrRenameGoesToTheChooserOrIsRefused) {
  Write("/src/Main.cs");
  Start();
  Reconcile();
  const auto file = File("/src/Main.cs");
  auto open = [&] {
    auto* dialog = Open(new MoveRenameFile());
    dialog->Init(nullptr, file, ReaderOf(workspace_));
    return dialog;
  };
  // A failed ASSERT in here leaves the lambda, not the test. It waits until the closed error is
  // gone, so the next call cannot find the old window.
  auto expectError = [&](MoveRenameFile* dialog, const QString& message) {
    ErrorMessage* error = WaitForError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->windowTitle(), "Move / Rename");
    EXPECT_EQ(error->findChild<QLabel*>("tbMessage")->text(), message);
    EXPECT_EQ(error->parentWidget(), dialog);
    error->close();
    ASSERT_TRUE(WaitFor([] { return FindTopLevel<ErrorMessage>() == nullptr; }));
    EXPECT_TRUE(dialog->isVisible()) << "the window stays open";
    EXPECT_EQ(FindTopLevel<AddFileOpsToCL>(), nullptr);
  };
  auto* dialog = open();
  auto* source = Child<QLineEdit>(dialog, "tbSource");
  auto* destination = Child<QLineEdit>(dialog, "tbDestination");
  auto* ok = Child<QPushButton>(dialog, "btnOk");
  EXPECT_TRUE(ok->isDefault());
  // Unchanged, or the same path written another way: the same path.
  ok->click();
  expectError(dialog, "Source and destination are the same");
  // Both boxes lead to "/src/Main.cs" once the backslash is turned and the leading slash added, so
  // the comparison has to come after normalizing.
  source->setText("src\\Main.cs");
  destination->setText("src/Main.cs");
  ok->click();
  expectError(dialog, "Source and destination are the same");
  // A destination that climbs out of its folder, or names nothing: refused here.
  source->setText("/src/Main.cs");
  // These texts contain a slash, so they are not put into the source's folder: "../x" becomes
  // "/../x" and fails on its first segment, "/src//x.cs" on the empty one. The escape \x01 ends at
  // the dot, because a dot is no hex digit. The message quotes the typed text, not the normalized
  // one.
  for (const char* typed : {"../x", "/src/../../x", "/src//x.cs", "/src/x\x01.cs"}) {
    destination->setText(QString::fromLatin1(typed));
    ok->click();
    expectError(dialog, QString::fromStdString(
                            UIText::GetByKey("MoveRenameFile_Error_InvalidPath_Format", std::string(typed))));
  }

  struct Case {
    const char* typed;
    int mode;
    std::function<void(const std::shared_ptr<Request>&)> check;
  };
  const Case cases[] = {
      // A change of letter case only, in the same folder, is a rename.
      {"main.cs", AddFileOpsToCL::kRename,
       [&](const std::shared_ptr<Request>& request) {
         // The cast gives null when the chooser was handed another kind of request, hence the
         // ASSERT before the fields are read.
         auto rename = std::dynamic_pointer_cast<RequestRename>(request);
         ASSERT_TRUE(rename);
         EXPECT_EQ(rename->OldName, "Main.cs");
         EXPECT_EQ(rename->NewName, "main.cs");
         EXPECT_EQ(rename->FileWUID, file->WUID());
         EXPECT_EQ(rename->DirectoryWUID, 0u);
       }},
      // Anything else is a move, its destination given the leading "/".
      {"lib/Main.cs", AddFileOpsToCL::kMove,
       [&](const std::shared_ptr<Request>& request) {
         auto move = std::dynamic_pointer_cast<RequestMove>(request);
         ASSERT_TRUE(move);
         EXPECT_EQ(move->SourcePath, "/src/Main.cs");
         EXPECT_EQ(move->DestinationPath, "/lib/Main.cs");
         EXPECT_EQ(move->SourceFileWUIDs, std::vector<std::uint64_t>{file->WUID()});
         EXPECT_TRUE(move->SourceDirectoryWUIDs.empty());
       }},
  };
  dialog->close();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto* moving = open();
    QPointer<MoveRenameFile> alive(moving);
    Child<QLineEdit>(moving, "tbDestination")->setText(QString::fromLatin1(c.typed));
    Child<QPushButton>(moving, "btnOk")->click();
    AddFileOpsToCL* chooser = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (chooser = FindTopLevel<AddFileOpsToCL>()) != nullptr; }));
    EXPECT_TRUE(WaitFor([&] { return alive.isNull(); })) << "the dialog hands over and closes";
    // The chooser hangs on the window that owned the dialog. As a child of the dialog it would be
    // deleted along with it.
    EXPECT_EQ(chooser->parentWidget(), owner_.get());
    EXPECT_EQ(chooser->Mode(), c.mode);
    c.check(chooser->PreparedRequest());
    EXPECT_FALSE(chooser->findChild<QCheckBox*>("chkLock")->isVisibleTo(chooser));
    // Closed and waited for, since the next round would otherwise find this chooser instead of its
    // own.
    chooser->close();
    ASSERT_TRUE(WaitFor([] { return FindTopLevel<AddFileOpsToCL>() == nullptr; }));
  }
}

// ---- Revert ----

TEST_F(FileActionDialogTest, RevertQueuesTheRequestOnlyWhenConfirmed) {
  Start();
  // Kept to the end of the test, where its state tells whether Escape queued it.
  auto cancelled = std::make_shared<RequestRevert>();
  auto* dialog = Open(new RevertFileOps());
  dialog->SetWorkspace(ReaderOf(workspace_));
  dialog->SetRequest(cancelled);
  EXPECT_EQ(dialog->windowTitle(), "Revert");
  EXPECT_EQ(Child<QLabel>(dialog, "tbConfirm")->text(), "Are you sure that you wish to revert these file operations?");
  QTest::keyClick(dialog, Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([] { return FindTopLevel<RevertFileOps>() == nullptr; }));

  auto confirmed = std::make_shared<RequestRevert>();
  confirmed->FileWUIDs = {Utils::GenerateUID("/nothing.txt")};
  dialog = Open(new RevertFileOps());
  dialog->SetWorkspace(ReaderOf(workspace_));
  dialog->SetRequest(confirmed);
  EXPECT_TRUE(Child<QPushButton>(dialog, "btnRevert")->isDefault());
  Child<QPushButton>(dialog, "btnRevert")->click();
  ProcessingRequest* progress = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (progress = FindTopLevel<ProcessingRequest>()) != nullptr; }));
  EXPECT_EQ(progress->parentWidget(), owner_.get());
  EXPECT_EQ(progress->BoundRequest(), confirmed);
  // Had Escape queued the first request, it would have run before this one.
  ASSERT_TRUE(WaitFor([&] { return confirmed->Completed(); }, 30000));
  EXPECT_FALSE(cancelled->InProgress() || cancelled->Completed());
}

// ---- The error report ----

TEST_F(FileActionDialogTest, AReportGroupsTheFilesByTheirErrorInTheOrderTheyCame) {
  FileOpErrorReport report;
  // Groups follow the first appearance of a code: entries 1, 3 and 5 share the first group, entry
  // 2 opens the second and entry 4 the third. Repeats are kept, so "/a.txt" stands twice in the
  // first group and once in the third.
  report.Initialize({{std::string("/a.txt"), ResultCode::FileLockedByOtherUser},
                     {std::string("/b.txt"), ResultCode::FileNotAtHeadRevision},
                     {std::string("/c.txt"), ResultCode::FileLockedByOtherUser},
                     {std::string("/a.txt"), ResultCode::RequiresWriteAccess},
                     {std::string("/a.txt"), ResultCode::FileLockedByOtherUser}});
  EXPECT_EQ(report.windowTitle(), "Error report");
  QTreeWidget* tree = report.Tree();
  ASSERT_TRUE(tree);
  // Stops the test on another count, since topLevelItem returns null past the end and the loop
  // would follow that pointer.
  ASSERT_EQ(tree->topLevelItemCount(), 3);
  const ResultCode order[] = {ResultCode::FileLockedByOtherUser, ResultCode::FileNotAtHeadRevision,
                              ResultCode::RequiresWriteAccess};
  const QStringList files[] = {{"/a.txt", "/c.txt", "/a.txt"}, {"/b.txt"}, {"/a.txt"}};
  for (int i = 0; i < 3; ++i) {
    QTreeWidgetItem* group = tree->topLevelItem(i);
    EXPECT_EQ(group->text(0).toStdString(), Utils::GetErrorCodeDescription(order[i]));
    EXPECT_TRUE(group->isExpanded());
    QStringList children;
    for (int j = 0; j < group->childCount(); ++j) children << group->child(j)->text(0);
    EXPECT_EQ(children, files[i]);
  }
  EXPECT_EQ(tree->font().pixelSize(), 11);
}

TEST_F(FileActionDialogTest, QueuedReportsShowOneAtATimeOldestFirst) {
  // The queue may hold reports from elsewhere, and the counts below assume that it starts empty.
  DrainReports();
  FileOpErrorReport::Queue({});
  EXPECT_EQ(FileOpErrorReport::PendingCount(), 0u) << "an empty list is not a report";
  std::vector<FileOperationError> first{{std::string("/first.txt"), ResultCode::FileLockedByOtherUser}};
  FileOpErrorReport::Queue(first);
  first.front().File = "/changed.txt";  // the queue holds its own copy
  FileOpErrorReport::Queue({{std::string("/second.txt"), ResultCode::FileNotAtHeadRevision}});

  bool closed = false;
  // One call shows one report: "/first.txt" leaves the queue and "/second.txt" stays, so
  // PendingCount is 1 below. With an owner the callback waits until the window closes.
  EXPECT_TRUE(FileOpErrorReport::TryShowPendingAsync(owner_.get(), [&] { closed = true; }));
  FileOpErrorReport* shown = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (shown = FindTopLevel<FileOpErrorReport>()) != nullptr; }));
  EXPECT_EQ(shown->parentWidget(), owner_.get());
  EXPECT_EQ(shown->Tree()->topLevelItem(0)->child(0)->text(0), "/first.txt");
  EXPECT_EQ(FileOpErrorReport::PendingCount(), 1u);
  EXPECT_FALSE(closed);
  EXPECT_TRUE(Child<QPushButton>(shown, "btnContinue")->isDefault());
  Child<QPushButton>(shown, "btnContinue")->click();
  ASSERT_TRUE(WaitFor([&] { return closed; }));

  // Without an owner: shown on its own, and the call does not wait for it.
  closed = false;
  // With no owner the callback has run when the call returns, so closed says nothing here about
  // the window, which is still open.
  EXPECT_TRUE(FileOpErrorReport::TryShowPendingAsync(nullptr, [&] { closed = true; }));
  EXPECT_TRUE(closed);
  ASSERT_TRUE(WaitFor([&] { return (shown = FindTopLevel<FileOpErrorReport>()) != nullptr; }));
  EXPECT_EQ(shown->Tree()->topLevelItem(0)->child(0)->text(0), "/second.txt");
  shown->close();
  closed = false;
  // With an empty queue the call returns false and does not use the callback. The posted calls run
  // before the last check in case it had merely been deferred.
  EXPECT_FALSE(FileOpErrorReport::TryShowPendingAsync(owner_.get(), [&] { closed = true; }));
  ASSERT_TRUE(RunPostedCalls());
  EXPECT_FALSE(closed) << "nothing shown, nothing closed";
}

TEST_F(FileActionDialogTest, AFailedRequestShowsAQueuedReportInPlaceOfItsMessage) {
  DrainReports();
  FileOpErrorReport::Queue({{std::string("/locked.txt"), ResultCode::FileLockedByOtherUser}});
  // A request that succeeds leaves the report queued.
  auto succeeded = std::make_shared<Request>(19, UserTextId::Workspace_Title_Lock);
  QPointer<ProcessingRequest> dialog(new ProcessingRequest());
  dialog->Init(nullptr, succeeded);
  dialog->SetOwnerWindow(owner_.get());
  dialog->ShowDialog();
  // Completing with no result set counts as success: the progress dialog goes away by itself and
  // the report stays in the queue.
  succeeded->Complete();
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }));
  EXPECT_EQ(FileOpErrorReport::PendingCount(), 1u);
  EXPECT_EQ(FindTopLevel<FileOpErrorReport>(), nullptr);

  // A failure shows it, and no error window; the progress dialog closes with the report.
  auto failed = std::make_shared<Request>(19, UserTextId::Workspace_Title_Lock);
  dialog = new ProcessingRequest();
  dialog->Init(nullptr, failed);
  dialog->SetOwnerWindow(owner_.get());
  dialog->ShowDialog();
  // The result goes in before Complete, because completion without one is the success case above.
  failed->SetResult(std::make_shared<TavrinResult>(ResultCode::FileLockedByOtherUser));
  failed->Complete();
  FileOpErrorReport* report = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (report = FindTopLevel<FileOpErrorReport>()) != nullptr; }));
  EXPECT_EQ(report->findChild<QLabel*>("tbHeading")->text(),
            "Operations could not be performed on the following files:");
  EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);
  EXPECT_EQ(FileOpErrorReport::PendingCount(), 0u);
  Child<QPushButton>(report, "btnContinue")->click();
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }));

  // With nothing queued the failure has its own message again.
  auto again = std::make_shared<Request>(19, UserTextId::Workspace_Title_Lock);
  dialog = new ProcessingRequest();
  dialog->Init(nullptr, again);
  dialog->SetOwnerWindow(owner_.get());
  dialog->ShowDialog();
  again->SetResult(std::make_shared<TavrinResult>(ResultCode::FileLockedByOtherUser));
  again->Complete();
  // The failure has the same code as the one before, but the queue is empty now, so it is the
  // queue that decides between report and message.
  ErrorMessage* error = WaitForError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->windowTitle(), "Failed");
  error->close();
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }));
}

}  // namespace
}  // namespace tavrin::uitest
