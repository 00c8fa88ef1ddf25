// The workspace change-list requests of WorkspaceHelper: their records written and read as the
// messages carry them, and create, list, show, edit, move and delete against a real server, with
// the refusals of each request in checking order.
#include <gtest/gtest.h>

#include "Common/Json/JsonUtils.h"
#include "TestSupport/WorkspaceFileOps.h"
#include "Workspace/ops/WorkspaceChangeLists.h"
#include "WorkspaceHelper/tests/HelperLiveTestSupport.h"

namespace tavrin::workspacetest {
namespace {

using WH = WorkspaceHelper;

// One test writes and reads records as JSON text with no server; the other drives a single
// workspace through a chain of named requests. The chain depends on its order: the change list
// created first is the one later renamed, filled, shown, saved as a revision and deleted. Replies
// are cast to the result type expected, and a null cast means another kind of answer, usually a
// refusal, came back. The server lives for the whole suite, while each test loads a workspace of
// its own.
constexpr const char* kChangeListUser = "cl-helper-user";
constexpr const char* kChangeListPassword = "ClHelper.Pass-1";

TEST(WorkspaceHelperChangeListRecords, WrittenAndReadAsTheMessagesCarryThem) {
  // The test has no fixture that calls Init, so the record tables are registered here before the
  // first record is written.
  WH::RegisterContracts();
  WH::RegisterChangeListContracts();
  WH::ShowChangelistParams show;
  show.CLID = "12";
  // Differs from the record above by one flag; the pair shows that the flag is written when set
  // and left out when not.
  WH::ShowChangelistParams showOps = show;
  showOps.IncludeOperations = true;
  WH::EditChangelistParams edit;
  edit.CLID = "7";
  edit.Description = "line one\nline two";
  WH::SubmitWorkspaceFilesParams submitFiles;
  // The missing entry has to appear as null in the text and not be dropped, so positions in the
  // list are kept.
  submitFiles.Files = WH::StringList{std::string("/w/a.txt"), std::nullopt};
  submitFiles.Description = "d";
  WH::ShowChangelistResult refusedShow(ResultCode::InvalidParameters);
  refusedShow.Msg = "unknown changelist";
  // Left at its defaults: the expected text has the empty list but neither code nor message.
  WH::ListChangelistsResult emptyList;

  // Members that are not set are left out, so default params give "{}", while empty lists in
  // replies are written. The code -2080374784 is 2214592512 (0x84000000) read as a signed 32-bit
  // number.
  const struct {
    std::string Written;
    const char* Expected;
  } cases[] = {
      {Utils::SerializeObjectToJsonString(show), R"({"CLID":"12"})"},
      {Utils::SerializeObjectToJsonString(showOps), R"({"CLID":"12","IncludeOperations":true})"},
      {Utils::SerializeObjectToJsonString(WH::ListChangelistsParams()), "{}"},
      {Utils::SerializeObjectToJsonString(WH::CreateChangelistParams()), "{}"},
      {Utils::SerializeObjectToJsonString(edit), R"({"CLID":"7","Description":"line one\nline two"})"},
      {Utils::SerializeObjectToJsonString(submitFiles), R"({"Files":["/w/a.txt",null],"Description":"d"})"},
      // A reply's own members, then the result members; the code as a signed 32-bit number.
      {WH::SerializeReply(refusedShow), R"({"Operations":[],"Code":-2080374784,"Msg":"unknown changelist"})"},
      {WH::SerializeReply(emptyList), R"({"ChangeLists":[]})"},
  };
  // The comparison is on the exact text, so the order of the members is fixed by it as well.
  for (const auto& c : cases) EXPECT_EQ(c.Written, c.Expected);

  // Reading: names ignoring case, blanks around the number kept for the handler to trim, a number
  // in place of the text refused.
  auto read = Utils::DeserializeFromJsonString<WH::ShowChangelistParams>(R"({"clid":" 12 ","includeoperations":true})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->CLID, " 12 ");
  EXPECT_TRUE(read->IncludeOperations);
  // The ShowChangelist row with the same payload in the table of refusals shows what the user then
  // gets: "invalid request data."
  EXPECT_FALSE(Utils::DeserializeFromJsonString<WH::ShowChangelistParams>(R"({"CLID":12})"));
  // The way back: the negative number has to become the same ResultCode again.
  auto back = Utils::DeserializeFromJsonString<WH::ShowChangelistResult>(WH::SerializeReply(refusedShow));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Code, ResultCode::InvalidParameters);
  EXPECT_EQ(back->Msg, "unknown changelist");
}

// Starting the server once per suite keeps the cost down to one start. Each test still gets its
// own folder and description, which the base class removes in TearDown.
class WorkspaceHelperChangeLists : public HelperLiveSuite {
 protected:
  static void SetUpTestSuite() { StartServer(kChangeListUser, kChangeListPassword); }
  static void TearDownTestSuite() { StopServer(); }
  void SetUp() override {
    WriteDescription("clhelper");
    // A workspace must be loaded before any request can work. A failed assertion in SetUp makes
    // GoogleTest skip the test body, so the body can rely on it.
    const auto loaded = Helper().LoadWorkspace(LoadPayload(kChangeListPassword));
    ASSERT_EQ(loaded.Code, ResultCode::Ok) << loaded.ToString();
  }

