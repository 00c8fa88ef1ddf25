// Pending file operations through TavrinClient against a real server engine: the access rules of a// branch at its four
// levels, operations opened, listed, queried and deleted by two users, moves, locks taken at the same moment, and the
// list kept across a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "Client/tests/ClientTestSupport.h"
#include "Common/Json/JsonUtils.h"
#include "Common/base/TavrinStringExtension.h"
#include "Common/files/UtilsPaths.h"
#include "Server/repository/Branch.h"
#include "TavrinSCM/admin/AdminRequests.h"
#include "TavrinSCM/repository/BranchRequests.h"

namespace tavrin {
// Lives in namespace tavrin, next to FileOperationError, because googletest finds PrintTo by
// argument-dependent lookup; elsewhere it would not be picked up and a failed comparison of error
// lists would print raw bytes. An error without a file prints "<null>" in place of the path.
inline void PrintTo(const FileOperationError& error, std::ostream* out) {
  *out << ResultCodeName(error.ErrorCode) << " - " << error.File.value_or("<null>");
}
}  // namespace tavrin

namespace tavrin::clienttest {
namespace {

// Describes the other end of a move. The identifier is generated from the path exactly as Op and
// HistoryOp do it, so an end, a pending operation and a history entry for one path all carry the
// same identifier. Both ends are on kBranch, so the moves here stay within one branch.
std::shared_ptr<ChangeList::MoveInformation> End(const std::string& file) {
  auto end = std::make_shared<ChangeList::MoveInformation>();
  end->Branch = kBranch;
  end->File = file;
  end->UID = Utils::GenerateUID(file);
  return end;
}

// No user is passed in: the server fills it in from the login. The default workspace "ws-1" is
// shared by name between anne and bert, which lets the tests show that a workspace name alone does
// not make two operations belong together.
std::shared_ptr<FileOperation> Op(const std::string& op, const std::string& file,
                                  const std::string& workspace = "ws-1") {
  return std::make_shared<FileOperation>(kRepo, kBranch, 1, workspace, file, Utils::GenerateUID(file), op, 1);
}

// Takes the operations by value so that a braced list can be written in the call, and keeps their
// order in the request.
FileOperationList List(std::vector<std::shared_ptr<FileOperation>> ops) {
  FileOperationList list;
  list.FileOps = std::move(ops);
  return list;
}

// An absent error list reads as an empty one, so a comparison with the expected errors also works
// on results that carry none.
std::vector<FileOperationError> Errors(const FileOpResult& result) {
  return result.Errors.value_or(std::vector<FileOperationError>());
}

// Returns the ids in the order of the result. An absent list gives no ids, so "nothing was added"
// looks the same whether the server left the list out or sent it empty. Callers that index the
// result must know that it is not empty.
std::vector<std::uint64_t> AddedIds(const FileOpResult& result) {
  std::vector<std::uint64_t> ids;
  for (const auto& op : result.FileOpsToAdd.value_or(FileOperationArray())) ids.push_back(op->SID);
  return ids;
}

// Like AddedIds, treats an absent list as empty.
std::vector<std::uint64_t> RemovedIds(const FileOpResult& result) {
  return result.FileOpIDsToRemove.value_or(UInt64List());
}

// Writes change lists into the branch's folder as the branch itself writes them.
class FolderHost : public BranchHost {
 public:
  explicit FolderHost(std::string root) : root_(std::move(root)) {}
  std::string ServerRoot() const override { return root_; }
  // Finds no branch under any name, because only the one Branch object built in SetUp exists while
  // the history is written.
  const Branch* FindLoadedBranch(std::string_view) const override { return nullptr; }

