/*
 * Tests the user database: its JSON form, the result codes of its edits, its lookups and the
 * migration of login names. UserDatabaseTest fills a database with known groups and users through
 * the same calls that are under test, and the cases then edit it and look the records up by name,
 * identifier and login name. Those lookups have to stay in step with the Users and UserGroups
 * lists through creation, deletion, renaming and copying. After reading from JSON they work only
 * once Initialize has run. Group membership is stored in each user as group identifiers.
 */
#include "TavrinSCM/admin/Users.h"

#include <gtest/gtest.h>

#include "AdminRecordTestSupport.h"
#include "Common/Json/JsonTypes.h"
#include "Common/base/TavrinStringExtension.h"
#include "TavrinSCM/admin/AdminRequests.h"

namespace tavrin {
namespace {

using admintest::ExpectGolden;
using admintest::ExpectReadsAs;

// Identifiers of users and groups are the hash of their names, so tests can compute the expected
// identifier instead of writing it out.
std::int32_t Hash(std::string_view name) { return TavrinStringExtension::TavrinHashCode(name); }

// Stands for a missing group list, as opposed to an empty one.
const std::optional<NullableStringList> kNoGroups;

TEST(UsersJson, UserGolden) {
  ExpectGolden(User(), R"({"GroupIds":[],"AuthMethod":"Password"})");
  User user;
  user.GroupIds = std::vector<std::int32_t>{1, -2};
  user.Name = "alice";
  user.LoginName = "Alice@corp";
  user.Id = 42;
  user.CreationTimeStamp = 638000000000000000;
  // An odd number of this size cannot be held exactly by a double, so timestamps must be read and
  // written as 64-bit integers.
  user.LastAccessTimeStamp = 638000000000000001;
  user.AuthMethod = "Sso";
  user.MustProvideValidCertificate = true;
  user.CertificateThumbprint = std::string(64, 'A');
  ExpectGolden(user, R"({"GroupIds":[1,-2],"Name":"alice","LoginName":"Alice@corp","Id":42,)"
                     R"("CreationTimeStamp":638000000000000000,"LastAccessTimeStamp":638000000000000001,)"
                     R"("AuthMethod":"Sso","MustProvideValidCertificate":true,"CertificateThumbprint":")" +
                         std::string(64, 'A') + R"("})");
  // Creator defaults: absent members keep them, a JSON null gives a null list.
  ExpectReadsAs<User>("{}", R"({"GroupIds":[],"AuthMethod":"Password"})");
  ExpectReadsAs<User>(R"({"GroupIds":null})", R"({"AuthMethod":"Password"})");
  // Member names match in any letter case, and an explicit null removes the "Password" default
  // that an absent member would keep.
  ExpectReadsAs<User>(R"({"authmethod":null,"groupids":[3]})", R"({"GroupIds":[3]})");
}

TEST(UsersJson, GroupAndDatabaseGolden) {
  ExpectGolden(UserGroup(), "{}");
  UserGroup admin;
  admin.Name = "Admin";
  ExpectGolden(admin, R"({"Name":"Admin"})");
  // The hash is a signed number computed at run time, so the expected text below is put together
  // with std::to_string.
  admin.Id = Hash("Admin");
  admin.CreationTimeStamp = 5;
  ExpectGolden(admin, R"({"Name":"Admin","Id":)" + std::to_string(Hash("Admin")) + R"(,"CreationTimeStamp":5})");

  ExpectGolden(UserDatabase(), R"({"UserGroups":[],"Users":[]})");
  ExpectReadsAs<UserDatabase>("{}", R"({"UserGroups":[],"Users":[]})");
  ExpectReadsAs<UserDatabase>(R"({"Users":null})", R"({"UserGroups":[]})");

  UserDatabase db;
  // The database gets its own copy of the group, so the local record and the stored one are
  // separate.
  db.UserGroups->push_back(std::make_shared<UserGroup>(admin));
  // Null entries are legal in both lists and keep their place as null in the text.
  db.UserGroups->push_back(nullptr);
  auto user = std::make_shared<User>();
  user->Name = "brian";
  db.Users->push_back(user);
  db.Users->push_back(nullptr);
  const std::string golden =
      R"({"UserGroups":[{"Name":"Admin","Id":)" + std::to_string(Hash("Admin")) +
      R"(,"CreationTimeStamp":5},null],"Users":[{"GroupIds":[],"Name":"brian","AuthMethod":"Password"},null]})";
  EXPECT_EQ(json::Write(db), golden);
  EXPECT_EQ(json::Write(json::Read<UserDatabase>(golden)), golden);
}

