// The controller's administration requests against a hosted server: what each answers, what it
// logs and what it refreshes.
#include "UI/Controller/tests/ControllerTestSupport.h"

namespace tavrin::controllertest {
namespace {

// Fixture for requests that need a signed-in administrator: when a test body starts, the server is
// up, the controller is connected and the file server list has loaded.
class ControllerAdministrationTest : public ControllerTest {
 protected:
  // The order matters: the base is set up first, the server must listen before the controller
  // connects, and the file server list can arrive after the connect has completed, hence the extra
  // wait. A failed ASSERT here makes GoogleTest skip the test body, so the tests can rely on the
  // connection.
  void SetUp() override {
    ControllerTest::SetUp();
    server_.Start();
    StartController();
    ConnectAndWait(server_, kAdmin, kAdminPassword);
    ASSERT_TRUE(controller_->IsConnected());
    ASSERT_TRUE(WaitUntil([&] { return controller_->GetFSDatabase() != nullptr; }, 10s));
  }
  // The base is torn down while the server still runs, the reverse of SetUp.
  void TearDown() override {
    ControllerTest::TearDown();
    server_.Stop();
  }
  template <class R>
  std::shared_ptr<R> Make() {
    return std::make_shared<R>();
  }
  // Runs the request and counts the user-database refreshes that follow (after a short settle).
  int RefreshesAfter(const std::shared_ptr<Request>& request) {
    // A refresh queued by an earlier request runs first, uncounted.
    Settle();
    // Atomic because the handler may run on a thread other than the one that reads the count.
    std::atomic<int> count{0};
    const int handle = controller_->OnUserDatabaseUpdated.Add([&] { ++count; });
    // The helper runs the request itself, so callers must not also pass it to Run(). It is an
    // EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(Run(request));
    // A refresh is queued behind the request.
    Settle();
    // The handler holds a reference to the local count, so it has to be removed before this
    // function returns.
    controller_->OnUserDatabaseUpdated.Remove(handle);
    return count;
  }
  // A request without a result reads as Ok here. A check for Ok therefore passes both for no
  // result and for an Ok result, and tests that care about the difference look at Result() as
  // well. A check for "not Ok" also proves that a result exists.
  static ResultCode Code(const std::shared_ptr<Request>& request) {
    return request->Result() ? request->Result()->Code : ResultCode::Ok;
  }
  LiveServer server_;
};

TEST_F(ControllerAdministrationTest, RepositoriesAndBranches) {
  LogMark mark;
  auto create = Make<TavrinDC::RequestCreateRepository>();
  create->RepositoryName = "Artwork";
  ASSERT_TRUE(Run(create));
  EXPECT_EQ(create->Result(), nullptr);
  EXPECT_TRUE(mark.Has("INFO|Created the repository 'Artwork'"));
  // Read straight after Run() with no wait, so the controller's branch list must already hold the
  // new repository when the request completes.
  const auto branches = controller_->RepositoryBranches();
  EXPECT_TRUE(
      std::any_of(branches.begin(), branches.end(), [](const auto& entry) { return entry.first == "Artwork"; }));

  // The hosted server starts out with the repository 'Game', so this name is taken.
  auto again = Make<TavrinDC::RequestCreateRepository>();
  again->RepositoryName = "Game";
  ASSERT_TRUE(Run(again));
  EXPECT_EQ(Code(again), ResultCode::RepositoryAlreadyExists);
  EXPECT_TRUE(mark.Has("ERROR|The repository 'Game' already exists"));

  // The parent 'main' is valid, which leaves the taken name of the new branch as the reason for
  // the failure.
  auto branch = Make<TavrinDC::RequestCreateRepositoryBranch>();
  branch->Repository = "Game";
  branch->ParentBranch = "main";
  branch->NewBranch = "main";
  ASSERT_TRUE(Run(branch));
  EXPECT_EQ(Code(branch), ResultCode::BranchAlreadyExists);
  EXPECT_TRUE(mark.Has("ERROR|The repository 'Game' branch 'main' already exists"));

  // From a parent that does not exist: the server's own answer.
  auto orphan = Make<TavrinDC::RequestCreateRepositoryBranch>();
  orphan->Repository = "Game";
  orphan->ParentBranch = "nowhere";
  orphan->NewBranch = "dev";
  ASSERT_TRUE(Run(orphan));
  // The exact code is left open. The two checks rule out success and the "already exists" answer
  // that the previous case gave.
  EXPECT_NE(Code(orphan), ResultCode::Ok);
  EXPECT_NE(Code(orphan), ResultCode::BranchAlreadyExists);
  EXPECT_TRUE(mark.Has("ERROR|Failed to create the repository 'Game' branch 'dev'"));

  // Same name as the failed attempt, now with a real parent. Its success also shows that the
  // failure left no branch 'dev' behind.
  auto dev = Make<TavrinDC::RequestCreateRepositoryBranch>();
  dev->Repository = "Game";
  dev->ParentBranch = "main";
  dev->NewBranch = "dev";
  ASSERT_TRUE(Run(dev));
  EXPECT_EQ(dev->Result(), nullptr);
  EXPECT_TRUE(mark.Has("INFO|Created the branch 'dev' on repository 'Game'"));

  // The line count is taken just before the request so that any new log line would show. A missing
  // branch is answered silently, while the missing repository further down does log an error.
  const auto before = mark.Lines().size();
  auto missing = Make<TavrinDC::RequestDeleteRepositoryBranch>();
  missing->Repository = "Game";
  missing->Branch = "nothing";
  ASSERT_TRUE(Run(missing));
  EXPECT_EQ(Code(missing), ResultCode::InvalidBranch);
  EXPECT_EQ(mark.Lines().size(), before);  // no log line

  // Removes 'dev' and leaves 'main', which the folder request at the end of this test still reads.
  auto drop = Make<TavrinDC::RequestDeleteRepositoryBranch>();
  drop->Repository = "Game";
  drop->Branch = "dev";
  ASSERT_TRUE(Run(drop));
  EXPECT_EQ(drop->Result(), nullptr);
  EXPECT_TRUE(mark.Has("INFO|Deleted the branch 'dev' on repository 'Game'"));

  auto gone = Make<TavrinDC::RequestDeleteRepository>();
  gone->RepositoryName = "Nothing";
  ASSERT_TRUE(Run(gone));
  EXPECT_EQ(Code(gone), ResultCode::InvalidRepository);
  EXPECT_TRUE(mark.Has("ERROR|The repository 'Nothing' is not present on the server."));
  auto remove = Make<TavrinDC::RequestDeleteRepository>();
  remove->RepositoryName = "Artwork";
  ASSERT_TRUE(Run(remove));
  EXPECT_EQ(remove->Result(), nullptr);
  EXPECT_TRUE(mark.Has("INFO|Deleted the repository 'Artwork'"));

  // This request reports in two places: Result() stays empty on success, and the server's answer
  // with its own code sits in FolderInfo. Both are checked, since an empty Result() alone says
  // nothing about that code.
  auto folder = Make<TavrinDC::RequestGetFolderInfo>();
  folder->Repository = "Game";
  folder->Branch = "main";
  ASSERT_TRUE(Run(folder));
  EXPECT_EQ(folder->Result(), nullptr);
  EXPECT_EQ(folder->FolderInfo.Code, ResultCode::Ok);
  EXPECT_TRUE(mark.Has("INFO|Successfully retrieved folder info '0'."));
}

// TearDown stops the server again after this test, so Stop() has to bear a second call.
TEST_F(ControllerAdministrationTest, AFailedLookupIsAnsweredAsItselfNotAsAGuess) {
  // The link goes away: every lookup fails for a reason other than "not found".
  server_.Stop();
  LogMark mark;
  auto create = Make<TavrinDC::RequestCreateRepository>();
  create->RepositoryName = "Artwork";
  ASSERT_TRUE(Run(create));
  // Needed before the code checks, because Code() would turn a missing result into Ok.
  ASSERT_TRUE(create->Result());
  EXPECT_NE(Code(create), ResultCode::Ok);
  EXPECT_NE(Code(create), ResultCode::RepositoryAlreadyExists);  // it was never known to exist

  // 'Game' and 'main' do exist on the server, so these requests can fail here just because the
  // lookup cannot be made.
  auto remove = Make<TavrinDC::RequestDeleteRepository>();
  remove->RepositoryName = "Game";
  auto drop = Make<TavrinDC::RequestDeleteRepositoryBranch>();
  drop->Repository = "Game";
  drop->Branch = "main";
  ASSERT_TRUE(Run(remove));
  ASSERT_TRUE(Run(drop));
  EXPECT_NE(Code(remove), ResultCode::Ok);
  EXPECT_NE(Code(drop), ResultCode::Ok);
  // Nothing was sent to delete on the strength of a failed lookup.
  for (const auto& line : mark.Lines()) EXPECT_EQ(line.find("Failed to delete"), std::string::npos) << line;
}

TEST_F(ControllerAdministrationTest, UsersAndGroups) {
  LogMark mark;
  auto group = Make<TavrinDC::RequestCreateUserGroup>();
  group->GroupName = "Artists";
  EXPECT_EQ(RefreshesAfter(group), 1);
  // Unlike the repository requests, creating a group leaves a result object on success. Code()
  // cannot tell that from no result, so the pointer is asserted first.
  ASSERT_TRUE(group->Result());
  EXPECT_EQ(Code(group), ResultCode::Ok);  // a result, not none
  EXPECT_TRUE(mark.Has("INFO|Successfully created user group 'Artists'."));

  // The primary group first, when it exists already: its failure is the answer.
  auto first = Make<TavrinDC::RequestCreateUser>();
  first->UserName = first->LoginName = "painter";
  first->AuthenticationMethod = "Password";
  first->Password = "Paint.Pass-1";
  first->PrimaryGroup = "Artists";
  first->Groups = {"Artists"};
  first->CreatePrimaryGroupFirst = true;
  ASSERT_TRUE(Run(first));
  EXPECT_EQ(Code(first), ResultCode::UserGroupAlreadyExists);
  EXPECT_TRUE(mark.Has("ERROR|Failed to create the user group Artists."));

  std::vector<std::string> names = {"painter", "sculptor", "drawer"};
  for (const auto& name : names) {
    auto user = Make<TavrinDC::RequestCreateUser>();
    user->UserName = user->LoginName = name;
    user->AuthenticationMethod = "Password";
    user->Password = "Some.Pass-1";
    user->PrimaryGroup = "Artists";
    user->Groups = {"Artists"};
    // One refresh for each user created, not one for the whole loop.
    EXPECT_EQ(RefreshesAfter(user), 1);
    EXPECT_EQ(Code(user), ResultCode::Ok);
    EXPECT_TRUE(mark.Has("INFO|Successfully created the user '" + name + "'."));
  }
  // No further wait is needed: RefreshesAfter() has already settled, so the controller's copy
  // includes the users just created.
  auto users = controller_->GetUserDatabase();
  ASSERT_TRUE(users);
  EXPECT_TRUE(users->FindUserByName("sculptor"));

  // UserName picks the user and stays 'drawer', while the login name becomes 'sketcher'. That is
  // why the later delete still uses 'drawer'.
  auto edit = Make<TavrinDC::RequestEditUser>();
  edit->UserName = "drawer";
  edit->ChangeLoginName = true;
  edit->LoginName = "sketcher";
  EXPECT_EQ(RefreshesAfter(edit), 1);
  EXPECT_EQ(Code(edit), ResultCode::Ok);
  EXPECT_TRUE(controller_->GetUserDatabase()->FindUserByLoginName("sketcher"));

  auto assign = Make<TavrinDC::RequestAssignUsersToGroup>();
  assign->UserNames = {"painter", "sculptor"};
  assign->GroupName = "Admin";
  EXPECT_EQ(RefreshesAfter(assign), 1);
  EXPECT_EQ(assign->Result(), nullptr);
  EXPECT_TRUE(mark.Has("INFO|Successfully re-assigned 2 users to group 'Admin'."));

  // Three users, the second unknown: the first stays deleted, the third is not tried.
  auto some = Make<TavrinDC::RequestDeleteUsers>();
  some->UserNames = {"painter", "nobody", "sculptor"};
  // No refresh follows a failed request, even though 'painter' has been deleted by then.
  EXPECT_EQ(RefreshesAfter(some), 0);
  ASSERT_TRUE(some->Result());
  const ResultCode failure = Code(some);
  EXPECT_NE(failure, ResultCode::Ok);
  // Total holds the number of users asked for, 3, not the number deleted, which is 1 here.
  EXPECT_EQ(some->Total.load(), 3.0f);
  EXPECT_TRUE(mark.Has("ERROR|Failed to delete the user nobody. Error=" + ResultCodeName(failure)));
  // The controller's own copy was not refreshed after the failure, so the check reads the user
  // database directly from the server.
  auto admin = server_.Admin();
  auto database = clienttest::ReadUserDatabase(admin->GetUserDatabase());
  EXPECT_FALSE(database->FindUserByName("painter"));
  EXPECT_TRUE(database->FindUserByName("sculptor"));

  // The two users left after the partial delete; with them gone, the group 'Artists' can be
  // deleted below.
  auto rest = Make<TavrinDC::RequestDeleteUsers>();
  rest->UserNames = {"sculptor", "drawer"};
  EXPECT_EQ(RefreshesAfter(rest), 1);
  EXPECT_EQ(rest->Result(), nullptr);
  EXPECT_EQ(rest->Total.load(), 2.0f);
  EXPECT_TRUE(mark.Has("INFO|Successfully deleted 2 users."));

  auto dropGroup = Make<TavrinDC::RequestDeleteUserGroup>();
  dropGroup->GroupName = "Artists";
  EXPECT_EQ(RefreshesAfter(dropGroup), 1);
  EXPECT_EQ(Code(dropGroup), ResultCode::Ok);
  EXPECT_TRUE(mark.Has("INFO|Successfully deleted user group 'Artists'."));
  // The 'Admin' group must survive a delete request. The code itself is not pinned, but the log
  // line has to name the same code that the request returned.
  auto dropAdmin = Make<TavrinDC::RequestDeleteUserGroup>();
  dropAdmin->GroupName = "Admin";
  ASSERT_TRUE(Run(dropAdmin));
  EXPECT_NE(Code(dropAdmin), ResultCode::Ok);
  EXPECT_TRUE(mark.Has("ERROR|Failed to delete user group Admin. Error=" + ResultCodeName(Code(dropAdmin))));
}

TEST_F(ControllerAdministrationTest, AccessRules) {
  LogMark mark;
  auto group = Make<TavrinDC::RequestCreateUserGroup>();
  group->GroupName = "Readers";
  ASSERT_TRUE(Run(group));
  auto repository = Make<TavrinDC::RequestSetRepositoryAccess>();
  repository->Group = "Readers";
  repository->Repository = "Game";
  repository->Level = static_cast<AccessLevel>(2);
  // Access rules count as user-database changes: a successful change is followed by one refresh,
  // and the refused one below by none.
  EXPECT_EQ(RefreshesAfter(repository), 1);
  EXPECT_EQ(repository->Result(), nullptr);
  EXPECT_TRUE(mark.Has("INFO|Successfully set the repository access for the group 'Readers'."));
  auto branch = Make<TavrinDC::RequestSetBranchAccess>();
  branch->Group = "Readers";
  branch->Repository = "Game";
  branch->Branch = "main";
  branch->Level = static_cast<AccessLevel>(2);
  EXPECT_EQ(RefreshesAfter(branch), 1);
  EXPECT_EQ(branch->Result(), nullptr);
  // No group 'Nobody' was created, so the rule is refused and the log line must carry the returned
  // code.
  auto unknown = Make<TavrinDC::RequestSetFolderAccess>();
  unknown->Group = "Nobody";
  unknown->Repository = "Game";
  unknown->Branch = "main";
  unknown->DirectoryUID = 42;
  unknown->Level = static_cast<AccessLevel>(2);
  EXPECT_EQ(RefreshesAfter(unknown), 0);
  EXPECT_NE(Code(unknown), ResultCode::Ok);
  EXPECT_TRUE(
      mark.Has("ERROR|Failed to set folder access for the group 'Nobody'. Error=" + ResultCodeName(Code(unknown))));
}

TEST_F(ControllerAdministrationTest, FileServersMapsAndOpenIdConnect) {
  LogMark mark;
  std::atomic<int> fsUpdates{0};
  controller_->OnFSDatabaseUpdated.Add([&] { ++fsUpdates; });
  auto create = Make<TavrinDC::RequestCreateFSInfo>();
  // Info starts out empty and has to be created before its fields can be set.
  create->Info.emplace();
  create->Info->Name = "FS-ART";
  create->Info->Endpoints = NullableStringList{std::string("127.0.0.1:9999")};
  create->Password = "Fs.Pass-1";
  EXPECT_EQ(RefreshesAfter(create), 1);
  EXPECT_EQ(create->Result(), nullptr);
  EXPECT_TRUE(mark.Has("INFO|Created the file server."));
  // RefreshesAfter() counts user-database events, whereas the file server list has an event of its
  // own. It is waited for separately, and more than one update is accepted.
  ASSERT_TRUE(WaitUntil([&] { return fsUpdates.load() >= 1; }, 10s));
  const auto database = controller_->GetFSDatabase();
  ASSERT_TRUE(database);

  auto access = Make<TavrinDC::RequestSetFSAccessToRepository>();
  access->FileServerName = "FS-ART";
  access->Repository = "Game";
  access->Access = static_cast<FileServerAccess>(2);
  ASSERT_TRUE(Run(access));
  // The message after << is evaluated when the check fails, and in that case the result is not
  // null. On success nothing is dereferenced.
  EXPECT_EQ(access->Result(), nullptr) << access->Result()->ToString();
  EXPECT_TRUE(mark.Has("INFO|Successfully set the file server access to the repository Game."));

  // Reuses the details from the create under a name that was not created, so there is no entry to
  // update.
  auto update = Make<TavrinDC::RequestUpdateFSInfo>();
  update->Info = create->Info;
  update->Info->Name = "FS-NONE";
  ASSERT_TRUE(Run(update));
  EXPECT_NE(Code(update), ResultCode::Ok);
  EXPECT_TRUE(mark.Has("ERROR|Failed to update the file server information."));

  auto remove = Make<TavrinDC::RequestDeleteFSInfo>();
  remove->FileServerName = "FS-ART";
  EXPECT_EQ(RefreshesAfter(remove), 1);
  EXPECT_EQ(remove->Result(), nullptr);
  EXPECT_TRUE(mark.Has("INFO|Deleted the file server information."));

  // A map that exists, without overwrite: the failure is the request's result now.
  RepositoryMap map("Game-main");
  map.Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
  auto upload = Make<TavrinDC::RequestUploadRepositoryMap>();
  upload->Map = map;
  ASSERT_TRUE(Run(upload));
  ASSERT_TRUE(upload->Result());
  EXPECT_EQ(Code(upload), ResultCode::RepositoryMapAlreadyExists);
  EXPECT_TRUE(mark.Has("ERROR|Failed to upload repository map."));
  // The same map with just the overwrite flag added, which shows that the existing name was what
  // blocked the first upload.
  auto overwrite = Make<TavrinDC::RequestUploadRepositoryMap>();
  overwrite->Map = map;
  overwrite->Overwrite = true;
  ASSERT_TRUE(Run(overwrite));
  EXPECT_EQ(overwrite->Result(), nullptr);

  // The configuration is left unset, so the request is answered with InvalidParameters. Its status
  // text is still filled in.
  auto noConfiguration = Make<TavrinDC::RequestUpdateOpenIdConnectConfiguration>();
  ASSERT_TRUE(Run(noConfiguration));
  EXPECT_EQ(Code(noConfiguration), ResultCode::InvalidParameters);
  EXPECT_EQ(noConfiguration->GetStatus(), "Updating OpenID Connect configuration");
  auto read = Make<TavrinDC::RequestGetOpenIdConnectConfiguration>();
  ASSERT_TRUE(Run(read));
  // Reading succeeds with a result object, not with an empty one, because the configuration
  // travels inside it. The cast below checks that it is the type that carries it.
  ASSERT_TRUE(read->Result());
  EXPECT_EQ(Code(read), ResultCode::Ok);
  EXPECT_TRUE(dynamic_cast<const GetOpenIdConnectConfigurationResult*>(read->Result().get()));
  EXPECT_EQ(read->GetStatus(), "Getting OpenID Connect configuration");
}

}  // namespace
}  // namespace tavrin::controllertest