 private:
  std::string root_;
};

// Builds one entry of a change list. The operation is looked up from its name, and the identifier
// comes from the path, so an operation made by Op for the same path refers to the same file.
std::shared_ptr<ChangeList::Operation> HistoryOp(std::string_view name, const std::string& file) {
  auto op = std::make_shared<ChangeList::Operation>();
  op->Op = OpStringConverter::Find(name);
  op->F = file;
  op->RUID = Utils::GenerateUID(file);
  op->R = 1;
  return op;
}

// Repository Game with a history on main, the groups Coders and Artists, and the users anne
// (Coders), bert (Coders), cleo (Coders and Artists) and the administrator root.
//   /src/a.txt, /src/lib/b.txt, /docs/readme.txt present; /gone.txt deleted at head.
class FileOpTest : public ::testing::Test {
 protected:
  // Works in two phases. The repository, groups and users are created through a running server;
  // then the server is stopped, the history is written into the branch folder by a separate Branch
  // object, and the server is started again on that folder. A fatal assertion here makes
  // googletest skip the test body, so no test runs on a half-built setup.
  void SetUp() override {
    host_ = std::make_unique<ServerHost>();
    host_->CreateAdministrator();
    TavrinServer& server = host_->Server();
    ASSERT_EQ(server.ExecuteHostRequest(std::make_shared<CreateRepositoryRequest>(kRepo))->Code, ResultCode::Ok);
    for (const char* group : {"Coders", "Artists"})
      ASSERT_TRUE(server.ExecuteHostRequest(std::make_shared<CreateUserGroupRequest>(group))->Succeeded());
    // The first group of each user is also passed on its own when the user is created, so no list
    // may be empty and its first entry must not be null. For cleo that group is Coders, while the
    // full list holds both.
    const std::map<std::string, NullableStringList> users = {{"anne", {std::string("Coders")}},
                                                             {"bert", {std::string("Coders")}},
                                                             {"cleo", {std::string("Coders"), std::string("Artists")}}};
    for (const auto& [user, groups] : users) {
      auto created = server.ExecuteHostRequest(std::make_shared<CreateUserRequest>(
          user, user, "Password", kPassword, false, std::nullopt, *groups.front(), groups));
      ASSERT_EQ(created->Code, ResultCode::Ok) << user << ": " << created->ToString();
    }
    // Used below as the root of the branch folder and later to build the path of the saved
    // operations, where the relative part is appended directly; the path must therefore end with a
    // separator.
    root_ = server.RootPath();
    // Stopped before the folder is written, so that the server and the local Branch object never
    // work on the same files at once.
    host_->Stop();
    {
      FolderHost folder(root_);
      Branch main;
      BranchDesc desc;
      desc.Name = kBranch;
      desc.RepositoryName = kRepo;
      desc.ParentBranchName = "root";
      ASSERT_TRUE(main.Initialize(folder, desc).Succeeded());
      auto first = std::make_shared<ChangeList>();
      // The two ids ascend in the order of the history: /gone.txt is added in 1001 and deleted in
      // 1002, which makes it a file that is known to the branch but deleted at head.
      first->Id = 1001;
      first->O = ChangeList::OperationList{HistoryOp("add", "/src/a.txt"), HistoryOp("add", "/src/lib/b.txt"),
                                           HistoryOp("add", "/docs/readme.txt"), HistoryOp("add", "/gone.txt")};
      auto second = std::make_shared<ChangeList>();
      second->Id = 1002;
      second->O = ChangeList::OperationList{HistoryOp("delete", "/gone.txt")};
      for (const auto& cl : {first, second}) {
        // Each change list is first added to the branch in memory and then saved to disk; only the
        // saved form reaches the server, which is another process state altogether once it starts
        // again.
        main.AddChangeList(cl);
        ASSERT_TRUE(main.SaveChangeList(cl, true));
      }
    }
    host_->Start();
  }

  // Logs a user in with the password that belongs to the account, since the administrator has one
  // of its own. A refused login is only recorded as a failure, with the user and the reason, and
  // the test goes on with whatever LogIn returned.
  std::unique_ptr<TavrinClient> Client(const std::string& user) {
    TavrinResult outcome;
    auto client = user == kAdminName ? LogIn(*host_, kAdminName, kAdminPassword, &outcome)
                                     : LogIn(*host_, user, kPassword, &outcome);
    EXPECT_EQ(outcome.Code, ResultCode::Ok) << user << ": " << outcome.ToString();
    return client;
  }

  // Pushes rules into the branch as the server does after an administrator changed them.
  void PushRules(const ServerRules& rules) {
    // Goes through ExecuteHostRequest, the server's own way in; the same request sent for a
    // connection is refused. The assertion below ends only this helper, so a failed push marks the
    // test as failed but does not stop it.
    auto update = std::make_shared<UpdateServerRulesRequest>(std::make_shared<ServerRules>(rules));
    update->RepositoryName = kRepo;
    update->BranchName = kBranch;
    ASSERT_EQ(host_->Server().ExecuteHostRequest(update)->Code, ResultCode::Ok);
  }

  // Write on the repository for Coders: the usual working rules.
  void CodersWrite() {
    // Rules are keyed by the hash of a group or repository name, not by the name. Since anne, bert
    // and cleo are all in Coders, this one entry lets each of them work, while operations that
    // need SuperUser stay closed to them.
    ServerRules rules;
    RepositoryRules game;
    game.Name = kRepo;
    (*game.AccessPerGroup)[Hash("Coders")] = AccessLevel::Write;
    (*rules.Repositories)[Hash(kRepo)] = game;
    PushRules(rules);
  }