// Groups Admin, FileServers and Devs; users "alice" (login "Alice.L", in Admin and Devs) and "brian".
class UserDatabaseTest : public ::testing::Test {
 protected:
  // The order matters: groups come first because creating a user requires its group to exist. A
  // failed ASSERT here keeps the test body from running on a half-filled database. Tests also rely
  // on alice coming before brian in Users.
  void SetUp() override {
    ASSERT_EQ(db.CreateUserGroup("Admin").Code, ResultCode::Ok);
    ASSERT_EQ(db.CreateUserGroup("FileServers").Code, ResultCode::Ok);
    ASSERT_EQ(db.CreateUserGroup("Devs").Code, ResultCode::Ok);
    ASSERT_EQ(Create("alice", "Alice.L", NullableStringList{"Admin", "Devs"}), ResultCode::Ok);
    ASSERT_EQ(Create("brian", "brian", NullableStringList{}), ResultCode::Ok);
  }

  // Shortens CreateUser to the arguments that vary and to its result code. The parameter groups
  // lists what the user joins, while group only has to exist and is not joined by itself.
  ResultCode Create(std::string_view name, std::string_view login, std::optional<NullableStringList> groups,
                    std::string_view group = "Devs", bool temporary = false) {
    return db.CreateUser(name, login, std::string_view("Password"), group, groups, false, std::nullopt, temporary).Code;
  }

  UserDatabase db;
};

// A group name must be unique in any letter case and must not match a user's name, so "ALICE" is
// refused because of the user alice.
TEST_F(UserDatabaseTest, CreateUserGroupCodes) {
  EXPECT_EQ(db.CreateUserGroup("Devs").Code, ResultCode::UserGroupAlreadyExists);
  EXPECT_EQ(db.CreateUserGroup("devs").Code, ResultCode::UserGroupAlreadyExists);  // other letter case
  EXPECT_EQ(db.CreateUserGroup("ALICE").Code, ResultCode::InvalidUserGroup);       // a user's name
  // The creation time is checked against clock readings taken before and after the call, since the
  // exact value cannot be known.
  const std::int64_t before = DateTime::UtcNow().Ticks;
  EXPECT_EQ(db.CreateUserGroup("Artists").Code, ResultCode::Ok);
  const UserGroup* made = db.FindUserGroupById(Hash("Artists"));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->Name, "Artists");
  EXPECT_GE(made->CreationTimeStamp, before);
  EXPECT_LE(made->CreationTimeStamp, DateTime::UtcNow().Ticks);
  // New groups are added at the end of the list.
  EXPECT_EQ(db.UserGroups->back()->Name, "Artists");
}

