// The user dialogs against a hosted server: the input problems of AddUser and EditUser, one at a
// time in their order, the dialog staying open; what AddUser sends (as typed, the chosen groups,
// a normalized thumbprint, SSO without a password) and what EditUser sends (only what changed,
// compared ignoring letter case); both closing once the request's progress dialog closed.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListView>

#include "UI/Windows/Administration/AddUser.h"
#include "UI/Windows/Administration/EditUser.h"
#include "UI/Windows/MultiItemPicker.h"
#include "UI/tests/AdministrationTestSupport.h"

namespace tavrin::uitest {
namespace {

// The same 32 bytes as kDigits in the other accepted spelling: lower case with a colon between
// pairs, 64 digits and 31 colons. The two constants have to stay in step, since tests enter this
// one and expect kDigits in the request, or expect no change at all.
const std::string kPairs =
    "aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99";
// The normalized form: 64 upper-case digits without separators. Cutting characters off the front
// gives the malformed thumbprints below, as substr(1) leaves 63 digits and substr(2) leaves 62.
const std::string kDigits = "AABBCCDDEEFF00112233445566778899AABBCCDDEEFF00112233445566778899";

// Fixture for both dialogs. A derived fixture that adds users has to call Refresh again
// afterwards, as EditUserTest does. The tests rely on the group names and on taken.user being a
// member of Writers only.
class UserDialogTest : public AdministrationTest {
 protected:
  void SetUp() override {
    AdministrationTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so this check is what
    // stops the set-up here instead of going on with a half-built fixture.
    ASSERT_FALSE(HasFatalFailure());
    MakeGroup("Writers");
    MakeGroup("Artists");
    MakeUser("taken.user", {"Writers"}, "Taken@Example.com");
    Refresh();
    window_->show();
    ASSERT_TRUE(WaitFor([&] { return window_->isVisible(); }));
  }
  // Finds a control by its Qt object name and its class. The names are plain strings, so renaming
  // a control in a dialog shows up only when the test runs, as a failure that prints the name
  // looked for.
  template <class W>
  static W* Child(QWidget* dialog, const char* name) {
    W* child = dialog->findChild<W*>(name);
    EXPECT_TRUE(child) << name;
    return child;
  }
  // Replaces the whole text of the box and sends no key events. It therefore also fills a box that
  // is disabled, which the tests use to show that such text is ignored.
  static void Type(QWidget* dialog, const char* box, const std::string& text) {
    Child<QLineEdit>(dialog, box)->setText(QString::fromStdString(text));
  }
  // The dialog is shown without blocking, so the test goes on while it is open. It is deleted some
  // time after it closes, so a test that looks at it after a possible close holds it in a
  // QPointer.
  AddUser* OpenAddUser() {
    auto* dialog = new AddUser(controller_.get());
    dialog->UpdateCertificateControls();
    dialog->ShowDialog(window_.get());
    EXPECT_TRUE(WaitFor([&] { return dialog->isVisible(); }));
    return dialog;
  }
  EditUser* OpenEditUser(const std::string& name) {
    auto* dialog = new EditUser(controller_.get());
    // Init fills the controls from the named user and comes before the dialog is shown. The values
    // it loads are the ones that later edits are compared with.
    dialog->Init(name);
    dialog->ShowDialog(window_.get());
    EXPECT_TRUE(WaitFor([&] { return dialog->isVisible(); }));
    return dialog;
  }
  // Presses the default button and waits for the dialog to close (after its request, if any).
  template <class D>
  void PressAndWaitForClose(D* dialog, const char* button) {
    // Taken before the click, because the dialog may be gone by the time the wait looks at it. The
    // pointer turns null when the dialog is destroyed, so the wait covers its deletion and not
    // just its hiding.
    QPointer<D> alive(dialog);
    Child<QPushButton>(dialog, button)->click();
    ASSERT_TRUE(WaitFor([&] { return alive.isNull(); }, 30000));
    WaitForProgressToClose();
  }
};

TEST_F(UserDialogTest, AddUserShowsTheFirstInputProblemAndStaysOpen) {
  // One row for each input problem. The checks run in the order user name, login name, names
  // already taken, password, thumbprint, and each row makes valid what the rows above it tested.
  struct Case {
    const char* what;
    std::string user, login, password, thumbprint;
    int method;  // 0 SSO, 1 Password
    bool pinned;
    const char* message;
  };
  // The first row is wrong in all four fields and must report only the user name. Both "taken"
  // rows carry the password "x", which is shorter than the refused "abc", so they also show that
  // the taken names are reported before the password. The last row keeps "x" but selects SSO, so
  // the check goes on to the 63-digit thumbprint.
  const Case cases[] = {
      {"an empty user name first, whatever else is wrong", "", "abc", "x", "bad", 1, true, "Invalid user name"},
      {"then the login name, with its rule", "new.user", "abc", "x", "bad", 1, true,
       "Invalid login name: a login name has 4 to 256 characters and no control characters."},
      {"a user name taken in other letter case", "TAKEN.USER", "new@example.com", "x", "", 1, false,
       "User name already taken."},
      {"a login name taken in other letter case", "new.user", "taken@example.COM", "x", "", 1, false,
       "Login name is already taken."},
      {"a password of three characters", "new.user", "new@example.com", "abc", "", 1, false, "Invalid password."},
      {"a password with a character outside the rule", "new.user", "new@example.com", "abc!d", "", 1, false,
       "Invalid password."},
      {"with SSO the password is not looked at; the thumbprint is", "new.user", "new@example.com", "x",
       kDigits.substr(1), 0, true,
       "Enter a SHA-256 thumbprint as 64 hexadecimal characters, optionally separated by colons."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new dialog for each row, so that no input carries over. With the QPointer, a dialog that
    // wrongly closed shows up as null in the ASSERT below instead of being used after its
    // deletion.
    QPointer<AddUser> dialog(OpenAddUser());
    Type(dialog, "tbUserName", c.user);
    Type(dialog, "tbLoginName", c.login);
    Type(dialog, "tbPassword", c.password);
    Child<QComboBox>(dialog, "cbAuthMode")->setCurrentIndex(c.method);
    Child<QCheckBox>(dialog, "chkThumbprint")->setChecked(c.pinned);
    Type(dialog, "tbCertificateThumbprint", c.thumbprint);
    QTest::keyClick(Child<QLineEdit>(dialog, "tbUserName"), Qt::Key_Return);  // Enter runs Create
    EXPECT_EQ(TakeError(), c.message);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    // The refused input has to stay in the box, so that the user can correct it.
    EXPECT_EQ(Child<QLineEdit>(dialog, "tbLoginName")->text().toStdString(), c.login);
    dialog->close();
  }
  // Checked once after the loop: none of the rows may have sent anything.
  EXPECT_TRUE(recorder_.Requests().empty());
}

TEST_F(UserDialogTest, AddUserStartsWithItsControlsAndEscapeSendsNothing) {
  QPointer<AddUser> dialog(OpenAddUser());
  EXPECT_EQ(dialog->windowTitle(), "Add new user");
  EXPECT_EQ(dialog->width(), 460);
  // Index 1 is Password and index 0 is SSO, the same numbering that the table above and the later
  // tests use.
  EXPECT_EQ(Child<QComboBox>(dialog, "cbAuthMode")->currentIndex(), 1);
  EXPECT_EQ(dialog->GetSelectedAuthMethod(), "Password");
  EXPECT_EQ(Child<QLineEdit>(dialog, "tbPassword")->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(Child<QLineEdit>(dialog, "tbGroup")->isReadOnly());
  // Waited for rather than compared at once, since the focus may settle only when the event loop
  // has run after showing.
  ASSERT_TRUE(WaitFor([&] { return dialog->focusWidget() == Child<QLineEdit>(dialog, "tbUserName"); }));
  EXPECT_TRUE(Child<QCheckBox>(dialog, "chkThumbprint")->isEnabled());
  // The thumbprint box and its label follow the check box: off at the start and on once it is
  // ticked.
  EXPECT_FALSE(Child<QLineEdit>(dialog, "tbCertificateThumbprint")->isEnabled());
  Child<QCheckBox>(dialog, "chkThumbprint")->setChecked(true);
  EXPECT_TRUE(Child<QLineEdit>(dialog, "tbCertificateThumbprint")->isEnabled());
  EXPECT_TRUE(Child<QLabel>(dialog, "lblThumbprint")->isEnabled());
  // With SSO the password box stays usable; its text is ignored.
  Child<QComboBox>(dialog, "cbAuthMode")->setCurrentIndex(0);
  // EditUser differs here: it switches its password box off when SSO is selected.
  EXPECT_TRUE(Child<QLineEdit>(dialog, "tbPassword")->isEnabled());
  Type(dialog, "tbUserName", "new.user");
  QTest::keyClick(dialog, Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }));
  // Escape drops the user name just entered. The check comes after the dialog's deletion, so
  // nothing sent while closing would be missed.
  EXPECT_TRUE(recorder_.Requests().empty());
}

TEST_F(UserDialogTest, AddUserSendsTheInputAsTypedWithTheChosenGroupsAndANormalizedThumbprint) {
  AddUser* dialog = OpenAddUser();
  Type(dialog, "tbUserName", "new.user");
  Type(dialog, "tbLoginName", "New.User@Example.com");
  // The leading and the inner blank are deliberate: the password has to arrive exactly as entered,
  // while the thumbprint below is trimmed.
  Type(dialog, "tbPassword", " Pass word-1");
  // Groups through the item picker: Artists and Writers chosen, the text box shows them.
  Child<QPushButton>(dialog, "btnSelectGroup")->click();
  MultiItemPicker* picker = nullptr;
  // The condition stores the window it finds, so picker is set once the wait succeeds. The ASSERT
  // stops the test before a null picker is used.
  ASSERT_TRUE(WaitFor([&] { return (picker = FindTopLevel<MultiItemPicker>()) != nullptr; }));
  EXPECT_EQ(picker->parentWidget(), dialog);
  auto* available = picker->findChild<QListView*>("lbxAvailableChoices");
  // Rows are chosen by their text, so the test does not depend on the list's order or on which
  // other groups it holds. The Select flag adds to the selection, so both rows are selected when
  // Add is clicked.
  for (int i = 0; i < available->model()->rowCount(); ++i) {
    const QString name = available->model()->index(i, 0).data().toString();
    if (name == "Writers" || name == "Artists")
      available->selectionModel()->select(available->model()->index(i, 0), QItemSelectionModel::Select);
  }
  picker->findChild<QPushButton*>("btnAdd")->click();
  picker->findChild<QPushButton*>("btnDone")->click();
  // Writers was created first, yet Artists is expected first, both here and in the request.
  ASSERT_TRUE(WaitFor([&] { return Child<QLineEdit>(dialog, "tbGroup")->text() == "Artists, Writers"; }));
  // A picker closed without Done changes nothing.
  Child<QPushButton>(dialog, "btnSelectGroup")->click();
  ASSERT_TRUE(WaitFor([&] { return (picker = FindTopLevel<MultiItemPicker>()) != nullptr; }));
  picker->close();
  // Lets posted calls and deletions run first. Without this, the next check could pass merely
  // because a change made by the closing picker had not arrived yet.
  ASSERT_TRUE(RunPostedCalls());
  EXPECT_EQ(dialog->ChosenGroups(), (QStringList{"Artists", "Writers"}));
  Child<QCheckBox>(dialog, "chkTrustedCertificate")->setChecked(true);
  Child<QCheckBox>(dialog, "chkThumbprint")->setChecked(true);
  // Normalizing drops the outer blanks and the colons and raises the letters, so "  aa:bb:..."
  // becomes "AABB...": 98 characters in, the 64 of kDigits out.
  Type(dialog, "tbCertificateThumbprint", "  " + kPairs + " ");
  PressAndWaitForClose(dialog, "btnCreate");

  ASSERT_EQ(recorder_.Requests().size(), 1u);
  auto sent = recorder_.At<TavrinDC::RequestCreateUser>(0);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->UserName, "new.user");
  EXPECT_EQ(sent->LoginName, "New.User@Example.com");
  EXPECT_EQ(sent->AuthenticationMethod, "Password");
  EXPECT_EQ(sent->Password, " Pass word-1");
  EXPECT_EQ(sent->CertificateThumbprint, kDigits);
  // The primary group is sent as "Admin" although it was not chosen, and the flag to create it
  // first stays false. The checks after the request show that this does not make the user an
  // administrator.
  EXPECT_EQ(sent->PrimaryGroup, "Admin");
  EXPECT_EQ(sent->Groups, (std::vector<std::string>{"Artists", "Writers"}));
  EXPECT_TRUE(sent->MustProvideTrustedCertificate);
  EXPECT_FALSE(sent->CreatePrimaryGroupFirst);
  // The result has to exist before its code can be read, so this is an ASSERT and the code check
  // an EXPECT.
  ASSERT_TRUE(sent->Result());
  EXPECT_EQ(sent->Result()->Code, ResultCode::Ok);
  // The server made the user a member of the chosen groups only, not of "Admin".
  Drain();
  const User* user = Users()->FindUserByName("new.user");
  ASSERT_TRUE(user);
  EXPECT_FALSE(UserDatabase::IsUserAnAdmin(user));
  // The fixture put taken.user into Writers only, so the one member of Artists is the new user.
  EXPECT_EQ(Users()->GetUsersFromGroup("Artists").size(), 1u);
  EXPECT_EQ(user->CertificateThumbprint, kDigits);
  EXPECT_TRUE(user->MustProvideValidCertificate);
}

TEST_F(UserDialogTest, AddUserWithSsoSendsNoPasswordAndAnUncheckedThumbprintIsIgnored) {
  AddUser* dialog = OpenAddUser();
  Type(dialog, "tbUserName", "sso.user");
  Type(dialog, "tbLoginName", "sso@example.com");
  Type(dialog, "tbPassword", "ab");  // would be refused with "Password"
  Child<QComboBox>(dialog, "cbAuthMode")->setCurrentIndex(0);
  // The check box was never ticked, so this text is neither checked nor sent: the request carries
  // no thumbprint at all and the dialog reports no error.
  Type(dialog, "tbCertificateThumbprint", "not a thumbprint");
  PressAndWaitForClose(dialog, "btnCreate");
  auto sent = recorder_.At<TavrinDC::RequestCreateUser>(0);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->AuthenticationMethod, "Sso");
  EXPECT_EQ(sent->Password, std::string());
  EXPECT_EQ(sent->CertificateThumbprint, std::nullopt);
  EXPECT_TRUE(sent->Groups.empty());
  // The tests call Drain between the end of a request and reading Users(), so that they compare
  // what the server stored.
  Drain();
  const User* user = Users()->FindUserByName("sso.user");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->AuthMethod, "Sso");
}