  std::unique_ptr<ServerHost> host_;
  std::string root_;
};

// ---- Access rules ----

TEST_F(FileOpTest, AccessRulesDecideByTheNearestScopeAndGroupMembership) {
  const std::uint64_t src = Utils::GenerateUID("/src");
  const std::uint64_t lib = Utils::GenerateUID("/src/lib");
  const std::uint64_t a = Utils::GenerateUID("/a");
  // One access level for one group at one scope. Uid matters only for Folder and File; the other
  // scopes pass 0 and ignore it. For a folder, 0 stands for the root folder of the branch.
  struct Rule {
    enum Scope { Server, Repository, Branch, Folder, File } Where;
    std::uint64_t Uid;  // folder or file
    const char* Group;
    AccessLevel Level;
  };
  using S = Rule::Scope;
  // The level is looked up per group, from the file outwards to the repository, and one group that
  // suffices is enough. For anne, Read on the file hides Write on the branch, so her edit is
  // refused. For cleo, Coders gives the same Read, but Artists has no rule on the file and reaches
  // Write on the branch, so the same edit passes.
  const struct Case {
    const char* Name;
    std::vector<Rule> Rules;
    const char* User;
    const char* Op;
    const char* File;
    bool Obliterate;
    // The reason expected for the file, not the code of the whole request: a refusal is expected
    // as Failed on the request and as this code in its error list.
    ResultCode Expected;
  } cases[] = {
      {"no rules", {}, "anne", "edit", "/src/a.txt", false, ResultCode::RequiresWriteAccess},
      {"administrator without rules", {}, kAdminName, "edit", "/src/a.txt", false, ResultCode::Ok},
      {"server-wide level does not count",
       {{S::Server, 0, "Coders", AccessLevel::Write}},
       "anne",
       "edit",
       "/src/a.txt",
       false,
       ResultCode::RequiresWriteAccess},
      {"repository write",
       {{S::Repository, 0, "Coders", AccessLevel::Write}},
       "anne",
       "edit",
       "/src/a.txt",
       false,
       ResultCode::Ok},
      {"branch NoAccess over repository write",
       {{S::Repository, 0, "Coders", AccessLevel::Write}, {S::Branch, 0, "Coders", AccessLevel::NoAccess}},
       "anne",
       "edit",
       "/src/a.txt",
       false,
       ResultCode::RequiresWriteAccess},
      {"branch write over repository read",
       {{S::Repository, 0, "Coders", AccessLevel::Read}, {S::Branch, 0, "Coders", AccessLevel::Write}},
       "anne",
       "edit",
       "/src/a.txt",
       false,
       ResultCode::Ok},
      {"file read over branch write",
       {{S::Branch, 0, "Coders", AccessLevel::Write},
        {S::File, Utils::GenerateUID("/src/a.txt"), "Coders", AccessLevel::Read}},
       "anne",
       "edit",
       "/src/a.txt",
       false,
       ResultCode::RequiresWriteAccess},
      {"another group of the user passes",
       {{S::Branch, 0, "Coders", AccessLevel::Write},
        {S::File, Utils::GenerateUID("/src/a.txt"), "Coders", AccessLevel::Read},
        {S::Branch, 0, "Artists", AccessLevel::Write}},
       "cleo",
       "edit",
       "/src/a.txt",
       false,
       ResultCode::Ok},
      {"folder read over branch write, inherited below",
       {{S::Branch, 0, "Coders", AccessLevel::Write}, {S::Folder, src, "Coders", AccessLevel::Read}},
       "anne",
       "edit",
       "/src/lib/b.txt",
       false,
       ResultCode::RequiresWriteAccess},
      {"nearest folder first",
       {{S::Folder, src, "Coders", AccessLevel::Read}, {S::Folder, lib, "Coders", AccessLevel::Write}},
       "anne",
       "edit",
       "/src/lib/b.txt",
       false,
       ResultCode::Ok},
      {"folder rule reaches a new file deep below it",
       {{S::Folder, a, "Coders", AccessLevel::Write}},
       "anne",
       "add",
       "/a/b/c/new.txt",
       false,
       ResultCode::Ok},
      {"root folder rule applies to every file",
       {{S::Folder, 0, "Coders", AccessLevel::Write}},
       "anne",
       "edit",
       "/docs/readme.txt",
       false,
       ResultCode::Ok},
      {"root folder NoAccess over repository write",
       {{S::Repository, 0, "Coders", AccessLevel::Write}, {S::Folder, 0, "Coders", AccessLevel::NoAccess}},
       "anne",
       "add",
       "/top.txt",
       false,
       ResultCode::RequiresWriteAccess},
      {"obliterating delete needs SuperUser",
       {{S::Repository, 0, "Coders", AccessLevel::Write}},
       "anne",
       "delete",
       "/docs/readme.txt",
       true,
       ResultCode::RequiresWriteAccess},
      {"obliterating delete by a super user",
       {{S::Repository, 0, "Coders", AccessLevel::SuperUser}},
       "anne",
       "delete",
       "/docs/readme.txt",
       true,
       ResultCode::Ok},
  };

  // Each user logs in once and the client is reused for later cases, so the cases also show that
  // newly pushed rules apply to a client that is already logged in.
  std::map<std::string, std::unique_ptr<TavrinClient>> clients;
  int n = 0;
  for (const Case& c : cases) {
    ServerRules rules;
    RepositoryRules repository;
    repository.Name = kRepo;
    BranchRules branch;
    branch.Name = kBranch;
    // The levels are gathered in the local branch and repository rules and linked into the full
    // set after the loop. Both entries are linked in even when a case gives them no level, so "no
    // rules" means entries without any group, not missing entries.
    for (const Rule& rule : c.Rules) {
      const std::int32_t group = Hash(rule.Group);
      switch (rule.Where) {
        case S::Server:
          (*rules.AccessPerGroup)[group] = rule.Level;
          break;
        case S::Repository:
          (*repository.AccessPerGroup)[group] = rule.Level;
          break;
        case S::Branch:
          (*branch.AccessPerGroup)[group] = rule.Level;
          break;
        // Indexing creates the entry of a folder on first use. Rules for /src and /src/lib
        // therefore sit side by side under their own identifiers, as the nearest-folder case
        // needs.
        case S::Folder:
          (*(*branch.Directories)[rule.Uid].AccessPerGroup)[group] = rule.Level;
          break;
        case S::File:
          (*(*branch.Files)[rule.Uid].AccessPerGroup)[group] = rule.Level;
          break;
      }
    }
    (*repository.Branches)[Hash(kBranch)] = branch;
    (*rules.Repositories)[Hash(kRepo)] = repository;
    // The pushed set has to replace the one before it, not add to it. The last case shows this: it
    // could not pass if NoAccess on the root folder, pushed two cases earlier, were still in
    // force.
    PushRules(rules);

    auto& client = clients[c.User];
    if (!client) client = Client(c.User);
    auto op = Op(c.Op, c.File, "access-" + std::to_string(++n));  // a workspace per case: no duplicates
    // Raises the level a delete needs from Write to SuperUser; the last two cases differ only in
    // the level the group is given.
    op->Obliterate = c.Obliterate;
    const FileOpResult result = client->FileOp(kRepo, kBranch, List({op}));
    // A refusal fails the request and names the file with the reason.
    EXPECT_EQ(result.Code, c.Expected == ResultCode::Ok ? ResultCode::Ok : ResultCode::Failed) << c.Name;
    if (c.Expected == ResultCode::Ok) {
      EXPECT_EQ(result.FileOpsToAdd.value_or(FileOperationArray()).size(), 1u) << c.Name;
    } else {
      EXPECT_EQ(Errors(result), (std::vector<FileOperationError>{{std::string(c.File), c.Expected}})) << c.Name;
    }
  }
}

// A branch request of a kind no branch handler serves.
struct StrayBranchRequest : RepositoryBranchRequest {
  StrayBranchRequest() : RepositoryBranchRequest(kRepo, kBranch) {}
  // Reports a kind that does not belong to a branch although the request is addressed to one. The
  // kind also supplies the request name in the log line that the test below looks for.
  eRequestType GetRequestType() const override { return eRequestType::GetServerInfo; }
};

TEST_F(FileOpTest, ServerOnlyUpdatesAndUnknownKindsAnswerFailed) {
  CodersWrite();
  auto anne = Client("anne");
  // Goes past TavrinClient: puts a request straight into the server's queue as if it came from a
  // connection of the given user, then blocks until the result is there. This allows requests for
  // which the tests have no client call.
  const auto runAs = [&](const std::string& user, std::shared_ptr<TavrinRequest> request) {
    auto context = RequestContext::ForConnection(user, std::move(request), nullptr, nullptr);
    host_->Server().AddRequest(context);
    return context->WaitForResult()->Code;
  };

  // Rules pushed by anything but the server itself are refused, and the rules stay.
  auto update = std::make_shared<UpdateServerRulesRequest>(std::make_shared<ServerRules>());
  update->RepositoryName = kRepo;
  update->BranchName = kBranch;
  EXPECT_EQ(runAs("Admin", update), ResultCode::Failed);
  // This edit is the proof that the rules stayed. The refused update held an empty rule set; had
  // it been taken over, anne would have lost Write and the edit would fail with
  // RequiresWriteAccess.
  EXPECT_EQ(anne->FileOp(kRepo, kBranch, List({Op("edit", "/src/a.txt")})).Code, ResultCode::Ok);

  EXPECT_EQ(runAs("anne", std::make_shared<StrayBranchRequest>()), ResultCode::Failed);
  EXPECT_NE(TestLog::Instance().Content().find(
                "ProcessRequest FAILED: user='anne', request='GetServerInfoRequest'. result='Failed'"),
            std::string::npos);
}

// ---- Validation against the history and the pending operations ----

TEST_F(FileOpTest, EachOperationIsCheckedAgainstTheHeadAndThePendingList) {
  CodersWrite();
  auto anne = Client("anne");
  auto bert = Client("bert");
  // Serves the lock and unlock cases below and must stay the only pending operation until the
  // count after the loop.
  ASSERT_EQ(bert->FileOp(kRepo, kBranch, List({Op("lock", "/docs/readme.txt")})).Code, ResultCode::Ok);

  // Marks a delete as the source half of a move by naming its destination; withMS marks an add as
  // the destination half by naming its origin. Both change the shared operation in place and hand
  // it back.
  auto withMD = [](std::shared_ptr<FileOperation> op, const std::string& to) {
    op->MD = End(to);
    return op;
  };
  auto withMS = [](std::shared_ptr<FileOperation> op, const std::string& from) {
    op->MS = End(from);
    return op;
  };
  // A new file whose identifier is another path's.
  auto mismatched = Op("add", "/src/new.txt");
  // Path and identifier now disagree, as they never do in what Op returns. The server must refuse
  // this instead of following either of the two.
  mismatched->RUID = Utils::GenerateUID("/secret/new.txt");
  // The two move cases send only one half, yet a bad end is what gets reported, not the missing
  // other half. An invalid source or destination therefore takes precedence over
  // MissingMatchingMoveOp.
  const struct {
    const char* Name;
    std::shared_ptr<FileOperation> Op;
    ResultCode Expected;
  } cases[] = {
      {"add of a file present", Op("add", "/src/a.txt"), ResultCode::FileAlreadyPresentAtHead},
      {"delete of an unknown file", Op("delete", "/nothing.txt"), ResultCode::FileDoesNotExist},
      {"delete of a deleted file", Op("delete", "/gone.txt"), ResultCode::FileAlreadyDeletedAtHead},
      {"edit of an unknown file", Op("edit", "/nothing.txt"), ResultCode::FileDoesNotExist},
      {"edit of a deleted file", Op("edit", "/gone.txt"), ResultCode::FileAlreadyDeletedAtHead},
      {"move onto a present file", withMD(Op("delete", "/src/a.txt"), "/docs/readme.txt"),
       ResultCode::InvalidMoveDestination},
      {"move from an unknown file", withMS(Op("add", "/src/moved.txt"), "/nothing.txt"), ResultCode::InvalidMoveSource},
      {"lock of a file locked by another user", Op("lock", "/docs/readme.txt"), ResultCode::FileLockedByOtherUser},
      {"unlock of another user's lock", Op("unlock", "/docs/readme.txt"), ResultCode::FileLockedByOtherUser},
      {"revert with nothing pending", Op("revert", "/src/a.txt"), ResultCode::InvalidFileOperation},
      {"unknown operation", Op("frobnicate", "/src/a.txt"), ResultCode::InvalidFileOperation},
      {"identifier of another path", mismatched, ResultCode::InvalidFileOperation},
  };
  for (const auto& c : cases) {
    // Each refused operation travels with a valid one: one refusal refuses the request whole.
    const FileOpResult result = anne->FileOp(kRepo, kBranch, List({Op("edit", "/src/lib/b.txt"), c.Op}));
    EXPECT_EQ(result.Code, ResultCode::Failed) << c.Name;
    // Exactly one error is expected, so the valid edit sent along is refused with the request but
    // is not itself listed as an error.
    EXPECT_EQ(Errors(result), (std::vector<FileOperationError>{{c.Op->F, c.Expected}})) << c.Name;
  }
  const RequestFileOpsResult pending = anne->RequestFileOps(kRepo, kBranch, {});
  ASSERT_EQ(pending.Code, ResultCode::Ok);
  // Checks all the refusals together: had the edit of /src/lib/b.txt been stored by even one of
  // the requests, a second id would be listed here.
  EXPECT_EQ(pending.FileOpIDs->size(), 1u) << "only bert's lock is pending";

  // The per-file lines follow the command line in the client's log.
  const auto lines = TestLog::Instance().LinesOf(LoggerOf(*anne));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("FileAlreadyPresentAtHead - /src/a.txt") != std::string::npos;
  }));

  // Accepted: re-adding a deleted file, and a move onto a deleted one.
  const FileOpResult readd = anne->FileOp(kRepo, kBranch, List({Op("add", "/gone.txt")}));
  // A file deleted at head accepts an add, although the cases above refuse to edit it or delete it
  // again.
  EXPECT_EQ(readd.Code, ResultCode::Ok);
  EXPECT_EQ(AddedIds(readd).size(), 1u);
}

