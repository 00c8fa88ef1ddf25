// User and group administration through TavrinClient against a real server engine: the changes,
// the refusals with their result codes, and a restart that finds every saved user, group and key.
#include <gtest/gtest.h>

#include "Client/tests/ClientTestSupport.h"
#include "TavrinSCM/admin/Users.h"

namespace tavrin::clienttest {
namespace {

// The base fixture supplies host_, the running server, and admin_, the administrator's session.
// The helpers return results or codes rather than asserting success, so the same call serves
// accepted and refused cases.
class TavrinClientUserAdminTest : public AdminSessionTest {
 protected:
  // Fetches the database through admin_ on each call, so a test sees the state after its latest
  // change. A caller that dereferences what it finds keeps the returned object in a variable
  // first.
  std::unique_ptr<UserDatabase> Database() {
    GetUserDatabaseResult result = admin_->GetUserDatabase();
    // EXPECT, because the ASSERT macros return void and do not compile in a function that returns
    // a value.
    EXPECT_EQ(result.Code, ResultCode::Ok) << result.ToString();
    return ReadUserDatabase(result);
  }

  TavrinResult CreatePasswordUser(const std::string& name, const std::string& loginName, const std::string& password,
                                  const std::string& group) {
    return admin_->CreateUser(name, loginName, "Password", password, false, std::nullopt, group, std::nullopt);
  }

  // Logs in for the code alone: the returned session is a discarded temporary, gone at the end of
  // that statement, and the code comes back through the out parameter.
  ResultCode LogInCode(const std::string& loginName, const std::string& password) {
    TavrinResult outcome;
    LogIn(*host_, loginName, password, &outcome);
    return outcome.Code;
  }
};

TEST_F(TavrinClientUserAdminTest, GroupsAreCreatedAndDeletedExceptTheProtectedOnes) {
  EXPECT_EQ(admin_->CreateUserGroup("Developers").Code, ResultCode::Ok);
  // The same name a second time is refused, and the first group stays, as the lookup below shows.
  EXPECT_EQ(admin_->CreateUserGroup("Developers").Code, ResultCode::UserGroupAlreadyExists);
  EXPECT_NE(Database()->FindUserGroupByName("Developers"), nullptr);

  EXPECT_EQ(admin_->DeleteUserGroup("Admin").Code, ResultCode::UserGroupCannotBeDeleted);
  EXPECT_EQ(admin_->DeleteUserGroup("FileServers").Code, ResultCode::UserGroupCannotBeDeleted);
  EXPECT_EQ(admin_->DeleteUserGroup("Developers").Code, ResultCode::Ok);
  EXPECT_EQ(Database()->FindUserGroupByName("Developers"), nullptr);
  // A failed change is logged under its command text.
  EXPECT_EQ(ResultLines(*admin_),
            (std::vector<std::string>{"ERROR|CreateUserGroup Developers. (*ms) UserGroupAlreadyExists",
                                      "ERROR|DeleteUserGroup Admin. (*ms) UserGroupCannotBeDeleted",
                                      "ERROR|DeleteUserGroup FileServers. (*ms) UserGroupCannotBeDeleted"}));
}

TEST_F(TavrinClientUserAdminTest, UsersAreCreatedWithTheirKeysOrRefused) {
  ASSERT_EQ(admin_->CreateUserGroup("Writers").Code, ResultCode::Ok);
  EXPECT_EQ(CreatePasswordUser("bobby", "bobby", "Bob.Pass1", "Writers").Code, ResultCode::Ok);
  // Logging in at once shows that the key is usable as soon as the creation has answered.
  EXPECT_EQ(LogInCode("bobby", "Bob.Pass1"), ResultCode::Ok);

  // One refused creation. The password is optional so that a row can leave it out altogether,
  // which differs from giving an empty one.
  struct Case {
    const char* name;
    std::string userName, loginName, method;
    std::optional<std::string> password;
    std::string group;
    ResultCode expected;
  };
  const Case cases[] = {
      // Refused by the request's own checks before any handler runs.
      {"password user without password", "carol", "carol", "Password", std::nullopt, "Writers",
       ResultCode::FailedParameterValidation},
      {"name with a blank", "car ol", "carol", "Password", std::string("Carol.Pass1"), "Writers",
       ResultCode::FailedParameterValidation},
      // Refused by the user database.
      {"same user name", "bobby", "bobby2", "Password", std::string("Bob.Pass2"), "Writers",
       ResultCode::UserAlreadyExists},
      {"unknown primary group", "dave", "dave", "Password", std::string("Dave.Pass1"), "Nowhere",
       ResultCode::InvalidUserGroup},
  };
  for (const Case& c : cases) {
    // All rows fail at the same source line, so the trace tells which row it was.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        admin_->CreateUser(c.userName, c.loginName, c.method, c.password, false, std::nullopt, c.group, std::nullopt)
            .Code,
        c.expected);
  }