TEST_F(UserDatabaseTest, DeleteUserGroupCodesAndMembership) {
  EXPECT_EQ(db.DeleteUserGroup("Admin").Code, ResultCode::UserGroupCannotBeDeleted);
  EXPECT_EQ(db.DeleteUserGroup("FileServers").Code, ResultCode::UserGroupCannotBeDeleted);
  // Deleting needs the exact letter case, although creating "devs" would be refused as a duplicate
  // of "Devs".
  EXPECT_EQ(db.DeleteUserGroup("devs").Code, ResultCode::InvalidUserGroup);
  EXPECT_EQ(db.DeleteUserGroup("Nope").Code, ResultCode::InvalidUserGroup);
  EXPECT_EQ(db.DeleteUserGroup("Devs").Code, ResultCode::Ok);
  EXPECT_EQ(db.FindUserGroupByName("Devs"), nullptr);
  EXPECT_EQ(db.FindUserGroupById(Hash("Devs")), nullptr);
  EXPECT_EQ(db.UserGroups->size(), 2u);
  // Members keep the identifier; the group made again gives them their membership back.
  EXPECT_TRUE(db.FindUserByName("alice")->IsInGroup(Hash("Devs")));
  // Assigning needs the group record itself; members that still hold its identifier are not
  // enough.
  EXPECT_EQ(db.AssignUserToGroup("brian", "Devs").Code, ResultCode::InvalidUserGroup);
  EXPECT_EQ(db.CreateUserGroup("Devs").Code, ResultCode::Ok);
  // The identifier is derived from the name, so the new "Devs" has the same one as the old group
  // and alice's stored identifier matches it again. The assignment of brian failed above, so he is
  // not listed.
  ASSERT_EQ(db.GetUsersFromGroup("Devs").size(), 1u);
  EXPECT_EQ(db.GetUsersFromGroup("Devs")[0]->Name, "alice");
}

TEST_F(UserDatabaseTest, CreateUserCodesInOrder) {
  struct Case {
    const char* what;
    const char* name;
    const char* login;
    const char* group;
    ResultCode code;
  };
  // Some rows contain two errors, and the expected code shows which check comes first. "ALICE"
  // with the group "Nope" reports the taken name, so that check precedes the group check. "carol"
  // with the login "Alice.L" and the group "Nope" reports the group, so the login is checked last.
  const Case cases[] = {
      {"short name", "abc", "abcd", "Devs", ResultCode::InvalidParameters},
      {"bad name character", "ab cd", "abcd", "Devs", ResultCode::InvalidParameters},
      {"short login", "carol", "abc", "Devs", ResultCode::InvalidParameters},
      {"name taken, other case", "ALICE", "alice2", "Nope", ResultCode::UserAlreadyExists},
      {"name of a group", "Devs", "devs-login", "Nope", ResultCode::InvalidUser},
      {"group missing", "carol", "Alice.L", "Nope", ResultCode::InvalidUserGroup},
      {"group name is case-sensitive", "carol", "carol", "devs", ResultCode::InvalidUserGroup},
      {"login taken, other case", "carol", "alice.l", "Devs", ResultCode::UserAlreadyExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Create(c.name, c.login, kNoGroups, c.group), c.code);
  }
  // None of the refused calls may leave a record behind: only alice and brian remain.
  EXPECT_EQ(db.Users->size(), 2u);
}

TEST_F(UserDatabaseTest, CreateUserMakesTheRecord) {
  const std::int64_t before = DateTime::UtcNow().Ticks;
  ASSERT_EQ(db.CreateUser("carol", "Carol", std::string_view("  "), "Devs",
                          NullableStringList{"Devs", "Unknown", std::nullopt}, true, std::string(64, 'F'), false)
                .Code,
            ResultCode::Ok);
  // The name was stored as "carol" and is found here in another letter case.
  const User* carol = db.FindUserByName("CAROL");
  ASSERT_NE(carol, nullptr);
  EXPECT_EQ(carol->Id, Hash("carol"));
  EXPECT_EQ(carol->AuthMethod, "Password");                             // a blank method
  EXPECT_EQ(carol->GroupIds, std::vector<std::int32_t>{Hash("Devs")});  // unknown names skipped
  EXPECT_GE(carol->CreationTimeStamp, before);
  // A new user starts with its last access equal to its creation time.
  EXPECT_EQ(carol->CreationTimeStamp, carol->LastAccessTimeStamp);
  EXPECT_TRUE(carol->MustProvideValidCertificate);
  EXPECT_EQ(carol->CertificateThumbprint, std::string(64, 'F'));
  // The lookups by identifier and by login name, like the list itself, must lead to the very same
  // record. Separate copies would drift apart on the first edit.
  EXPECT_EQ(db.FindUserById(Hash("carol")), carol);
  EXPECT_EQ(db.FindUserByLoginName("carol"), carol);
  EXPECT_EQ(db.Users->back().get(), carol);

  // The required group is not joined unless listed; a missing list joins no group.
  ASSERT_EQ(Create("dave", "dave", std::nullopt, "Admin"), ResultCode::Ok);
  EXPECT_TRUE(db.FindUserByName("dave")->GroupIds->empty());
  ASSERT_EQ(db.CreateUser("erin", "erin", std::string_view("Sso"), "Devs", kNoGroups, false, std::nullopt, false).Code,
            ResultCode::Ok);
  EXPECT_EQ(db.FindUserByName("erin")->AuthMethod, "Sso");
}