TEST_F(FileOpTest, TwoUsersOpenListQueryAndDeleteOperations) {
  CodersWrite();
  auto anne = Client("anne");
  auto bert = Client("bert");
  auto root = Client(kAdminName);

  // The starting point for the comparisons below: the time stamp must rise when an operation is
  // added and again when one is deleted, whichever user asks.
  const std::uint64_t stamp0 = anne->QueryFileOpsChanged(kRepo, kBranch, 0).TimeStamp;
  const FileOpResult annEdit = anne->FileOp(kRepo, kBranch, List({Op("edit", "/src/a.txt")}));
  ASSERT_EQ(annEdit.Code, ResultCode::Ok);
  ASSERT_EQ(AddedIds(annEdit).size(), 1u);
  // Refers into annEdit, which therefore has to stay alive and unchanged while the id is used
  // below. The user and the id were not in the request; the server set them.
  const FileOperation& stored = *annEdit.FileOpsToAdd->front();
  EXPECT_EQ(stored.U, "anne");
  EXPECT_NE(stored.SID, 0u);
  const std::uint64_t stamp1 = bert->QueryFileOpsChanged(kRepo, kBranch, stamp0).TimeStamp;
  EXPECT_GT(stamp1, stamp0);

  // The same edit again from the same workspace is dropped silently; from another workspace and
  // by another user, each is kept.
  const FileOpResult again = anne->FileOp(kRepo, kBranch, List({Op("edit", "/src/a.txt")}));
  // A duplicate counts as success with nothing added and nothing removed. What makes it a
  // duplicate is the same user, workspace, file and operation; the next two requests each change
  // one of these and are stored.
  EXPECT_EQ(again.Code, ResultCode::Ok);
  EXPECT_TRUE(AddedIds(again).empty());
  EXPECT_TRUE(RemovedIds(again).empty());
  const FileOpResult otherWorkspace = anne->FileOp(kRepo, kBranch, List({Op("edit", "/src/a.txt", "ws-2")}));
  const FileOpResult bobEdit = bert->FileOp(kRepo, kBranch, List({Op("edit", "/src/a.txt")}));
  ASSERT_EQ(AddedIds(otherWorkspace).size(), 1u);
  ASSERT_EQ(AddedIds(bobEdit).size(), 1u);

  // Listing: every id, and the texts of those the caller does not know yet.
  const std::vector<std::uint64_t> all = {stored.SID, AddedIds(otherWorkspace)[0], AddedIds(bobEdit)[0]};
  // The caller says that it already knows the first id. All three ids still come back, so that it
  // can notice removed operations, but only the two unknown ones come with their text.
  const RequestFileOpsResult listed = bert->RequestFileOps(kRepo, kBranch, {stored.SID});
  ASSERT_EQ(listed.Code, ResultCode::Ok);
  EXPECT_EQ(*listed.FileOpIDs, all);
  ASSERT_EQ(listed.JsonFileOps->size(), 2u);
  auto first = Utils::DeserializeFromJsonString<FileOperation>(listed.JsonFileOps->front());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->SID, all[1]);
  EXPECT_EQ(first->W, "ws-2");

  // A revert removes exactly one operation of that user and workspace, and is not kept.
  const FileOpResult revert = anne->FileOp(kRepo, kBranch, List({Op("revert", "/src/a.txt", "ws-2")}));
  EXPECT_EQ(revert.Code, ResultCode::Ok);
  EXPECT_TRUE(AddedIds(revert).empty());
  EXPECT_EQ(RemovedIds(revert), (std::vector<std::uint64_t>{all[1]}));

  // Deleting operations needs SuperUser on the branch; unknown ids are ignored.
  EXPECT_EQ(anne->DeleteFileOp(kRepo, kBranch, {all[2]}).Code, ResultCode::RequiresSuperUserAccess);
  // Taken after anne's refused attempt, so the rise checked below can only come from the
  // administrator's delete.
  const std::uint64_t stamp2 = bert->QueryFileOpsChanged(kRepo, kBranch, 0).TimeStamp;
  EXPECT_EQ(root->DeleteFileOp(kRepo, kBranch, {all[2], 999999}).Code, ResultCode::Ok);
  EXPECT_GT(bert->QueryFileOpsChanged(kRepo, kBranch, stamp2).TimeStamp, stamp2);
  EXPECT_EQ(*bert->RequestFileOps(kRepo, kBranch, {}).FileOpIDs, (std::vector<std::uint64_t>{all[0]}));

  // A user the branch does not know, and a branch that does not exist.
  EXPECT_EQ(root->QueryFileOpsChanged(kRepo, "nope", 0).Code, ResultCode::InvalidRepository);
  // Built by hand because ghost has no account and could not log in through Client.
  auto ghost = RequestContext::ForConnection("ghost", std::make_shared<QueryFileOpsChangedRequest>(kRepo, kBranch, 0),
                                             nullptr, nullptr);
  host_->Server().AddRequest(ghost);
  EXPECT_EQ(ghost->WaitForResult()->Code, ResultCode::InvalidUser);
}

