// Stashes through TavrinClient against a real server engine: stored, revised, replaced, listed by// users who own, view
// or neither, edited and deleted; the creator is always the logged-in user; names from outside never reach a path; the
// stashes and the id sequence survive a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Client/tests/ClientTestSupport.h"
#include "Common/Json/JsonUtils.h"
#include "Common/base/TavrinStringExtension.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "TavrinSCM/admin/AdminRequests.h"

namespace tavrin::clienttest {
namespace {

// The tests let three users act on one server and judge the outcome by what each user is told and
// by the files under Stashes. StashOp and MakeStash build what a client submits, Store submits it
// and finds out which GUID the server gave it, and Listed and Fetched read back what a given user
// may see. anne and bert share the group Coders while cleo is in Artists, so access can be checked
// by user and by group. Tests that plant files release the clients, stop the server, write, start
// it and log everybody in again.
std::shared_ptr<StashChangeList::Operation> StashOp(const std::string& op, const std::string& file) {
  auto operation = std::make_shared<StashChangeList::Operation>();
  operation->Repository = "Game";
  operation->Branch = "main";
  operation->File = file;
  operation->RUID = Utils::GenerateUID(file);
  operation->WorkspaceFile = file;
  operation->WUID = Utils::GenerateUID(file);
  operation->Op = op;
  operation->R = 1;
  operation->FS = op == "delete" ? 0 : 12;
  return operation;
}

// A stash as a workspace sends it; deletes only unless told otherwise, so nothing is uploaded.
StashChangeList MakeStash(const std::string& guid, const std::string& user,
                          std::vector<std::shared_ptr<StashChangeList::Operation>> ops = {}) {
  StashChangeList stash;
  // GUID and user are only what the client claims. The server assigns its own GUID and creator; a
  // GUID that names a registered stash makes the submission a revision of that stash.
  stash.GUID = guid;
  stash.User = user;
  stash.Workspace = "ws-1";
  stash.Description = "work in progress";
  RepositoryMap map;
  map.Name = "Game-main";
  // Maps the root to the same repository and branch that StashOp puts into its operations.
  map.Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
  stash.RepositoryMap = map;
  // A stash built without operations gets one delete, so it is not submitted empty.
  if (ops.empty()) ops.push_back(StashOp("delete", "/src/old.txt"));
  stash.StashOperations = std::move(ops);
  return stash;
}

std::vector<std::string> Listed(TavrinClient& client) {
  // Stamp 0 asks for the full list, whereas the current stamp would be answered without one. The
  // GUIDs are sorted below so that tests can compare whole vectors.
  QueryStashChangedResult changed = client.QueryStashChanged(0);
  EXPECT_EQ(changed.Code, ResultCode::Ok);
  auto guids = changed.StashGUIDs.value_or(StringList());
  std::sort(guids.begin(), guids.end());
  return guids;
}

// The stashes a user may read, by GUID, as the server sends them.
std::map<std::string, StashChangeList> Fetched(TavrinClient& client, const std::vector<std::string>& guids) {
  // GUIDs that are unknown or not readable by this user are left out of the answer while the code
  // stays Ok. Tests therefore look at which keys the returned map has, not at an error.
  QueryStashResult result = client.QueryStash(guids);
  EXPECT_EQ(result.Code, ResultCode::Ok);
  std::map<std::string, StashChangeList> stashes;
  // Each stash arrives as a JSON string of its own. One that does not parse is reported as a
  // failure and skipped, so the others can still be checked.
  for (const std::string& json : result.StashesAsJson.value_or(StringList())) {
    auto stash = Utils::DeserializeFromJsonString<StashChangeList>(json);
    EXPECT_TRUE(stash) << json;
    if (stash) stashes[stash->GUID.value_or("")] = *stash;
  }
  return stashes;
}

class StashTest : public ::testing::Test {
 protected:
  // Groups are created before the users that name them. The requests go straight to the server
  // engine, so no administrator has to log in. A fatal failure here or in LogInAll keeps gtest
  // from running the test body.
  void SetUp() override {
    host_ = std::make_unique<ServerHost>();
    host_->CreateAdministrator();
    TavrinServer& server = host_->Server();
    for (const char* group : {"Coders", "Artists"})
      ASSERT_TRUE(server.ExecuteHostRequest(std::make_shared<CreateUserGroupRequest>(group))->Succeeded());
    const std::map<std::string, std::string> users = {{"anne", "Coders"}, {"bert", "Coders"}, {"cleo", "Artists"}};
    for (const auto& [user, group] : users) {
      auto created = server.ExecuteHostRequest(std::make_shared<CreateUserRequest>(
          user, user, "Password", kPassword, false, std::nullopt, group, NullableStringList{group}));
      ASSERT_EQ(created->Code, ResultCode::Ok) << user << ": " << created->ToString();
    }
    LogInAll();
  }