// User names and login names are found in any letter case, group names only in their exact one. A
// blank name finds nothing.
TEST_F(UserDatabaseTest, Lookups) {
  EXPECT_NE(db.FindUserByName("ALICE"), nullptr);
  EXPECT_EQ(db.FindUserByName(""), nullptr);
  EXPECT_EQ(db.FindUserByName("   "), nullptr);
  EXPECT_NE(db.FindUserGroupByName("Admin"), nullptr);
  EXPECT_EQ(db.FindUserGroupByName("admin"), nullptr);
  EXPECT_EQ(db.FindUserByLoginName("ALICE.l")->Name, "alice");
  EXPECT_EQ(db.FindUserByLoginName("alice"), nullptr);  // the name is not the login name
  EXPECT_EQ(db.FindUserById(Hash("brian"))->Name, "brian");
  // The two role checks need only the user record, which carries its group identifiers, and they
  // answer false for a null user.
  EXPECT_TRUE(UserDatabase::IsUserAnAdmin(db.FindUserByName("alice")));
  EXPECT_FALSE(UserDatabase::IsUserAnAdmin(db.FindUserByName("brian")));
  EXPECT_FALSE(UserDatabase::IsUserAnAdmin(nullptr));
  EXPECT_FALSE(UserDatabase::IsUserAFileServer(nullptr));
  ASSERT_EQ(db.AssignUserToGroup("brian", "FileServers").Code, ResultCode::Ok);
  EXPECT_TRUE(UserDatabase::IsUserAFileServer(db.FindUserByName("brian")));
  // The two built-in identifiers are the hashes of the group names, so a group created under such
  // a name is the one the role checks look for.
  EXPECT_EQ(UserDatabase::AdminGroupId(), Hash("Admin"));
  EXPECT_EQ(UserDatabase::FileServersGroupId(), Hash("FileServers"));
  // Users of a group whose group record need not exist, in list order.
  ASSERT_EQ(db.AssignUserToGroup("brian", "Devs").Code, ResultCode::Ok);
  // The result follows the order of Users and not the order of joining. Users are picked by the
  // identifier they hold, so an unknown group gives an empty list and no error.
  const auto devs = db.GetUsersFromGroup("Devs");
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0]->Name, "alice");
  EXPECT_EQ(devs[1]->Name, "brian");
  EXPECT_TRUE(db.GetUsersFromGroup("Ghosts").empty());
}