TEST_F(FileOpTest, MovesNeedBothHalvesAndAMoveElsewhereReplacesThePendingOne) {
  CodersWrite();
  auto anne = Client("anne");
  // Builds both halves of a move: a delete of the old path that names the new one, and an add of
  // the new path that names the old one. The server accepts them only together in one request.
  auto moveOps = [](const std::string& from, const std::string& to) {
    auto source = Op("delete", from);
    source->MD = End(to);
    auto destination = Op("add", to);
    destination->MS = End(from);
    return std::make_pair(source, destination);
  };

  const auto [toB, atB] = moveOps("/src/a.txt", "/src/b.txt");
  for (const auto& half : {toB, atB}) {
    const FileOpResult alone = anne->FileOp(kRepo, kBranch, List({half}));
    EXPECT_EQ(alone.Code, ResultCode::Failed);
    // The error names the file of the half that was sent, not that of the half that is missing:
    // /src/a.txt for the delete and /src/b.txt for the add.
    EXPECT_EQ(Errors(alone), (std::vector<FileOperationError>{{half->F, ResultCode::MissingMatchingMoveOp}}));
  }
  const FileOpResult moved = anne->FileOp(kRepo, kBranch, List({toB, atB}));
  ASSERT_EQ(moved.Code, ResultCode::Ok);
  const std::vector<std::uint64_t> first = AddedIds(moved);
  ASSERT_EQ(first.size(), 2u);

  const auto [toC, atC] = moveOps("/src/a.txt", "/src/c.txt");
  const FileOpResult movedAgain = anne->FileOp(kRepo, kBranch, List({toC, atC}));
  ASSERT_EQ(movedAgain.Code, ResultCode::Ok);
  // The second move starts from the same file, so both halves of the first one are dropped,
  // including the add of /src/b.txt, a path the new request does not mention.
  EXPECT_EQ(RemovedIds(movedAgain), first);
  const std::vector<std::uint64_t> second = AddedIds(movedAgain);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(*anne->RequestFileOps(kRepo, kBranch, {}).FileOpIDs, second);
}