  // Also called after a restart, where it replaces the released clients with new sessions.
  void LogInAll() {
    anne_ = LogIn(*host_, "anne", kPassword);
    bert_ = LogIn(*host_, "bert", kPassword);
    cleo_ = LogIn(*host_, "cleo", kPassword);
    ASSERT_TRUE(anne_->IsLoggedIn() && bert_->IsLoggedIn() && cleo_->IsLoggedIn());
  }

  // Stores a stash and answers its GUID on the server (the only one the submitter lists anew).
  std::string Store(TavrinClient& client, const StashChangeList& stash, bool replace = false) {
    // The submit result carries an id but no GUID, so the new GUID is found by comparing the lists
    // before and after. If A is revised into B, the lists are {A} and {B}, and B is returned
    // although the count has not changed.
    const auto before = Listed(client);
    SubmitFileOpsResult stored = client.SubmitStash(stash, replace);
    EXPECT_EQ(stored.Code, ResultCode::Ok) << stored.ToString();
    EXPECT_GE(stored.AssignedId, 1000u);
    // Makes Store usable only for stashes without uploads; one with an edit would need a file
    // server.
    EXPECT_FALSE(stored.FTContract) << "nothing to upload for a stash of deletes";
    for (const auto& guid : Listed(client))
      if (std::find(before.begin(), before.end(), guid) == before.end()) return guid;
    // Recorded without stopping the test, since gtest's fatal assertions cannot be used in a
    // function that returns a value. The caller goes on with an empty GUID.
    ADD_FAILURE() << "the stored stash is not listed";
    return "";
  }

  std::string StashFile(const std::string& guid) const {
    // Plain concatenation, which relies on RootPath() ending with a separator.
    return host_->Server().RootPath() + "Stashes/" + guid + ".json";
  }

  // Declared before the clients and so destroyed after them: no client outlives its server.
  std::unique_ptr<ServerHost> host_;
  std::unique_ptr<TavrinClient> anne_, bert_, cleo_;
};

TEST_F(StashTest, StoredUnderTheCallersNameAndSeenOnlyByOwnersAndViewers) {
  // Claimed for somebody else: the server keeps the logged-in creator.
  const std::string guid = Store(*anne_, MakeStash("client-guid", "bert"));
  ASSERT_FALSE(guid.empty());
  EXPECT_NE(guid, "client-guid");
  EXPECT_TRUE(std::filesystem::exists(StashFile(guid)));

  auto mine = Fetched(*anne_, {guid});
  // Asserted before the lookup, because operator[] would insert an empty stash for a missing key.
  ASSERT_EQ(mine.count(guid), 1u);
  // Refers into the local map, so it keeps the state before the edits and can be compared with
  // later fetches.
  const StashChangeList& stored = mine[guid];
  EXPECT_EQ(stored.User, "anne");
  EXPECT_EQ(stored.Name(), StashChangeList::FormatId(stored.Id));
  // Owners and viewers are stored as hashes of names, for users and groups alike.
  EXPECT_EQ(stored.Owners, std::vector<std::int32_t>{Hash("anne")});
  EXPECT_FALSE(stored.IsLocal);

  // Neither owner nor viewer: not listed, not sent, not editable, not deletable.
  EXPECT_TRUE(Listed(*bert_).empty());
  EXPECT_TRUE(Fetched(*bert_, {guid}).empty());
  EXPECT_EQ(bert_->EditStash(guid, "mine now", {Hash("bert")}, {}).Code, ResultCode::NoStashAccess);
  EXPECT_EQ(bert_->DeleteStash(guid).Code, ResultCode::NoStashAccess);
  // Submitting under the GUID of a registered stash would revise it, so this needs access just as
  // an edit does.
  EXPECT_EQ(bert_->SubmitStash(MakeStash(guid, "bert"), false).Code, ResultCode::NoStashAccess);

  // Shared with the group Coders as viewers: bert reads it, cleo (Artists) still does not.
  ASSERT_EQ(anne_->EditStash(guid, "shared", {}, {Hash("Coders")}).Code, ResultCode::Ok);
  EXPECT_EQ(Listed(*bert_), std::vector<std::string>{guid});
  // The unknown GUID neither fails the request nor appears in the answer, which leaves one stash.
  auto seen = Fetched(*bert_, {guid, "no-such-stash"});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[guid].Description, "shared");
  // The edit passed an empty owner list, yet anne is still in it: the server keeps the creator
  // whatever the list says.
  EXPECT_EQ(seen[guid].Owners, std::vector<std::int32_t>{Hash("anne")}) << "the creator stays an owner";
  EXPECT_EQ(seen[guid].Reviewers, std::vector<std::int32_t>{Hash("Coders")});
  EXPECT_EQ(seen[guid].Id, stored.Id) << "editing keeps the id";
  EXPECT_TRUE(Listed(*cleo_).empty());
  // Being a viewer through the group gives reading but not editing.
  EXPECT_EQ(bert_->EditStash(guid, "viewer edit", {}, {}).Code, ResultCode::NoStashAccess);