TEST_F(UserDialogTest, AddUserClosesAfterARefusalThatTheProgressDialogReports) {
  // A user name the server's rules refuse (a blank inside): the dialog checks only that it is given.
  AddUser* dialog = OpenAddUser();
  QPointer<AddUser> alive(dialog);
  Type(dialog, "tbUserName", "bad name");
  Type(dialog, "tbLoginName", "bad@example.com");
  Type(dialog, "tbPassword", "Good.Pass-1");
  // PressAndWaitForClose does not fit here: the refusal message has to be taken after the click
  // and before the wait for the dialog to close.
  Child<QPushButton>(dialog, "btnCreate")->click();
  EXPECT_FALSE(TakeError().isEmpty());
  ASSERT_TRUE(WaitFor([&] { return alive.isNull(); }, 30000));
  // The request did go out, unlike with the input problems the dialog finds itself, and the dialog
  // closes even though the answer is not Ok.
  ASSERT_EQ(recorder_.Requests().size(), 1u);
  EXPECT_NE(recorder_.Requests()[0]->Result()->Code, ResultCode::Ok);
  Drain();
  EXPECT_FALSE(Users()->FindUserByName("bad name"));
}

// Adds two users with opposite starting points: pinned.user has a password and a thumbprint,
// sso.user has neither. They are created through admin_, which leaves recorder_ empty, so tests
// can still check that a dialog sent nothing.
class EditUserTest : public UserDialogTest {
 protected:
  void SetUp() override {
    UserDialogTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    // A password user with a pinned thumbprint, and an SSO user.
    ASSERT_EQ(admin_
                  ->CreateUser("pinned.user", "Pinned@Example.com", "Password", "User.Pass-1", false, kDigits, "Admin",
                               NullableStringList{std::string("Writers")})
                  .Code,
              ResultCode::Ok);
    ASSERT_EQ(admin_
                  ->CreateUser("sso.user", "sso@example.com", "Sso", "", false, std::nullopt, "Admin",
                               NullableStringList{std::string("Writers")})
                  .Code,
              ResultCode::Ok);
    Refresh();
  }
};