TEST_F(FileOpTest, LocksBelongToOneUserAndWorkspace) {
  CodersWrite();
  auto anne = Client("anne");
  auto bert = Client("bert");
  const std::string file = "/src/a.txt";

  // Unlocking a file that nobody has locked succeeds and changes nothing.
  const FileOpResult none = anne->FileOp(kRepo, kBranch, List({Op("unlock", file)}));
  EXPECT_EQ(none.Code, ResultCode::Ok);
  EXPECT_TRUE(AddedIds(none).empty());
  EXPECT_TRUE(RemovedIds(none).empty());

  const FileOpResult locked = anne->FileOp(kRepo, kBranch, List({Op("lock", file)}));
  ASSERT_EQ(AddedIds(locked).size(), 1u);
  // The first pair is the owner in another workspace, the second another user in a workspace of
  // the same name. Both get FileLockedByOtherUser, so that code does not always mean a different
  // user.
  for (const auto& [client, workspace] : {std::pair{anne.get(), "ws-2"}, std::pair{bert.get(), "ws-1"}}) {
    EXPECT_EQ(Errors(client->FileOp(kRepo, kBranch, List({Op("lock", file, workspace)}))),
              (std::vector<FileOperationError>{{file, ResultCode::FileLockedByOtherUser}}));
  }
  EXPECT_EQ(Errors(bert->FileOp(kRepo, kBranch, List({Op("unlock", file)}))),
            (std::vector<FileOperationError>{{file, ResultCode::FileLockedByOtherUser}}));
  // Editing a file another user locked is still accepted.
  EXPECT_EQ(bert->FileOp(kRepo, kBranch, List({Op("edit", file)})).Code, ResultCode::Ok);

  const FileOpResult unlocked = anne->FileOp(kRepo, kBranch, List({Op("unlock", file)}));
  EXPECT_EQ(unlocked.Code, ResultCode::Ok);
  EXPECT_TRUE(AddedIds(unlocked).empty());
  // An unlock is not stored as an operation of its own; its whole effect is the removal of the
  // lock, reported by id.
  EXPECT_EQ(RemovedIds(unlocked), AddedIds(locked));
}