  // An owner who is not the creator may edit but not delete.
  ASSERT_EQ(anne_->EditStash(guid, "co-owned", {Hash("bert")}, {}).Code, ResultCode::Ok);
  EXPECT_EQ(bert_->EditStash(guid, "co-owned by bert", {Hash("bert")}, {}).Code, ResultCode::Ok);
  EXPECT_EQ(bert_->DeleteStash(guid).Code, ResultCode::NoStashAccess);

  ASSERT_EQ(anne_->DeleteStash(guid).Code, ResultCode::Ok);
  EXPECT_TRUE(Listed(*anne_).empty());
  EXPECT_TRUE(Listed(*bert_).empty());
  EXPECT_FALSE(std::filesystem::exists(StashFile(guid)));
  // A GUID that is no longer registered is a wrong parameter, not missing access, so even the
  // former creator gets this code.
  EXPECT_EQ(anne_->DeleteStash(guid).Code, ResultCode::InvalidParameters);
}

TEST_F(StashTest, RevisionsKeepOrReplaceTheEarlierOne) {
  // "g" names no registered stash, so this starts a new one without earlier revisions.
  const std::string first = Store(*anne_, MakeStash("g", "anne"));
  const std::uint64_t firstId = Fetched(*anne_, {first})[first].Id;

  // Passing the server's GUID of the first stash turns this into its next revision, which gets a
  // GUID and a higher id of its own.
  const std::string second = Store(*anne_, MakeStash(first, "anne"));
  EXPECT_EQ(Listed(*anne_), std::vector<std::string>{second}) << "the earlier revision is no longer registered";
  EXPECT_FALSE(std::filesystem::exists(StashFile(first)));
  StashChangeList revised = Fetched(*anne_, {second})[second];
  EXPECT_GT(revised.Id, firstId);
  // The count includes the current revision: one earlier plus itself makes 2.
  ASSERT_EQ(revised.NumRevisions(), 2);
  EXPECT_EQ(revised.PreviousRevisions->back()->GUID, first);
  EXPECT_EQ(revised.PreviousRevisions->back()->Id, firstId);
  ASSERT_NE(revised.GetRevision(first), nullptr);

  const std::string third = Store(*anne_, MakeStash(second, "anne"));
  StashChangeList again = Fetched(*anne_, {third})[third];
  // The history is flat. The third revision lists first and second side by side, and the entry for
  // second has given up its own list, so first is not stored twice.
  ASSERT_EQ(again.NumRevisions(), 3);
  EXPECT_EQ(again.PreviousRevisions->front()->GUID, first) << "oldest first";
  EXPECT_EQ(again.PreviousRevisions->back()->GUID, second);
  EXPECT_TRUE(again.PreviousRevisions->back()->PreviousRevisions->empty());

  // With replace set, the history is dropped as well: the two revisions kept under third are gone
  // and the count is back to 1.
  const std::string replaced = Store(*anne_, MakeStash(third, "anne"), true);
  EXPECT_EQ(Listed(*anne_), std::vector<std::string>{replaced});
  EXPECT_EQ(Fetched(*anne_, {replaced})[replaced].NumRevisions(), 1);
}

TEST_F(StashTest, ChangeStampAnswersWithoutAListWhenNothingChanged) {
  const std::string guid = Store(*anne_, MakeStash("g", "anne"));
  QueryStashChangedResult now = anne_->QueryStashChanged(0);
  ASSERT_EQ(now.Code, ResultCode::Ok);
  // A real stamp must differ from 0, which a client sends when it knows nothing yet.
  ASSERT_NE(now.TimeStamp, 0u);
  QueryStashChangedResult same = anne_->QueryStashChanged(now.TimeStamp);
  EXPECT_EQ(same.Code, ResultCode::Ok);
  EXPECT_EQ(same.TimeStamp, now.TimeStamp);
  // The list is absent, not empty: an empty one would mean that the user sees no stashes.
  EXPECT_FALSE(same.StashGUIDs);
  // An edit leaves the set of GUIDs as it was but still has to count as a change, or other clients
  // would keep the old description.
  ASSERT_EQ(anne_->EditStash(guid, "changed", {}, {}).Code, ResultCode::Ok);
  QueryStashChangedResult later = anne_->QueryStashChanged(now.TimeStamp);
  // The stamp only has to not go backwards; the list that comes with it shows that the change was
  // noticed.
  EXPECT_GE(later.TimeStamp, now.TimeStamp);
  EXPECT_EQ(later.StashGUIDs, StringList{guid});
}

TEST_F(StashTest, RefusedSubmissionsChangeNothing) {
  // Each half of a move needs the other one.
  auto lonelyDelete = StashOp("delete", "/src/a.txt");
  // Move information marks the delete as one half of a move to /src/b.txt, and the stash contains
  // no operation for that file.
  lonelyDelete->MD = std::make_shared<ChangeList::MoveInformation>();
  lonelyDelete->MD->UID = Utils::GenerateUID("/src/b.txt");
  SubmitFileOpsResult unpaired = anne_->SubmitStash(MakeStash("g", "anne", {lonelyDelete}), false);
  // The result as a whole just says Failed; the cause and the file are in the error list, which is
  // asserted to hold one entry before front() is read.
  EXPECT_EQ(unpaired.Code, ResultCode::Failed);
  ASSERT_TRUE(unpaired.Errors);
  ASSERT_EQ(unpaired.Errors->size(), 1u);
  EXPECT_EQ(unpaired.Errors->front().ErrorCode, ResultCode::MissingMatchingMoveOp);
  EXPECT_EQ(unpaired.Errors->front().File, "/src/a.txt");

  // Files to upload while "FS-DEFAULT" is not running here.
  SubmitFileOpsResult noFileServer = anne_->SubmitStash(MakeStash("g", "anne", {StashOp("edit", "/src/a.txt")}), false);
  EXPECT_EQ(noFileServer.Code, ResultCode::FileServerNotAvailable);

  // Only a file server reports the end of an upload.
  EXPECT_EQ(anne_->StashFileTransferContractCompletion(1, "g", ResultCode::Ok, std::nullopt).Code, ResultCode::Failed);
  // Both submissions above were refused, so no transfer contract with this id exists.
  EXPECT_EQ(anne_->QueryStashSubmissionProgress(1).Code, ResultCode::InvalidFTContractId);
  EXPECT_TRUE(Listed(*anne_).empty());
}

TEST_F(StashTest, HostileGuidsNeverReachAPath) {
  const std::string root = host_->Server().RootPath();
  const std::string kept = Store(*anne_, MakeStash("g", "anne"));
  // A stash whose GUID climbs out is stored under the server's own GUID.
  const std::string climbing = Store(*anne_, MakeStash("../../TavrinServer", "anne"));
  EXPECT_TRUE(std::filesystem::exists(StashFile(climbing)));
  // None of these is the GUID of a registered stash, so they are answered like a stash already
  // deleted. Put into a path unchecked, "../TavrinServer" would turn Stashes/../TavrinServer.json
  // into the server's own TavrinServer.json, whose presence is checked after the loop.
  for (const std::string hostile :
       {"../TavrinServer", "../../TavrinServer", "..", "a/b", "/etc/passwd", "Attachments"}) {
    SCOPED_TRACE(hostile);
    EXPECT_EQ(anne_->DeleteStash(hostile).Code, ResultCode::InvalidParameters);
    EXPECT_EQ(anne_->EditStash(hostile, "x", {}, {}).Code, ResultCode::InvalidParameters);
    EXPECT_TRUE(Fetched(*anne_, {hostile}).empty());
  }
  EXPECT_TRUE(std::filesystem::exists(root + "TavrinServer.json"));
  // The kept stash and the one submitted with the climbing GUID are both still registered.
  EXPECT_EQ(Listed(*anne_).size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(StashFile(kept)));
}

TEST_F(StashTest, FoundAgainAfterARestartWithTheIdSequenceAboveEveryRevision) {
  const std::string first = Store(*anne_, MakeStash("g", "anne"));
  const std::string revised = Store(*anne_, MakeStash(first, "anne"));
  ASSERT_EQ(anne_->EditStash(revised, "shared", {}, {Hash("Coders")}).Code, ResultCode::Ok);
  // Fetched before the restart to compare the id afterwards.
  const StashChangeList before = Fetched(*anne_, {revised})[revised];

  // A stash written by an earlier server whose oldest revision carries the highest id, and a file
  // that names another stash than its own.
  const std::string root = host_->Server().RootPath();
  StashChangeList planted = MakeStash("planted-guid", "anne");
  // The top revision has 5000 and the older one 9000. A sequence continued from the top ids alone
  // would go on just above 5000 and could later hand out 9000 again.
  planted.Id = 5000;
  // Set by hand, because a file written directly skips the submission in which the server would
  // enter the creator.
  planted.Owners = std::vector<std::int32_t>{Hash("anne")};
  auto old = std::make_shared<StashChangeList>(MakeStash("planted-old", "anne"));
  old->Id = 9000;
  planted.PreviousRevisions = StashChangeList::RevisionList{old};
  anne_.reset();
  bert_.reset();
  cleo_.reset();
  // Both files are written while the server is down, so that the next start finds them.
  host_->Stop();
  ASSERT_TRUE(Utils::SerializeAndSaveToFile(planted, root + "Stashes/planted-guid.json", std::nullopt, true));
  // The same content under another file name: its GUID is planted-guid, so it does not match the
  // name and must not be registered.
  ASSERT_TRUE(Utils::SerializeAndSaveToFile(planted, root + "Stashes/other-name.json", std::nullopt, true));
  host_->Start();
  LogInAll();

  // The server chose the GUID of revised, so its place relative to planted-guid is unknown until
  // both are sorted.
  std::vector<std::string> expected{"planted-guid", revised};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Listed(*anne_), expected);
  // bert sees the revised stash through the group Coders; the planted one has anne as owner and no
  // viewers.
  EXPECT_EQ(Listed(*bert_), std::vector<std::string>{revised});
  StashChangeList after = Fetched(*bert_, {revised})[revised];
  EXPECT_EQ(after.Id, before.Id);
  EXPECT_EQ(after.Description, "shared");
  EXPECT_EQ(after.NumRevisions(), 2);