TEST_F(UserDatabaseTest, MembershipEdits) {
  EXPECT_EQ(db.AssignUserToGroup("nobody", "Devs").Code, ResultCode::InvalidUser);
  EXPECT_EQ(db.AssignUserToGroup("brian", "Nope").Code, ResultCode::InvalidUserGroup);
  // Assigning twice succeeds both times but stores the identifier once, as the comparison with a
  // single-element list shows.
  EXPECT_EQ(db.AssignUserToGroup("BRIAN", "Devs").Code, ResultCode::Ok);
  EXPECT_EQ(db.AssignUserToGroup("brian", "Devs").Code, ResultCode::Ok);
  EXPECT_EQ(db.FindUserByName("brian")->GroupIds, std::vector<std::int32_t>{Hash("Devs")});
  EXPECT_EQ(db.RemoveUserFromGroup("brian", "Nope").Code, ResultCode::InvalidUserGroup);
  EXPECT_EQ(db.RemoveUserFromGroup("nobody", "Devs").Code, ResultCode::InvalidUser);
  // Removing a user who is no longer in the group still succeeds, as long as the user and the
  // group exist.
  EXPECT_EQ(db.RemoveUserFromGroup("brian", "Devs").Code, ResultCode::Ok);
  EXPECT_EQ(db.RemoveUserFromGroup("brian", "Devs").Code, ResultCode::Ok);
  EXPECT_TRUE(db.FindUserByName("brian")->GroupIds->empty());

  EXPECT_EQ(db.UpdateUserCertSettings("nobody", true, std::nullopt).Code, ResultCode::InvalidUser);
  // The thumbprint is stored as given; this call accepts a text of two characters.
  EXPECT_EQ(db.UpdateUserCertSettings("brian", true, std::string("AB")).Code, ResultCode::Ok);
  EXPECT_TRUE(db.FindUserByName("brian")->MustProvideValidCertificate);
  EXPECT_EQ(db.FindUserByName("brian")->CertificateThumbprint, "AB");
}

TEST_F(UserDatabaseTest, UpdateUserLoginName) {
  // The login name already belongs to alice herself, so it does not count as taken, and the stored
  // text takes on the new letter case.
  EXPECT_EQ(db.UpdateUserLoginName("alice", "ALICE.L").Code, ResultCode::Ok);  // own name, other case
  EXPECT_EQ(db.FindUserByName("alice")->LoginName, "ALICE.L");
  EXPECT_EQ(db.UpdateUserLoginName("alice", "BRIAN").Code, ResultCode::UserAlreadyExists);
  // The name "al" is too short and is reported as a bad parameter, while the well-formed "nobody"
  // below is reported as an unknown user.
  EXPECT_EQ(db.UpdateUserLoginName("al", "valid-login").Code, ResultCode::InvalidParameters);
  EXPECT_EQ(db.UpdateUserLoginName("alice", "abc").Code, ResultCode::InvalidParameters);
  EXPECT_EQ(db.UpdateUserLoginName("nobody", "valid-login").Code, ResultCode::InvalidUser);
  EXPECT_EQ(db.UpdateUserLoginName("alice", "a.new.login").Code, ResultCode::Ok);
  // A change of login name must add the new entry to the lookup and remove the old one. If the old
  // entry stayed, carol could not take "Alice.L" below.
  EXPECT_EQ(db.FindUserByLoginName("A.NEW.LOGIN")->Name, "alice");
  EXPECT_EQ(db.FindUserByLoginName("alice.l"), nullptr);  // the old login is free again
  EXPECT_EQ(Create("carol", "Alice.L", kNoGroups), ResultCode::Ok);
}

TEST_F(UserDatabaseTest, DeleteUser) {
  EXPECT_EQ(db.DeleteUser("nobody").Code, ResultCode::InvalidUser);
  // Deleting must clear the name, identifier and login lookups as well as the list. A leftover
  // entry would still find the deleted user or block the creation of the same user at the end.
  EXPECT_EQ(db.DeleteUser("ALICE").Code, ResultCode::Ok);
  EXPECT_EQ(db.FindUserByName("alice"), nullptr);
  EXPECT_EQ(db.FindUserById(Hash("alice")), nullptr);
  EXPECT_EQ(db.FindUserByLoginName("Alice.L"), nullptr);
  ASSERT_EQ(db.Users->size(), 1u);
  EXPECT_EQ(db.Users->front()->Name, "brian");
  EXPECT_EQ(Create("alice", "Alice.L", kNoGroups), ResultCode::Ok);
}

