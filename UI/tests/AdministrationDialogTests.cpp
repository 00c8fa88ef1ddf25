// The dialogs of the administration window against a hosted server: the file-server records
// (added and changed, with what reaches the server), the repository and branch creation, their
// input errors in their order, and the refusals the progress dialog reports.
#include <QCheckBox>
#include <QLineEdit>

#include "TavrinSCM/repository/ChangeList.h"
#include "UI/Localization/ResultMessageResolver.h"
#include "UI/Windows/Administration/AddFSInfo.h"
#include "UI/Windows/Administration/CreateNewRepository.h"
#include "UI/Windows/Administration/CreateNewRepositoryBranch.h"
#include "UI/Windows/Administration/EditFSInfo.h"
#include "UI/tests/AdministrationWindowTestSupport.h"

namespace tavrin::uitest {
namespace {

class AdministrationDialogTest : public AdministrationWindowTestBase {
 protected:
  template <class D>
  QPointer<D> Show(D* dialog) {
    ShowOverOwner(dialog, Owner());
    EXPECT_TRUE(WaitFor([&] { return dialog->isVisible(); }));
    return QPointer<D>(dialog);
  }
  static void Type(QWidget* dialog, const char* box, const QString& text) {
    auto* edit = dialog->findChild<QLineEdit*>(box);
    ASSERT_TRUE(edit) << box;
    edit->setText(text);
  }
  static void Click(QWidget* dialog, const char* button) {
    auto* target = dialog->findChild<QPushButton*>(button);
    ASSERT_TRUE(target) << button;
    QTest::mouseClick(target, Qt::LeftButton);
  }
  static QString ResultText(ResultCode code) {
    const TavrinResult result(code);
    return QString::fromStdString(ResultMessageResolver::GetMessage(&result));
  }
  // The error window over the dialog; the dialog stays open after it.
  template <class D>
  void ExpectInputError(const QPointer<D>& dialog, const QString& message) {
    const auto [title, shown] = TakeTitledError();
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(shown, message);
    EXPECT_TRUE(dialog && dialog->isVisible());
    EXPECT_EQ(FindTopLevel<ProcessingRequest>(), nullptr);
  }
  std::optional<FileServerInfo> ServerRecord(const std::string& name) {
    auto database = ServerFSDatabase();
    const FileServerInfo* info = database ? database->GetFileServerInfo(name) : nullptr;
    return info ? std::optional<FileServerInfo>(*info) : std::nullopt;
  }
  static NullableStringList Endpoints(std::initializer_list<const char*> texts) {
    NullableStringList list;
    for (const char* text : texts) list.push_back(std::string(text));
    return list;
  }
};

TEST_F(AdministrationDialogTest, AddFileServerChecksNameThenPasswordAndSendsTheFilledEndpointsOnly) {
  QPointer<AddFSInfo> dialog = Show(new AddFSInfo());
  EXPECT_EQ(dialog->windowTitle(), "Add new file server");
  EXPECT_EQ(dialog->width(), 460);
  EXPECT_EQ(dialog->focusWidget(), dialog->findChild<QLineEdit*>("tbFSName"));
  EXPECT_EQ(dialog->findChild<QLineEdit*>("tbPassword")->echoMode(), QLineEdit::Password);

  // The problems one at a time, name first.
  Type(dialog, "tbPassword", "Fs.Pass-1");
  Click(dialog, "btnCreate");
  ExpectInputError(dialog, "Invalid file server name.");
  Type(dialog, "tbPassword", "");
  Type(dialog, "tbFSName", "FS-BERLIN");
  Click(dialog, "btnCreate");
  ExpectInputError(dialog, "Invalid password.");
  EXPECT_FALSE(ServerRecord("FS-BERLIN"));

  // Only the third endpoint filled; Enter in any box runs Create.
  Type(dialog, "tbPassword", "Fs.Pass-1");
  Type(dialog, "tbEndpoint3", "fs-berlin.example:8669");
  dialog->findChild<QCheckBox*>("chkBackupServer")->setChecked(true);
  QTest::keyClick(dialog->findChild<QLineEdit*>("tbEndpoint2"), Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }, 30000));
  const auto record = ServerRecord("FS-BERLIN");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Endpoints, Endpoints({"fs-berlin.example:8669"}));
  EXPECT_TRUE(record->BackupServer);
  // The file server's account was made with it, and the controller has read both again.
  EXPECT_TRUE(WaitFor([&] {
    auto users = controller_->GetUserDatabase();
    auto database = controller_->GetFSDatabase();
    return users && users->FindUserByName("FS-BERLIN") && database && database->GetFileServerInfo("FS-BERLIN");
  }));

  // No endpoint at all sends an empty list; a name in use is refused, reported, and the dialog
  // closes after the progress dialog.
  dialog = Show(new AddFSInfo());
  Type(dialog, "tbFSName", "FS-LYON");
  Type(dialog, "tbPassword", "Fs.Pass-1");
  Click(dialog, "btnCreate");
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }, 30000));
  ASSERT_TRUE(ServerRecord("FS-LYON"));
  EXPECT_EQ(ServerRecord("FS-LYON")->Endpoints, NullableStringList());
  EXPECT_FALSE(ServerRecord("FS-LYON")->BackupServer);

  dialog = Show(new AddFSInfo());
  Type(dialog, "tbFSName", "FS-LYON");
  Type(dialog, "tbPassword", "Fs.Pass-1");
  Click(dialog, "btnCreate");
  const auto [title, message] = TakeTitledError();
  EXPECT_EQ(title, "Failed");
  EXPECT_EQ(message, ResultText(ResultCode::UserAlreadyExists));
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }));

  // Escape and Cancel send nothing.
  for (bool escape : {true, false}) {
    dialog = Show(new AddFSInfo());
    Type(dialog, "tbFSName", "FS-PARIS");
    Type(dialog, "tbPassword", "Fs.Pass-1");
    if (escape)
      QTest::keyClick(dialog, Qt::Key_Escape);
    else
      Click(dialog, "btnCancel");
    ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }));
  }
  Drain();
  EXPECT_FALSE(ServerRecord("FS-PARIS"));
}