  // A backup file server receives every stash with the server's other files.
  auto admin = LogIn(*host_, kAdminName, kAdminPassword);
  // The backup server has to be created by the administrator, log in under its own name and
  // register the endpoint it was created with before it asks for the data.
  FileServerInfo backupInfo;
  backupInfo.Name = "BK-1";
  backupInfo.BackupServer = true;
  backupInfo.Endpoints = NullableStringList{"127.0.0.1:9001"};
  ASSERT_EQ(admin->CreateFSInfo(backupInfo, "BK-1-pass").Code, ResultCode::Ok);
  auto backup = LogIn(*host_, "BK-1", "BK-1-pass");
  ASSERT_EQ(backup->RegisterFS("127.0.0.1:9001", Crypto::GenerateTavrinKey("bk-key")).Code, ResultCode::Ok);
  GetServerBackupDataResult data = backup->GetServerBackupData();
  ASSERT_EQ(data.Code, ResultCode::Ok) << data.ToString();
  // All stashes come as one JSON array in a single string, unlike QueryStash, which sends a string
  // for each.
  auto backedUp = Utils::DeserializeFromJsonString<std::vector<StashChangeList>>(data.StashChangeLists.value_or(""));
  ASSERT_TRUE(backedUp);
  std::vector<std::string> backedUpGuids;
  for (const auto& stash : *backedUp) backedUpGuids.push_back(stash.GUID.value_or(""));
  std::sort(backedUpGuids.begin(), backedUpGuids.end());
  // BK-1 is neither owner nor viewer of these stashes and still gets both. planted-guid appears
  // once, so the mismatched file added no duplicate.
  EXPECT_EQ(backedUpGuids, expected);

  AllocateServerIdResult next = anne_->AllocateServerId();
  ASSERT_EQ(next.Code, ResultCode::Ok);
  // Above the 9000 of the oldest planted revision, so the start also counted ids inside the
  // histories.
  EXPECT_GT(next.Id, 9000u);
  // The planted stash names anne as its user, so she may delete it like one she submitted.
  EXPECT_EQ(anne_->DeleteStash("planted-guid").Code, ResultCode::Ok);
  EXPECT_FALSE(std::filesystem::exists(root + "Stashes/planted-guid.json"));
  EXPECT_TRUE(std::filesystem::exists(root + "Stashes/other-name.json")) << "a mismatched file is left alone";
}

}  // namespace
}  // namespace tavrin::clienttest