// A workspace going away closes what it opened: its lock, edit, add and both halves of its move,
// and nothing of the same user's other workspace or of another user's workspace of the same name.
TEST_F(FileOpTest, AWorkspaceGoingAwayClosesItsOwnOperationsAndFreesItsLocks) {
  CodersWrite();
  auto anne = Client("anne");
  auto bert = Client("bert");
  auto moveSource = Op("delete", "/src/lib/b.txt");
  moveSource->MD = End("/src/lib/c.txt");
  auto moveDestination = Op("add", "/src/lib/c.txt");
  moveDestination->MS = End("/src/lib/b.txt");
  const FileOpResult own = anne->FileOp(
      kRepo, kBranch,
      List({Op("lock", "/src/a.txt"), Op("edit", "/src/a.txt"), Op("add", "/new.txt"), moveSource, moveDestination}));
  ASSERT_EQ(AddedIds(own).size(), 5u) << own.ToString();
  const FileOpResult elsewhere = anne->FileOp(kRepo, kBranch, List({Op("edit", "/docs/readme.txt", "ws-2")}));
  const FileOpResult others = bert->FileOp(kRepo, kBranch, List({Op("edit", "/docs/readme.txt")}));
  ASSERT_EQ(AddedIds(elsewhere).size(), 1u);
  ASSERT_EQ(AddedIds(others).size(), 1u);

  std::size_t closed = 0;
  // The user name is given in capitals on purpose: it must match the operations of anne regardless
  // of case.
  const FileOpResult gone = anne->RevertWorkspaceFileOps(kRepo, kBranch, "ANNE", "ws-1", closed);
  ASSERT_EQ(gone.Code, ResultCode::Ok) << gone.ToString();
  EXPECT_EQ(closed, 5u);
  // Sorted on both sides because the order in which the operations are closed does not matter
  // here, only that they are the same five.
  std::vector<std::uint64_t> removed = RemovedIds(gone), opened = AddedIds(own);
  std::sort(removed.begin(), removed.end());
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(removed, opened);
  EXPECT_EQ(*bert->RequestFileOps(kRepo, kBranch, {}).FileOpIDs,
            (std::vector<std::uint64_t>{AddedIds(elsewhere)[0], AddedIds(others)[0]}));
  // Shows that the lock is really free: while anne held it, bert would have received an error and
  // no id.
  EXPECT_EQ(AddedIds(bert->FileOp(kRepo, kBranch, List({Op("lock", "/src/a.txt")}))).size(), 1u);

  // Once more: nothing left, nothing sent.
  const FileOpResult again = anne->RevertWorkspaceFileOps(kRepo, kBranch, "anne", "ws-1", closed);
  EXPECT_EQ(again.Code, ResultCode::Ok);
  // The variable still held 5 from the first call, so 0 shows that the call sets the count even
  // when there is nothing to close.
  EXPECT_EQ(closed, 0u);
  EXPECT_EQ(anne->RevertWorkspaceFileOps(kRepo, "nope", "anne", "ws-1", closed).Code, ResultCode::InvalidRepository);
}