// The temporary user is kept outside Users, so the list still holds two entries. It is found by
// identifier and by login name but not by name, so code that resolves users by name will not see
// it.
TEST_F(UserDatabaseTest, TemporaryUser) {
  ASSERT_EQ(Create("tmpadmin", "tmp-login", NullableStringList{"Admin"}, "Admin", true), ResultCode::Ok);
  ASSERT_NE(db.TemporaryUser(), nullptr);
  EXPECT_EQ(db.Users->size(), 2u);
  EXPECT_EQ(db.FindUserByName("tmpadmin"), nullptr);
  EXPECT_EQ(db.FindUserById(Hash("tmpadmin")), db.TemporaryUser());
  EXPECT_EQ(db.FindUserByLoginName("TMP-LOGIN"), db.TemporaryUser());
  EXPECT_TRUE(UserDatabase::IsUserAnAdmin(db.TemporaryUser()));
  EXPECT_EQ(json::Write(db).find("tmpadmin"), std::string::npos);  // never saved
  // A second temporary user replaces the first.
  ASSERT_EQ(Create("tmpadmin2", "tmp-login2", kNoGroups, "Admin", true), ResultCode::Ok);
  // There is room for one temporary user only, and the login name of the replaced one must stop
  // working.
  EXPECT_EQ(db.TemporaryUser()->Name, "tmpadmin2");
  EXPECT_EQ(db.FindUserByLoginName("tmp-login"), nullptr);
  // DeleteUser reaches the temporary user by name in any letter case, even though FindUserByName
  // does not return it.
  EXPECT_EQ(db.DeleteUser("TMPADMIN2").Code, ResultCode::Ok);
  EXPECT_EQ(db.TemporaryUser(), nullptr);
}

TEST_F(UserDatabaseTest, EditUser) {
  // A null request is reported as a bad parameter and is not read.
  EXPECT_EQ(db.EditUser(nullptr).Code, ResultCode::InvalidParameters);
  // The constructor takes each change as a flag followed by its value. Here a login name is given
  // but its flag is false, and with no flag set the request is refused as having nothing to do.
  EditUserRequest nothing("alice", false, "x-login", false, std::nullopt, false, std::nullopt, false, false, false,
                          std::nullopt);
  EXPECT_EQ(db.EditUser(&nothing).Code, ResultCode::InvalidParameters);
  EditUserRequest unknown("nobody", false, std::nullopt, true, "Sso", false, std::nullopt, false, false, false,
                          std::nullopt);
  EXPECT_EQ(db.EditUser(&unknown).Code, ResultCode::InvalidUser);
  // "BRIAN" differs only in letter case from another user's login name, which is enough for it to
  // count as taken.
  EditUserRequest taken("alice", true, "BRIAN", false, std::nullopt, false, std::nullopt, false, false, false,
                        std::nullopt);
  EXPECT_EQ(db.EditUser(&taken).Code, ResultCode::UserAlreadyExists);

  // Same login in other letter case: nothing changes.
  EditUserRequest sameLogin("alice", true, "alice.l", false, std::nullopt, false, std::nullopt, false, false, false,
                            std::nullopt);
  EXPECT_EQ(db.EditUser(&sameLogin).Code, ResultCode::Ok);
  // The stored spelling is kept here, whereas UpdateUserLoginName replaces it in the same
  // situation.
  EXPECT_EQ(db.FindUserByName("alice")->LoginName, "Alice.L");

  EditUserRequest all("alice", true, "alice-new", true, "Sso", true, "secret pw", true, true, true,
                      std::string(64, 'c'));
  EXPECT_EQ(db.EditUser(&all).Code, ResultCode::Ok);
  // This pointer is read again after the later edits, so EditUser has to change the record in
  // place. Replacing the record would leave the pointer dangling.
  const User* alice = db.FindUserByName("alice");
  EXPECT_EQ(alice->LoginName, "alice-new");
  // As with UpdateUserLoginName, the login lookup must follow the change: the new name finds the
  // same record and the old one finds nothing.
  EXPECT_EQ(db.FindUserByLoginName("Alice-New"), alice);
  EXPECT_EQ(db.FindUserByLoginName("Alice.L"), nullptr);
  EXPECT_EQ(alice->AuthMethod, "Sso");
  EXPECT_TRUE(alice->MustProvideValidCertificate);
  EXPECT_EQ(alice->CertificateThumbprint, std::string(64, 'c'));
  EXPECT_EQ(json::Write(db).find("secret pw"), std::string::npos);  // passwords are kept apart

  // Only the require flag: the thumbprint stays.
  EditUserRequest requireOnly("alice", false, std::nullopt, false, std::nullopt, false, std::nullopt, true, false,
                              false, std::nullopt);
  EXPECT_EQ(db.EditUser(&requireOnly).Code, ResultCode::Ok);
  // The flag for this setting was true and its value false, so the requirement is switched off.
  EXPECT_FALSE(alice->MustProvideValidCertificate);
  EXPECT_EQ(alice->CertificateThumbprint, std::string(64, 'c'));
  // Only the thumbprint flag with a blank text clears it.
  EditUserRequest clearThumbprint("alice", false, std::nullopt, false, std::nullopt, false, std::nullopt, false, true,
                                  true, " ");
  EXPECT_EQ(db.EditUser(&clearThumbprint).Code, ResultCode::Ok);
  EXPECT_FALSE(alice->CertificateThumbprint);
  // The request passed true for this setting but left its flag false, so the value is ignored and
  // the setting stays as the previous edit left it.
  EXPECT_FALSE(alice->MustProvideValidCertificate);
}