TEST_F(AdministrationDialogTest, EditFileServerShowsTheRecordAndReplacesItsEndpointsAndBackupFlag) {
  auto create = std::make_shared<TavrinDC::RequestCreateFSInfo>();
  FileServerInfo berlin;
  berlin.Name = "FS-BERLIN";
  berlin.Endpoints = Endpoints({"a.example:8669"});
  create->Info = berlin;
  create->Password = "Fs.Pass-1";
  ASSERT_FALSE(Run(create)->Result());

  // One endpoint: the other boxes stay empty; the name cannot be changed nor reached with Tab.
  QPointer<EditFSInfo> dialog(new EditFSInfo());
  dialog->Initialize(ServerRecord("FS-BERLIN"));
  Show(dialog.data());
  EXPECT_EQ(dialog->windowTitle(), "Edit file server");
  auto* name = dialog->findChild<QLineEdit*>("tbFSName");
  EXPECT_EQ(name->text(), "FS-BERLIN");
  EXPECT_TRUE(name->isReadOnly());
  EXPECT_FALSE(name->focusPolicy() & Qt::TabFocus);
  EXPECT_EQ(dialog->focusWidget(), dialog->findChild<QLineEdit*>("tbEndpoint1"));
  EXPECT_EQ(dialog->findChild<QLineEdit*>("tbEndpoint1")->text(), "a.example:8669");
  EXPECT_EQ(dialog->findChild<QLineEdit*>("tbEndpoint2")->text(), "");
  EXPECT_EQ(dialog->findChild<QLineEdit*>("tbEndpoint3")->text(), "");
  auto* backup = dialog->findChild<QCheckBox*>("chkBackupServer");
  EXPECT_TRUE(backup->isEnabled());
  EXPECT_FALSE(backup->isChecked());

  // The first box cleared and the third filled send that one endpoint.
  Type(dialog, "tbEndpoint1", "");
  Type(dialog, "tbEndpoint3", "c.example:8669");
  backup->setChecked(true);
  Click(dialog, "btnUpdate");
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }, 30000));
  ASSERT_TRUE(ServerRecord("FS-BERLIN"));
  EXPECT_EQ(ServerRecord("FS-BERLIN")->Endpoints, Endpoints({"c.example:8669"}));
  EXPECT_TRUE(ServerRecord("FS-BERLIN")->BackupServer);

  // The default file server is never a backup server: the box is off and disabled, and an update
  // sends it off.
  const auto fsDefault = ServerRecord("FS-DEFAULT");
  ASSERT_TRUE(fsDefault);
  FileServerInfo claimed = *fsDefault;
  claimed.BackupServer = true;
  dialog = new EditFSInfo();
  dialog->Initialize(claimed);
  Show(dialog.data());
  backup = dialog->findChild<QCheckBox*>("chkBackupServer");
  EXPECT_FALSE(backup->isEnabled());
  EXPECT_FALSE(backup->isChecked());
  Click(dialog, "btnUpdate");
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }, 30000));
  EXPECT_FALSE(ServerRecord("FS-DEFAULT")->BackupServer);
  EXPECT_EQ(ServerRecord("FS-DEFAULT")->Endpoints, fsDefault->Endpoints);

  // No name (a dialog filled from nothing): the error, and the dialog stays.
  dialog = new EditFSInfo();
  dialog->Initialize(std::nullopt);
  Show(dialog.data());
  Click(dialog, "btnUpdate");
  ExpectInputError(dialog, "Invalid file server name");
  // A name the server does not know: refused and reported; then the dialog closes.
  Type(dialog, "tbFSName", "FS-NOWHERE");
  Click(dialog, "btnUpdate");
  const auto [title, message] = TakeTitledError();
  EXPECT_EQ(title, "Failed");
  EXPECT_EQ(message, ResultText(ResultCode::FileServerDoesNotExist));
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }));
}