  // A single sign-on user needs no password and gets no key: a password log-in is refused.
  EXPECT_EQ(admin_->CreateUser("erin", "erin", "Sso", std::nullopt, false, std::nullopt, "Writers", std::nullopt).Code,
            ResultCode::Ok);
  // Only the refusal matters here, so the test does not tie it to one code.
  EXPECT_NE(LogInCode("erin", ""), ResultCode::Ok);
  EXPECT_NE(Database()->FindUserByName("erin"), nullptr);
  EXPECT_EQ(Database()->FindUserByName("carol"), nullptr);
}

TEST_F(TavrinClientUserAdminTest, OnlyAdministratorsAdminister) {
  ASSERT_EQ(admin_->CreateUserGroup("Writers").Code, ResultCode::Ok);
  ASSERT_EQ(CreatePasswordUser("bobby", "bobby", "Bob.Pass1", "Writers").Code, ResultCode::Ok);
  // This session stays open through the whole test, so the membership changes below are seen by a
  // user who does not log in again.
  auto bob = LogIn(*host_, "bobby", "Bob.Pass1");
  ASSERT_TRUE(bob->IsLoggedIn());
  // The refusal must leave no group behind: the same name is created successfully further down,
  // which would otherwise answer UserGroupAlreadyExists.
  EXPECT_EQ(bob->CreateUserGroup("Mine").Code, ResultCode::AdminError);
  EXPECT_EQ(bob->ChangeUserPassword(kAdminName, "Taken.Over1").Code, ResultCode::AdminError);
  EXPECT_EQ(bob->DeleteUser(kAdminName).Code, ResultCode::AdminError);
  // A user without administrator rights cannot grant them to himself.
  EXPECT_EQ(bob->AssignUserToGroup("bobby", "Admin", false).Code, ResultCode::AdminError);

  // Made a member of "Admin", the same user may.
  ASSERT_EQ(admin_->AssignUserToGroup("bobby", "Admin", false).Code, ResultCode::Ok);
  EXPECT_EQ(bob->CreateUserGroup("Mine").Code, ResultCode::Ok);
  // Nobody joins "FileServers" this way.
  EXPECT_EQ(admin_->AssignUserToGroup("bobby", "FileServers", false).Code, ResultCode::InvalidUserGroup);
  // With true as the last argument the call takes the membership away, as the refusal on the next
  // line shows.
  EXPECT_EQ(admin_->AssignUserToGroup("bobby", "Admin", true).Code, ResultCode::Ok);
  // A fresh name, since "Mine" exists by now: the refusal can then only come from the missing
  // rights.
  EXPECT_EQ(bob->CreateUserGroup("Other").Code, ResultCode::AdminError);
}

// The steps build on each other: each log-in uses the password and login name left by the changes
// before it.
TEST_F(TavrinClientUserAdminTest, PasswordsLoginNamesAndEditsChangeHowUsersLogIn) {
  ASSERT_EQ(admin_->CreateUserGroup("Writers").Code, ResultCode::Ok);
  ASSERT_EQ(CreatePasswordUser("bobby", "bobby", "Bob.Pass1", "Writers").Code, ResultCode::Ok);

  EXPECT_EQ(admin_->ChangeUserPassword("bobby", "Bob.Pass2").Code, ResultCode::Ok);
  EXPECT_EQ(LogInCode("bobby", "Bob.Pass2"), ResultCode::Ok);
  // The new password replaces the old one instead of being added beside it.
  EXPECT_EQ(LogInCode("bobby", "Bob.Pass1"), ResultCode::InvalidCredentials);
  EXPECT_EQ(admin_->ChangeUserPassword("nobody", "Some.Pass1").Code, ResultCode::InvalidUser);

  // Administration calls keep naming the user "bobby"; only the name typed at log-in becomes
  // "robert".
  EXPECT_EQ(admin_->ChangeUserLoginName("bobby", "robert").Code, ResultCode::Ok);
  EXPECT_EQ(LogInCode("robert", "Bob.Pass2"), ResultCode::Ok);
  // The password is the current one, so the old login name alone causes the refusal, with the same
  // code as a wrong password.
  EXPECT_EQ(LogInCode("bobby", "Bob.Pass2"), ResultCode::InvalidCredentials);

  // Single sign-on to password: refused without a password, accepted with one (which then works).
  ASSERT_EQ(admin_->CreateUser("erin", "erin", "Sso", std::nullopt, false, std::nullopt, "Writers", std::nullopt).Code,
            ResultCode::Ok);
  // In these calls each optional value follows a flag that is true where a value is given. Here
  // the method changes to "Password" while the password pair stays false and empty, so the edit is
  // refused.
  EXPECT_EQ(admin_
                ->EditUser("erin", false, std::nullopt, true, std::string("Password"), false, std::nullopt, false,
                           false, false, std::nullopt)
                .Code,
            ResultCode::InvalidParameters);
  EXPECT_EQ(admin_
                ->EditUser("erin", false, std::nullopt, true, std::string("Password"), true, std::string("Erin.Pass1"),
                           false, false, false, std::nullopt)
                .Code,
            ResultCode::Ok);
  EXPECT_EQ(LogInCode("erin", "Erin.Pass1"), ResultCode::Ok);
  // A password only for password users.
  EXPECT_EQ(admin_
                ->EditUser("erin", false, std::nullopt, true, std::string("Sso"), true, std::string("Erin.Pass2"),
                           false, false, false, std::nullopt)
                .Code,
            ResultCode::InvalidParameters);
  // The edit asks for a rename, but the user it names does not exist.
  EXPECT_EQ(admin_
                ->EditUser("nobody", true, std::string("nobody2"), false, std::nullopt, false, std::nullopt, false,
                           false, false, std::nullopt)
                .Code,
            ResultCode::InvalidUser);

  // Edits write their own lines, successful ones too.
  const auto lines = TestLog::Instance().LinesOf(LoggerOf(*admin_));
  // True when some line starts with the prefix: rfind from position 0 can match only there. The
  // prefixes end at the opening parenthesis, so the rest of the line is not compared.
  auto has = [&](const std::string& prefix) {
    for (const auto& line : lines) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  // The leading space belongs to the text: it pads INFO to the width of ERROR.
  EXPECT_TRUE(has(" INFO|EditUser erin ("));
  EXPECT_TRUE(has("ERROR|EditUser failed for erin ("));
  EXPECT_TRUE(has("ERROR|EditUser failed for nobody ("));

  // A deleted user cannot log in; deleting again is refused.
  EXPECT_EQ(admin_->DeleteUser("erin").Code, ResultCode::Ok);
  EXPECT_EQ(LogInCode("erin", "Erin.Pass1"), ResultCode::InvalidCredentials);
  EXPECT_EQ(admin_->DeleteUser("erin").Code, ResultCode::InvalidUser);

  // No password reached the log.
  const std::string log = TestLog::Instance().Content();
  // "Erin.Pass2" was only ever sent in a refused edit, so the failure lines are covered as well.
  for (const char* secret : {"Bob.Pass1", "Bob.Pass2", "Erin.Pass1", "Erin.Pass2", kAdminPassword}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(TavrinClientUserAdminTest, ARestartFindsEverySavedUserGroupAndKey) {
  ASSERT_EQ(admin_->CreateUserGroup("Writers").Code, ResultCode::Ok);
  ASSERT_EQ(admin_->CreateUserGroup("Readers").Code, ResultCode::Ok);
  // User name and login name differ here, and the login name has capitals for the log-in after the
  // restart.
  ASSERT_EQ(CreatePasswordUser("bobby", "Bob.B", "Bob.Pass1", "Writers").Code, ResultCode::Ok);
  ASSERT_EQ(admin_->AssignUserToGroup("bobby", "Readers", false).Code, ResultCode::Ok);
  ASSERT_EQ(CreatePasswordUser("carol", "carol", "Carol.Pass1", "Readers").Code, ResultCode::Ok);
  // Changed before the restart, so the saved key has to be the latest one, not the one made at
  // creation.
  ASSERT_EQ(admin_->ChangeUserPassword("carol", "Carol.Pass2").Code, ResultCode::Ok);
  ASSERT_EQ(admin_->CreateUser("erin", "erin", "Sso", std::nullopt, false, std::nullopt, "Readers", std::nullopt).Code,
            ResultCode::Ok);
  auto before = Database();
  // The old session ends before its server restarts; Database() works again only once admin_ holds
  // a new one.
  admin_.reset();

  host_->Restart();
  admin_ = LogIn(*host_, kAdminName, kAdminPassword);
  ASSERT_TRUE(admin_->IsLoggedIn());
  // Created as "Bob.B" and accepted as "bob.b": login names match without regard to case.
  EXPECT_EQ(LogInCode("bob.b", "Bob.Pass1"), ResultCode::Ok);
  EXPECT_EQ(LogInCode("carol", "Carol.Pass2"), ResultCode::Ok);
  EXPECT_EQ(LogInCode("carol", "Carol.Pass1"), ResultCode::InvalidCredentials);

  auto after = Database();
  // Both snapshots are dereferenced below, so a failed read stops the test here.
  ASSERT_TRUE(before && after);
  for (const char* group : {"Admin", "FileServers", "Writers", "Readers"}) {
    ASSERT_NE(after->FindUserGroupByName(group), nullptr) << group;
    EXPECT_EQ(*after->FindUserGroupByName(group), *before->FindUserGroupByName(group)) << group;
  }
  for (const char* user : {kAdminName, "bobby", "carol", "erin"}) {
    const User* found = after->FindUserByName(user);
    ASSERT_NE(found, nullptr) << user;
    const User* saved = before->FindUserByName(user);
    EXPECT_EQ(found->LoginName, saved->LoginName) << user;
    // "bobby" was assigned to "Readers" besides his primary group "Writers", so an added
    // membership has to survive too.
    EXPECT_EQ(found->GroupIds, saved->GroupIds) << user;
    EXPECT_EQ(found->AuthMethod, saved->AuthMethod) << user;
  }
}

}  // namespace
}  // namespace tavrin::clienttest