// Reading fills the lists but not the lookups, so both searches find nothing until Initialize has
// built them from the lists. Initialize must not change what is saved: the text written afterwards
// is identical.
TEST_F(UserDatabaseTest, ReadDatabaseNeedsInitialize) {
  const std::string text = json::Write(db, json::Format::Indented);
  UserDatabase read = json::Read<UserDatabase>(text);
  EXPECT_EQ(read.Users->size(), 2u);
  EXPECT_EQ(read.FindUserByName("alice"), nullptr);
  EXPECT_EQ(read.FindUserGroupById(Hash("Admin")), nullptr);
  read.Initialize();
  EXPECT_EQ(read.FindUserByName("alice")->LoginName, "Alice.L");
  EXPECT_EQ(read.FindUserByLoginName("BRIAN")->Name, "brian");
  EXPECT_EQ(read.FindUserGroupById(Hash("Admin"))->Name, "Admin");
  EXPECT_EQ(json::Write(read, json::Format::Indented), text);
}

// Two records share an identifier in each list, and the later one is found by it: "B" for 7 and
// "x2" for 9. The earlier user "x1" can still be found by name. The null entries are passed over,
// and a blank login name is not entered in the lookup.
TEST_F(UserDatabaseTest, InitializeSkipsNullsAndLaterDuplicatesWin) {
  UserDatabase read = json::Read<UserDatabase>(
      R"({"UserGroups":[null,{"Name":"A","Id":7},{"Name":"B","Id":7}],)"
      R"("Users":[null,{"Name":"x1","Id":9,"LoginName":" "},{"Name":"x2","Id":9,"LoginName":"lx2"}]})");
  read.Initialize();
  EXPECT_EQ(read.FindUserGroupById(7)->Name, "B");
  EXPECT_EQ(read.FindUserById(9)->Name, "x2");
  EXPECT_EQ(read.FindUserByName("x1")->Name, "x1");
  EXPECT_EQ(read.FindUserByLoginName(" "), nullptr);
}

// A copy needs its own records and its own lookups that point at them. If only the shared pointers
// were copied, the edit of brian in the copy would also change the original.
TEST_F(UserDatabaseTest, CopiesAreDeep) {
  UserDatabase copy = db;
  // The temporary unique_ptr lives until the end of the whole statement, so the raw pointer passed
  // to EditUser is valid during the call.
  ASSERT_EQ(copy.EditUser(std::make_unique<EditUserRequest>("brian", false, std::nullopt, true, "Sso", false,
                                                            std::nullopt, false, false, false, std::nullopt)
                              .get())
                .Code,
            ResultCode::Ok);
  EXPECT_EQ(copy.FindUserByName("brian")->AuthMethod, "Sso");
  EXPECT_EQ(db.FindUserByName("brian")->AuthMethod, "Password");
  EXPECT_EQ(copy.FindUserByName("brian"), copy.Users->back().get());
  EXPECT_NE(copy.FindUserByName("brian"), db.FindUserByName("brian"));
  UserDatabase assigned;
  assigned = copy;
  EXPECT_EQ(json::Write(assigned), json::Write(copy));
  // The lookups of an assigned database work without a call to Initialize and lead to its own list
  // entries.
  EXPECT_EQ(assigned.FindUserByLoginName("alice.l"), assigned.Users->front().get());
}