TEST_F(AdministrationDialogTest, CreateRepositorySendsTheNameAsTypedAndClosesWhateverTheOutcome) {
  QPointer<CreateNewRepository> dialog = Show(new CreateNewRepository());
  EXPECT_EQ(dialog->windowTitle(), "Create new repository");
  EXPECT_EQ(dialog->width(), 420);
  EXPECT_EQ(dialog->focusWidget(), dialog->findChild<QLineEdit*>("ProjectName"));
  Click(dialog, "btnCreate");
  ExpectInputError(dialog, "Invalid project name");
  EXPECT_FALSE(dialog->QueuedRequest());

  // Enter creates; the controller reads the repositories again.
  Type(dialog, "ProjectName", "Tools");
  QTest::keyClick(dialog->findChild<QLineEdit*>("ProjectName"), Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }, 30000));
  const auto names = ServerRepositories();
  EXPECT_NE(std::find(names.begin(), names.end(), "Tools"), names.end());
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& [repository, branches] : controller_->RepositoryBranches())
      if (repository == "Tools") return branches == std::vector<std::string>{"main"};
    return false;
  }));

  // A taken name, and a name the shared rules refuse (sent with its blanks): reported, then closed.
  struct Case {
    const char* typed;
    ResultCode refusal;
  };
  for (const Case& c :
       {Case{"Tools", ResultCode::RepositoryAlreadyExists}, Case{" ab", ResultCode::FailedParameterValidation}}) {
    SCOPED_TRACE(c.typed);
    dialog = Show(new CreateNewRepository());
    Type(dialog, "ProjectName", c.typed);
    Click(dialog, "btnCreate");
    ASSERT_TRUE(dialog->QueuedRequest());
    EXPECT_EQ(dialog->QueuedRequest()->RepositoryName, c.typed);
    const auto [title, message] = TakeTitledError();
    EXPECT_EQ(title, "Failed");
    EXPECT_EQ(message, ResultText(c.refusal));
    ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }));
  }

  // Cancel sends nothing.
  dialog = Show(new CreateNewRepository());
  Type(dialog, "ProjectName", "Other");
  Click(dialog, "btnCancel");
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }));
  Drain();
  const auto after = ServerRepositories();
  EXPECT_EQ(std::find(after.begin(), after.end(), "Other"), after.end());
}

TEST_F(AdministrationDialogTest, CreateBranchStartsAtThePositiveChangeListNumberTyped) {
  ChangeList changeList;
  changeList.R = "Game";
  changeList.B = "main";
  changeList.Id = 15;
  auto open = [&] {
    auto* dialog = new CreateNewRepositoryBranch();
    dialog->Init(changeList);
    return Show(dialog);
  };
  QPointer<CreateNewRepositoryBranch> dialog = open();
  EXPECT_EQ(dialog->windowTitle(), "Create branch");
  EXPECT_EQ(dialog->findChild<QLabel*>("lblRepositoryName")->text(), "Game");
  EXPECT_EQ(dialog->findChild<QLabel*>("lblBranchName")->text(), "main");
  EXPECT_EQ(dialog->findChild<QLineEdit*>("tbCLID")->text(), "15");
  EXPECT_EQ(dialog->findChild<QLineEdit*>("tbNewBranchName")->text(), "");

  // Not a positive whole number: Ok does nothing at all.
  Type(dialog, "tbNewBranchName", "release");
  for (const char* number : {"", "abc", "0", "-0", "-5", "1.5", "99999999999999999999"}) {
    SCOPED_TRACE(number);
    Type(dialog, "tbCLID", number);
    Click(dialog, "btnOk");
    ASSERT_TRUE(RunPostedCalls());
    EXPECT_TRUE(dialog && dialog->isVisible());
    EXPECT_EQ(FindTopLevel<ProcessingRequest>(), nullptr);
    EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);
  }

  // Blanks around the number: the branch is made; the dialog closes before the progress opens.
  Type(dialog, "tbCLID", " 42 ");
  Click(dialog, "btnOk");
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }));
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto branches = controller_->RepositoryBranches();
        return !branches.empty() && branches.front().first == "Game" &&
               branches.front().second == std::vector<std::string>{"main", "release"};
      },
      30000));
  WaitForProgressToClose();
  const auto branch = server_.Admin()->GetRepositoryBranchInfo("Game", "release");
  ASSERT_EQ(branch.Code, ResultCode::Ok);

  // The same name again is refused and reported.
  dialog = open();
  Type(dialog, "tbNewBranchName", "release");
  Click(dialog, "btnOk");
  const auto [title, message] = TakeTitledError();
  EXPECT_EQ(title, "Failed");
  EXPECT_EQ(message, ResultText(ResultCode::BranchAlreadyExists));

  // Cancel sends nothing.
  dialog = open();
  Type(dialog, "tbNewBranchName", "hotfix");
  Click(dialog, "btnCancel");
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }));
  Drain();
  EXPECT_EQ(server_.Admin()->GetRepositoryBranchInfo("Game", "hotfix").Code, ResultCode::InvalidBranch);
}

}  // namespace
}  // namespace tavrin::uitest