  // Gives an empty list when the reply is of another type, so a caller fails on its size check and
  // not on a null pointer.
  std::vector<std::shared_ptr<WorkspaceCL>> List() {
    auto result = Helper().ProcessRequest("ListChangelists", "{}");
    auto list = std::dynamic_pointer_cast<const WH::ListChangelistsResult>(result);
    EXPECT_TRUE(list) << result->ToString();
    return list ? *list->ChangeLists : std::vector<std::shared_ptr<WorkspaceCL>>();
  }
};

TEST_F(WorkspaceHelperChangeLists, CreateEditMoveShowAndDelete) {
  // The default change list is there from the start.
  auto lists = List();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]->Id, 0u);

  // Create: the status reply lists every change list, the new one with a server id.
  auto created = std::dynamic_pointer_cast<const WH::UpdateChangelistsStatusResult>(
      Helper().ProcessRequest("CreateChangelist", R"({"Description":"first #review"})"));
  ASSERT_TRUE(created);
  ASSERT_EQ(created->ChangeLists->size(), 2u);
  // A reference into the reply, valid to the end of the test because "created" is held that long.
  // The new change list is the last entry, after the default one.
  const auto& made = *created->ChangeLists->back();
  // Id 0 belongs to the default change list, so a created one must have another number.
  ASSERT_NE(made.Id, 0u);
  EXPECT_EQ(made.Description, "first #review");
  EXPECT_EQ(made.Id_AsString, std::to_string(made.Id));
  const std::string clid = std::to_string(made.Id);

  // Edit: the description changes; blanks around the number name the same change list.
  auto edited = Helper().ProcessRequest("EditChangelist", R"({"CLID":" )" + clid + R"( ","Description":"renamed"})");
  ASSERT_EQ(edited->Code, ResultCode::Ok) << edited->ToString();
  // Looks at the workspace itself, since an Ok reply alone would not show that the change list was
  // renamed.
  EXPECT_EQ(Helper().LoadedWorkspace()->ChangeLists().GetWorkspaceCL(made.Id)->Description, "renamed");

  // A file marked for add lands in the default list, then moves into the new one.
  WriteFile(folder_ / "a.txt", "alpha");
  const std::string file = (folder_ / "a.txt").string();
  // The file was written straight to disk, so the folder is reconciled before the file is named in
  // a request.
  ASSERT_TRUE(RunRequest(*Helper().LoadedWorkspace(),
                         std::make_shared<RequestReconcileDirectory>(folder_.string(), true, false)));
  // The path goes through the serialiser and not straight into the text, so backslashes or quotes
  // in it are escaped.
  auto added = Helper().ProcessRequest(
      "MarkForAdd",
      R"({"CLID":"0","Files":[)" + Utils::SerializeObjectToJsonString(std::optional<std::string>(file)) + "]}");
  ASSERT_EQ(added->Code, ResultCode::Ok) << added->ToString();
  auto moved = Helper().ProcessRequest("MoveToChangelist",
                                       R"({"CLID":")" + clid + R"(","Files":[)" +
                                           Utils::SerializeObjectToJsonString(std::optional<std::string>(file)) + "]}");
  ASSERT_EQ(moved->Code, ResultCode::Ok) << moved->ToString();

  auto plain = std::dynamic_pointer_cast<const WH::ShowChangelistResult>(
      Helper().ProcessRequest("ShowChangelist", R"({"CLID":")" + clid + R"("})"));
  ASSERT_TRUE(plain);
  // The count is filled in even when the operations are not asked for, so a caller can show it
  // without loading them.
  EXPECT_EQ(plain->OperationCount, 1);
  EXPECT_TRUE(plain->Operations->empty());
  auto withOps = std::dynamic_pointer_cast<const WH::ShowChangelistResult>(
      Helper().ProcessRequest("ShowChangelist", R"({"CLID":")" + clid + R"(","IncludeOperations":true})"));
  ASSERT_TRUE(withOps);
  ASSERT_EQ(withOps->OperationCount, 1);
  // The request named the file by its full path on disk; the reply names it from the workspace
  // root with a leading slash.
  EXPECT_EQ(withOps->Operations->front()->F.value_or(""), "/a.txt");
  EXPECT_EQ(withOps->Operations->front()->Op, "add");

  // A local revision of the change list is a stash the status reply carries.
  auto revision = std::make_shared<RequestSaveLocalChangeListRevision>();
  // Taken from the loaded workspace at this point, when the change list already holds the moved
  // file.
  revision->ChangeList = Helper().LoadedWorkspace()->ChangeLists().GetWorkspaceCL(made.Id)->CloneMe();
  revision->Description = "kept";
  ASSERT_TRUE(RunRequest(*Helper().LoadedWorkspace(), revision));
  auto stashed = std::dynamic_pointer_cast<const StashChangeListResult>(revision->Result());
  ASSERT_TRUE(stashed && stashed->NewStashChangeList) << revision->Result()->ToString();
  auto status = std::dynamic_pointer_cast<const WH::UpdateChangelistsStatusResult>(
      Helper().ProcessRequest("UpdateChangelistsStatus", "{}"));
  ASSERT_TRUE(status);
  ASSERT_EQ(status->Stashes->size(), 1u);
  // The same GUID proves that the stash in the status is the revision just saved.
  EXPECT_EQ(status->Stashes->front()->GUID, stashed->NewStashChangeList->GUID);
  EXPECT_TRUE(status->Stashes->front()->IsChangeListRevision);
  const std::string text = Utils::SerializeObjectToJsonString(*status);
  // Checks the written text too: the two flags must come first in the stash, in this order.
  EXPECT_NE(text.find(R"("Stashes":[{"IsLocal":true,"IsChangeListRevision":true,)"), std::string::npos) << text;

  // Refusals in checking order, each with its exact answer.
  const struct {
    // The id 987654321 stands for a change list that does not exist. "Default" and "0" both reach
    // the default list and get the same answer. The 4097 characters are one over the limit of
    // 4096, so that row tests the boundary itself.
    const char* Name;
    std::string Payload;
    ResultCode Code;
    // Has the same optional type as the reply's Msg, so an absent message would not pass for an
    // empty one.
    std::optional<std::string> Msg;
  } refusals[] = {
      {"CreateChangelist", "null", ResultCode::InvalidParameters, "invalid request data."},
      {"DeleteChangelist", "not json", ResultCode::InvalidParameters, "invalid request data."},
      {"DeleteChangelist", R"({"CLID":"abc"})", ResultCode::InvalidParameters, "invalid CLID"},
      {"DeleteChangelist", R"({"CLID":"987654321"})", ResultCode::InvalidParameters, "changelist not found: 987654321"},
      {"EditChangelist", R"({"Description":"x"})", ResultCode::InvalidParameters, "missing CLID"},
      {"EditChangelist", R"({"CLID":"1","Description":"  "})", ResultCode::InvalidParameters, "missing description"},
      {"EditChangelist", R"({"CLID":"CL-x","Description":"x"})", ResultCode::InvalidParameters, "invalid CLID"},
      // A change list is named by its id or by its listed name.
      {"EditChangelist", R"({"CLID":"cl-987654321","Description":"x"})", ResultCode::InvalidParameters,
       "changelist not found: cl-987654321"},
      {"EditChangelist", R"({"CLID":"Default","Description":"x"})", ResultCode::InvalidParameters,
       "default changelist cannot be modified"},
      {"EditChangelist", R"({"CLID":"987654321","Description":"x"})", ResultCode::InvalidParameters,
       "changelist not found: 987654321"},
      {"EditChangelist", R"({"CLID":"1","Description":")" + std::string(4097, 'd') + R"("})",
       ResultCode::InvalidParameters, "description holds at most 4096 characters (4097 given)."},
      {"EditChangelist", R"({"CLID":"0","Description":"x"})", ResultCode::InvalidParameters,
       "default changelist cannot be modified"},
      {"ShowChangelist", R"({"CLID":12})", ResultCode::InvalidParameters, "invalid request data."},
      {"ShowChangelist", "{}", ResultCode::InvalidParameters, "missing CLID"},
      {"ShowChangelist", R"({"CLID":"x"})", ResultCode::InvalidParameters, "invalid CLID"},
      {"ShowChangelist", R"({"CLID":"987654321"})", ResultCode::InvalidParameters, "unknown changelist"},
      {"ListChangelists", "null", ResultCode::InvalidParameters, "invalid request data."},
      {"UpdateChangelistsStatus", "", ResultCode::InvalidParameters, "invalid request data."},
      {"MoveToChangelist", "[]", ResultCode::InvalidParameters, "Invalid request data."},
      {"MoveToChangelist", R"({"CLID":" "})", ResultCode::InvalidParameters, "Invalid change list Id."},
      {"MoveToChangelist", R"({"CLID":"987654321"})", ResultCode::InvalidParameters, "Invalid change list Id."},
      {"MoveToChangelist", R"({"CLID":"0","Files":["/outside/b.txt"]})", ResultCode::InvalidParameters,
       "file must be inside the workspace: /outside/b.txt"},
      {"SubmitWorkspaceChangelist", "1", ResultCode::InvalidParameters, "invalid request data."},
      {"SubmitWorkspaceChangelist", R"({"CLID":"abc"})", ResultCode::InvalidParameters, "invalid CLID"},
      {"SubmitWorkspaceChangelist", R"({"CLID":"987654321"})", ResultCode::InvalidParameters,
       "changelist not found: 987654321"},
      {"CreateChangelist", R"({"Description":")" + std::string(5000, 'd') + R"("})", ResultCode::InvalidParameters,
       "description holds at most 4096 characters (5000 given)."},
      {"SubmitWorkspaceFiles", R"({"Files":["",null]})", ResultCode::InvalidParameters, "no files were specified."},
      {"SubmitWorkspaceFiles", "{}", ResultCode::InvalidParameters, "no files were specified."},
      {"SubmitWorkspaceFiles", R"({"Files":["/outside/b.txt"]})", ResultCode::InvalidParameters,
       "file must be inside the workspace: /outside/b.txt"},
  };
  for (const auto& r : refusals) {
    // Prints the request name and payload with a failure; without it the rows could not be told
    // apart.
    SCOPED_TRACE(std::string(r.Name) + " " + r.Payload);
    const auto result = Helper().ProcessRequest(r.Name, r.Payload);
    // Stops here on null, because the next lines dereference the result.
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->Code, r.Code);
    EXPECT_EQ(result->Msg, r.Msg);
  }
  // Nothing was lost to the refusals.
  EXPECT_EQ(List().size(), 2u);
  // The file is still in the new change list, so none of the refused moves or submits took it out.
  EXPECT_EQ(Helper().LoadedWorkspace()->ChangeLists().GetWorkspaceCL(made.Id)->GetCopyOfAllFileWUIDs().size(), 1u);

  // Moving back to the default list by "0", then deleting the empty change list.
  auto back = Helper().ProcessRequest(
      "MoveToChangelist",
      R"({"CLID":"0","Files":[)" + Utils::SerializeObjectToJsonString(std::optional<std::string>(file)) + "]}");
  // The change list has to be empty before the deletion below, which then shows the file surviving
  // in the default list.
  ASSERT_EQ(back->Code, ResultCode::Ok) << back->ToString();
  auto deleted = std::dynamic_pointer_cast<const WH::UpdateChangelistsStatusResult>(
      Helper().ProcessRequest("DeleteChangelist", R"({"CLID":")" + clid + R"("})"));
  ASSERT_TRUE(deleted);
  // One entry is left, and the next check shows by its Id 0 that it is the default list.
  ASSERT_EQ(deleted->ChangeLists->size(), 1u);
  EXPECT_EQ(deleted->ChangeLists->front()->Id, 0u);
  EXPECT_EQ(deleted->ChangeLists->front()->FilesByWUID_AsStrings->size(), 1u);
  // The pending add is still reported after the deletion: one repository with one operation, that
  // of a.txt.
  ASSERT_EQ(deleted->RepositoryFileOps->size(), 1u);
  EXPECT_EQ(deleted->RepositoryFileOps->front()->Ops->size(), 1u);
  EXPECT_TRUE(deleted->Stashes->empty()) << "the change list's revision went with it";
}

}  // namespace
}  // namespace tavrin::workspacetest