// A user without a login name is given the user name as login name, and the output flag tells
// whether any such replacement was made. The check stops at the first invalid entry.
TEST(UserDatabaseMigration, LoginNamesAndDuplicates) {
  bool migrated = true;
  auto db = json::Read<UserDatabase>(R"({"Users":[{"Name":"alice"}]})");
  db.Initialize();
  EXPECT_EQ(db.MigrateAndValidateLoginNames(migrated).Code, ResultCode::Ok);
  EXPECT_TRUE(migrated);
  EXPECT_EQ(db.Users->front()->LoginName, "alice");
  // The filled-in login name can be looked up right after the migration, with no second call to
  // Initialize.
  EXPECT_EQ(db.FindUserByLoginName("ALICE")->Name, "alice");

  db = json::Read<UserDatabase>(R"({"Users":[{"Name":"alice","LoginName":"a-login"}]})");
  // The flag still holds true from the first call, so this shows that the method sets it to false
  // when nothing was replaced.
  EXPECT_EQ(db.MigrateAndValidateLoginNames(migrated).Code, ResultCode::Ok);
  EXPECT_FALSE(migrated);

  struct Case {
    const char* json;
    const char* msg;
  };
  // A missing name is reported as an empty one. Duplicates are found in any letter case and the
  // message quotes the later spelling. In the row with "alice" and "ALICE" the login names would
  // clash too, but the name is what gets reported, so names are compared first.
  const Case cases[] = {
      {R"({"Users":[null]})", "User entry is null."},
      {R"({"Users":[{"Name":"a b"}]})", "Invalid user name 'a b'."},
      {R"({"Users":[{"LoginName":"xxxx"}]})", "Invalid user name ''."},
      {R"({"Users":[{"Name":"alice","LoginName":"ab"}]})", "Invalid login name 'ab' for user 'alice'."},
      {R"({"Users":[{"Name":"alice"},{"Name":"ALICE"}]})", "Duplicate user name 'ALICE'."},
      {R"({"Users":[{"Name":"alice","LoginName":"same"},{"Name":"brian","LoginName":"SAME"}]})",
       "Duplicate login name 'SAME'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto bad = json::Read<UserDatabase>(c.json);
    const TavrinResult r = bad.MigrateAndValidateLoginNames(migrated);
    EXPECT_EQ(r.Code, ResultCode::InvalidUser);
    EXPECT_EQ(r.Msg, c.msg);
  }
  // The first failure ends the check; replacements made before it are kept.
  auto partial = json::Read<UserDatabase>(R"({"Users":[{"Name":"carol"},{"Name":"x"},{"Name":"dave"}]})");
  // carol has been given her login name before "x" fails, which is why the flag is true despite
  // the error. dave comes after the failure and is left without one.
  EXPECT_EQ(partial.MigrateAndValidateLoginNames(migrated).Code, ResultCode::InvalidUser);
  EXPECT_TRUE(migrated);
  EXPECT_EQ((*partial.Users)[0]->LoginName, "carol");
  EXPECT_FALSE((*partial.Users)[2]->LoginName);
}

TEST(UsersJson, EnvelopeTypes) {
  admintest::ExpectEnvelopeRoundTrip(User(), "User");
  admintest::ExpectEnvelopeRoundTrip(UserGroup(), "UserGroup");
  // The database holds a group so that the round trip covers a list that is not empty.
  UserDatabase db;
  db.CreateUserGroup("Admin");
  admintest::ExpectEnvelopeRoundTrip(db, "UserDatabase");
}

}  // namespace
}  // namespace tavrin