TEST_F(EditUserTest, InitLoadsTheUserAndTheControlsFollowTheMethodAndTheThumbprintBox) {
  QPointer<EditUser> dialog(OpenEditUser("pinned.user"));
  EXPECT_EQ(dialog->windowTitle(), "Edit user");
  EXPECT_EQ(Child<QLineEdit>(dialog, "tbUsername")->text(), "pinned.user");
  EXPECT_TRUE(Child<QLineEdit>(dialog, "tbUsername")->isReadOnly());
  EXPECT_EQ(Child<QLineEdit>(dialog, "tbLoginName")->text(), "Pinned@Example.com");
  EXPECT_EQ(dialog->GetSelectedAuthMethod(), "Password");
  EXPECT_TRUE(Child<QCheckBox>(dialog, "chkThumbprint")->isChecked());
  EXPECT_EQ(Child<QLineEdit>(dialog, "tbCertificateThumbprint")->text().toStdString(), kDigits);
  EXPECT_TRUE(Child<QLineEdit>(dialog, "tbCertificateThumbprint")->isEnabled());
  // The focus starts in the password box, as the user name is read-only here.
  ASSERT_TRUE(WaitFor([&] { return dialog->focusWidget() == Child<QLineEdit>(dialog, "tbPassword"); }));
  Child<QComboBox>(dialog, "cbAuthMode")->setCurrentIndex(0);
  EXPECT_FALSE(Child<QLineEdit>(dialog, "tbPassword")->isEnabled());
  Child<QCheckBox>(dialog, "chkThumbprint")->setChecked(false);
  EXPECT_FALSE(Child<QLineEdit>(dialog, "tbCertificateThumbprint")->isEnabled());
  // Closing drops the two changes made above; the check at the end of the test finds no request.
  dialog->close();

  dialog = OpenEditUser("sso.user");
  EXPECT_EQ(dialog->GetSelectedAuthMethod(), "Sso");
  EXPECT_FALSE(Child<QLineEdit>(dialog, "tbPassword")->isEnabled());
  EXPECT_FALSE(Child<QCheckBox>(dialog, "chkThumbprint")->isChecked());
  dialog->close();

  // A name the database does not hold: only the name is filled in.
  dialog = OpenEditUser("nobody.here");
  EXPECT_EQ(Child<QLineEdit>(dialog, "tbUsername")->text(), "nobody.here");
  EXPECT_EQ(Child<QLineEdit>(dialog, "tbLoginName")->text(), "");
  // Password is the method shown when there is no user to load it from.
  EXPECT_EQ(dialog->GetSelectedAuthMethod(), "Password");
  QTest::keyClick(dialog, Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }));
  EXPECT_TRUE(recorder_.Requests().empty());
}