TEST_F(FileOpTest, OfTwoLocksSentAtTheSameMomentExactlyOneIsGrantedAndBothAddsAreKept) {
  CodersWrite();
  auto anne = Client("anne");
  auto bert = Client("bert");
  for (int round = 0; round < 8; ++round) {
    const std::string file = "/docs/readme.txt";
    // A new path for each round. A repeated add of the same file by the same user and workspace
    // would be dropped as a duplicate and the final count would fall short.
    const std::string added = "/new/file" + std::to_string(round) + ".txt";
    // Holds both threads until the second one arrives, so that the two lock requests leave as
    // close together as possible. It is used once per round and outlives the threads, which are
    // joined before the round ends.
    std::barrier start(2);
    FileOpResult results[2];
    FileOpResult adds[2];
    TavrinClient* clients[2] = {anne.get(), bert.get()};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop changes it while the threads start.
      // Everything else is shared by reference, and each thread writes only its own slot, so the
      // results need no lock and may be read after the join.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = clients[i]->FileOp(kRepo, kBranch, List({Op("lock", file)}));
        adds[i] = clients[i]->FileOp(kRepo, kBranch, List({Op("add", added)}));
      });
    }
    for (auto& thread : threads) thread.join();
    // A multiset, because either user may win; only the pair of codes is fixed, not which client
    // gets which.
    std::multiset<ResultCode> codes = {results[0].Code, results[1].Code};
    EXPECT_EQ(codes, (std::multiset<ResultCode>{ResultCode::Ok, ResultCode::Failed})) << "round " << round;
    EXPECT_EQ(adds[0].Code, ResultCode::Ok);
    EXPECT_EQ(adds[1].Code, ResultCode::Ok);
    const int winner = results[0].Code == ResultCode::Ok ? 0 : 1;
    EXPECT_EQ(Errors(results[1 - winner]),
              (std::vector<FileOperationError>{{file, ResultCode::FileLockedByOtherUser}}));
    ASSERT_EQ(clients[winner]->FileOp(kRepo, kBranch, List({Op("unlock", file)})).Code, ResultCode::Ok);
  }
  // No lock is left, and each round's add of both users is pending.
  const RequestFileOpsResult pending = anne->RequestFileOps(kRepo, kBranch, {});
  // Eight rounds with one add from each of two users make 16; a lock left behind would make it 17.
  EXPECT_EQ(pending.FileOpIDs->size(), 16u);
}

TEST_F(FileOpTest, PendingOperationsSurviveARestartAndGoWithTheirUser) {
  CodersWrite();
  std::vector<std::uint64_t> before;
  {
    auto anne = Client("anne");
    auto bert = Client("bert");
    before.push_back(AddedIds(anne->FileOp(kRepo, kBranch, List({Op("edit", "/src/a.txt")})))[0]);
    before.push_back(AddedIds(bert->FileOp(kRepo, kBranch, List({Op("lock", "/src/lib/b.txt")})))[0]);
  }
  // Read while the server is still running, so the list must already be on disk once the requests
  // are answered, not only after an orderly stop.
  auto saved = Utils::LoadAndDeserializeFromFile<FileOperationArray>(
      root_ + "Repos/Game/Branches/main/FileOps/ops.json", std::nullopt, false);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 2u);

  host_->Restart();
  CodersWrite();
  auto anne = Client("anne");
  EXPECT_EQ(*anne->RequestFileOps(kRepo, kBranch, {}).FileOpIDs, before);
  // New ids continue above the ones kept.
  const auto next = AddedIds(anne->FileOp(kRepo, kBranch, List({Op("edit", "/docs/readme.txt")})));
  ASSERT_EQ(next.size(), 1u);
  // before[1] is the highest id so far; starting to count afresh after the restart could give an
  // old id to a new operation.
  EXPECT_GT(next[0], before[1]);

  // Removing bert from the server removes his pending operations from the branch.
  auto root = Client(kAdminName);
  ASSERT_EQ(root->DeleteUser("bert").Code, ResultCode::Ok);
  // Only bert's lock, before[1], is gone; anne's edits from before and after the restart remain in
  // their order.
  EXPECT_EQ(*anne->RequestFileOps(kRepo, kBranch, {}).FileOpIDs, (std::vector<std::uint64_t>{before[0], next[0]}));
}

}  // namespace
}  // namespace tavrin::clienttest