TEST_F(EditUserTest, InputProblemsInTheirOrderKeepTheDialogOpen) {
  struct Case {
    const char* what;
    const char* user;
    std::function<void(QWidget*)> edit;
    const char* message;
  };
  // Each row starts from a valid stored user and breaks it with its edit. The login name " ab "
  // has four characters with its blanks but two without them, so its refusal shows that it is
  // trimmed before the minimum of 4 is applied.
  const Case cases[] = {
      {"a changed thumbprint is checked first", "pinned.user",
       [](QWidget* d) {
         Type(d, "tbLoginName", "ab");
         // Both fields are wrong, the login name with 2 characters and the thumbprint with 62
         // digits, and the thumbprint is reported. AddUser checks the other way round, login name
         // before thumbprint.
         Type(d, "tbCertificateThumbprint", kDigits.substr(2));
       },
       "Enter a SHA-256 thumbprint as 64 hexadecimal characters, optionally separated by colons."},
      {"a changed login name that breaks the rule", "pinned.user", [](QWidget* d) { Type(d, "tbLoginName", " ab "); },
       "Invalid login name: a login name has 4 to 256 characters and no control characters."},
      {"SSO to Password without a password", "sso.user",
       [](QWidget* d) { Child<QComboBox>(d, "cbAuthMode")->setCurrentIndex(1); },
       "A valid password is required when changing authentication to Password."},
      {"a password outside the rule", "pinned.user", [](QWidget* d) { Type(d, "tbPassword", "ab"); },
       "Invalid password."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QPointer<EditUser> dialog(OpenEditUser(c.user));
    c.edit(dialog);
    QTest::keyClick(Child<QLineEdit>(dialog, "tbLoginName"), Qt::Key_Return);  // Enter runs Accept changes
    EXPECT_EQ(TakeError(), c.message);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    dialog->close();
  }
  EXPECT_TRUE(recorder_.Requests().empty());
}

TEST_F(EditUserTest, NothingChangedClosesAtOnceAndSendsNothing) {
  // Each edit gets a newly opened dialog on the same user. The login name is compared after
  // trimming, and kPairs equals the stored kDigits once normalized, so none of the four edits
  // counts as a change.
  for (auto edit : std::vector<std::function<void(QWidget*)>>{
           [](QWidget*) {},
           // Letter case alone is no change, of the login name as of the thumbprint.
           [](QWidget* d) { Type(d, "tbLoginName", "  pinned@example.COM "); },
           [](QWidget* d) { Type(d, "tbCertificateThumbprint", kPairs); },
           // A password box with blanks only gives no password.
           [](QWidget* d) { Type(d, "tbPassword", "   "); },
       }) {
    EditUser* dialog = OpenEditUser("pinned.user");
    edit(dialog);
    PressAndWaitForClose(dialog, "btnAcceptChanges");
  }
  EXPECT_TRUE(recorder_.Requests().empty());
}

TEST_F(EditUserTest, OnlyWhatChangedIsSent) {
  struct Expected {
    // The rows fill these flags by position, and all are bool, so a swapped pair would still
    // compile. Keep the order in step with the rows.
    bool login, method, password, requirement, thumbprint;
  };
  struct Case {
    const char* what;
    const char* user;
    std::function<void(QWidget*)> edit;
    Expected changed;
    // What the request carries, where nullopt means no value. An unchanged thumbprint and a
    // removed one both send nullopt; only the thumbprint flag tells them apart, as the first two
    // rows show.
    std::optional<std::string> password, thumbprint;
    std::string login, method;
    // Sent with its current value even when unchanged. The first row turns it on for pinned.user,
    // so the two rows after it expect true with their requirement flag false.
    bool requirement;
  };
  // One after another on the same two users: each dialog loads what the one before changed.
  const Case cases[] = {
      {"the trusted-chain box alone",
       "pinned.user",
       [](QWidget* d) { Child<QCheckBox>(d, "chkTrustedCertificate")->setChecked(true); },
       {false, false, false, true, false},
       std::nullopt,
       std::nullopt,
       "Pinned@Example.com",
       "Password",
       true},
      {"the thumbprint box cleared",
       "pinned.user",
       [](QWidget* d) { Child<QCheckBox>(d, "chkThumbprint")->setChecked(false); },
       {false, false, false, false, true},
       std::nullopt,
       std::nullopt,
       "Pinned@Example.com",
       "Password",
       true},
      {"Password to SSO, with no password",
       "pinned.user",
       [](QWidget* d) {
         Type(d, "tbPassword", "Typed.Pass-1");  // ignored: the box is off with SSO
         Child<QComboBox>(d, "cbAuthMode")->setCurrentIndex(0);
       },
       {false, true, false, false, false},
       std::nullopt,
       std::nullopt,
       "Pinned@Example.com",
       "Sso",
       true},
      {"SSO to Password with a password, the login trimmed",
       "sso.user",
       [](QWidget* d) {
         // The method comes first, as it does for a user: the password box is off while SSO is
         // selected.
         Child<QComboBox>(d, "cbAuthMode")->setCurrentIndex(1);
         // The leading blank is kept in the password, while the blanks around the login name below
         // are removed.
         Type(d, "tbPassword", " New.Pass-1");
         Type(d, "tbLoginName", "  renamed@example.com ");
       },
       {true, true, true, false, false},
       std::string(" New.Pass-1"),
       std::nullopt,
       "renamed@example.com",
       "Password",
       false},
      {"a new thumbprint, normalized",
       "sso.user",
       [](QWidget* d) {
         Child<QCheckBox>(d, "chkThumbprint")->setChecked(true);
         Type(d, "tbCertificateThumbprint", kPairs);
       },
       {false, false, false, false, true},
       std::nullopt,
       kDigits,
       "renamed@example.com",
       "Password",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row expects exactly one request at index 0, so those of the rows before have to go
    // first.
    recorder_.Clear();
    EditUser* dialog = OpenEditUser(c.user);
    c.edit(dialog);
    PressAndWaitForClose(dialog, "btnAcceptChanges");
    ASSERT_EQ(recorder_.Requests().size(), 1u);
    auto sent = recorder_.At<TavrinDC::RequestEditUser>(0);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->UserName, c.user);
    EXPECT_EQ(sent->ChangeLoginName, c.changed.login);
    EXPECT_EQ(sent->ChangeAuthenticationMethod, c.changed.method);
    EXPECT_EQ(sent->ChangePassword, c.changed.password);
    EXPECT_EQ(sent->ChangeCertificateRequirement, c.changed.requirement);
    EXPECT_EQ(sent->ChangeThumbprint, c.changed.thumbprint);
    EXPECT_EQ(sent->LoginName, c.login);  // sent in every case
    EXPECT_EQ(sent->AuthenticationMethod, c.method);
    EXPECT_EQ(sent->MustProvideTrustedCertificate, c.requirement);
    EXPECT_EQ(sent->Password, c.password);
    EXPECT_EQ(sent->CertificateThumbprint, c.thumbprint);
    ASSERT_TRUE(sent->Result());
    EXPECT_EQ(sent->Result()->Code, ResultCode::Ok) << ResultCodeName(sent->Result()->Code);
    // Needed before the next row opens its dialog, which has to load the values this request
    // changed.
    Drain();
  }
  // The server took each change.
  const User* pinned = Users()->FindUserByName("pinned.user");
  EXPECT_TRUE(pinned->MustProvideValidCertificate);
  // Accepts a removed thumbprint either as no value or as an empty one.
  EXPECT_FALSE(pinned->CertificateThumbprint && !pinned->CertificateThumbprint->empty());
  EXPECT_EQ(pinned->AuthMethod, "Sso");
  // Still found under the old user name, since only the login name was changed. The method and the
  // thumbprint come from two separate rows, so this also shows that the later request did not undo
  // the earlier one.
  const User* renamed = Users()->FindUserByName("sso.user");
  EXPECT_EQ(renamed->LoginName, "renamed@example.com");
  EXPECT_EQ(renamed->AuthMethod, "Password");
  EXPECT_EQ(renamed->CertificateThumbprint, kDigits);
}

}  // namespace
}  // namespace tavrin::uitest
