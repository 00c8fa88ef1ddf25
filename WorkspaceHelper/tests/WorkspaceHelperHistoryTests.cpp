// The history and revision requests of WorkspaceHelper against a real server: two change lists
// submitted through the workspace, then the history of a file, of several files, of a folder and
// of the workspace root, one submitted change list with its operations, and the refusals.
#include <gtest/gtest.h>

#include <set>

#include "Common/Json/JsonUtils.h"
#include "TestSupport/WorkspaceSubmit.h"
#include "WorkspaceHelper/WorkspaceHelper.h"

namespace tavrin::workspacetest {
namespace {

using WH = WorkspaceHelper;

// Gives the text as a complete JSON string, quotes included, so a path can be spliced straight
// into a hand-built payload. The serializer does the escaping, which keeps the payload valid when
// a path holds a quote or a backslash.
std::string JsonText(const std::string& text) {
  return Utils::SerializeObjectToJsonString(std::optional<std::string>(text));
}

// Loads a fresh workspace, with its own folder and name, into the process-wide helper for each
// test. Since that helper outlives the test, whatever SetUp loads must be unloaded again in
// TearDown.
class WorkspaceHelperHistory : public SubmitTest {
 protected:
  // The order matters: the description is stored under the workspace's name before the load,
  // because the load request carries only that name and the connection values. The file server is
  // set last, since it needs the workspace that the load produced.
  void SetUp() override {
    SubmitTest::SetUp();
    // A failed ASSERT inside the base SetUp returns only from that function, so the failure has to
    // be checked here to stop the rest of the setup.
    ASSERT_FALSE(HasFatalFailure());
    WorkspaceHelper::GetInstance().Init();
    folder_ = MakeTempDir("history-helper-ws");
    name_ = UniqueName("histhelper");
    auto settings = MakeSettings(name_, folder_);
    const auto path = Utils::GetWorkspaceDescriptionPath(name_);
    ASSERT_TRUE(path);
    WriteFile(*path, Utils::SerializeObjectToJsonString(settings));
    WH::LoadWorkspaceRequest request;
    request.Workspace = name_;
    request.ServerAddress = server_.Endpoint();
    request.Username = "alice";
    request.Password = kAlicePass;
    request.ServerCertificateSha256Thumbprint = server_.Thumbprint();
    const auto loaded = Helper().LoadWorkspace(Utils::SerializeObjectToJsonString(request));
    ASSERT_EQ(loaded.Code, ResultCode::Ok) << loaded.ToString();
    UseDefaultFileServer(*Helper().LoadedWorkspace());
  }
  // GoogleTest runs this even after a fatal failure in SetUp, so it must cope with a half-made
  // fixture. The workspace is unloaded before its folder is deleted, and the error_code overloads
  // keep a missing file from throwing.
  void TearDown() override {
    Helper().UnloadWorkspace();
    std::error_code ec;
    fs::remove_all(folder_, ec);
    if (const auto path = Utils::GetWorkspaceDescriptionPath(name_)) fs::remove(*path, ec);
  }

  static WorkspaceHelper& Helper() { return WorkspaceHelper::GetInstance(); }
  std::string Full(const std::string& relative) const { return (folder_ / relative).string(); }

  // The ASSERT leaves only this helper, so the calling test goes on after a failed step; the count
  // of submitted change lists checked later stops it.
  void Ok(const char* name, const std::string& payload) {
    const auto result = Helper().ProcessRequest(name, payload);
    ASSERT_EQ(result->Code, ResultCode::Ok) << name << " " << payload << ": " << result->ToString();
  }

  // Returns null when the reply is of another type, so callers assert the pointer before using it.
  // EXPECT is used because the fatal ASSERT macros need a function returning void.
  std::shared_ptr<const WH::GetHistoryResult> History(const std::string& payload) {
    auto result = Helper().ProcessRequest("GetHistory", payload);
    auto history = std::dynamic_pointer_cast<const WH::GetHistoryResult>(result);
    EXPECT_TRUE(history) << payload << ": " << result->ToString();
    if (history) {
      EXPECT_EQ(history->Code, ResultCode::Ok) << history->ToString();
    }
    return history;
  }

  fs::path folder_;
  std::string name_;
};

TEST_F(WorkspaceHelperHistory, FilesFolderRootAndRevision) {
  // First change list: two files added; second: one of them edited.
  WriteFile(folder_ / "a.txt", "alpha");
  WriteFile(folder_ / "src" / "b.txt", "bravo");
  Ok("ReconcileStatus", "{}");
  const std::string files = "[" + JsonText(Full("a.txt")) + "," + JsonText(Full("src/b.txt")) + "]";
  // CLID 0 is the workspace's own pending change list, from which the submit below takes the
  // files.
  Ok("MarkForAdd", R"({"CLID":"0","Files":)" + files + "}");
  // In a raw string the \n stays a backslash and an n, which JSON reads as a line break; the
  // folder history below expects a real newline in the description.
  Ok("SubmitWorkspaceFiles", R"({"Files":)" + files + R"(,"Description":"first\nline"})");
  Ok("MarkForEdit", R"({"CLID":"0","Files":[)" + JsonText(Full("a.txt")) + "]}");
  // The new text is 13 bytes long, the FileSize expected of revision 2 below.
  WriteFile(folder_ / "a.txt", "alpha, edited");
  Ok("SubmitWorkspaceFiles", R"({"Files":[)" + JsonText(Full("a.txt")) + R"(],"Description":"second"})");
  const auto server = ServerChangeLists();
  ASSERT_EQ(server.size(), 2u);
  // The list is taken as oldest first, so index 0 is the submit that added both files.
  const std::uint64_t first = server[0]->Id, second = server[1]->Id;

  // One file: newest first, with the operation and revision, mirrored in Entries.
  auto one = History(R"({"File":)" + JsonText(" " + Full("a.txt") + " ") + "}");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->TargetType, "file");
  // The path was sent with a blank on each side and comes back without them.
  EXPECT_EQ(one->TargetPath, Full("a.txt"));
  ASSERT_EQ(one->FileHistories->size(), 1u);
  const auto& revisions = *one->FileHistories->front().Revisions;
  ASSERT_EQ(revisions.size(), 2u);
  EXPECT_EQ(revisions[0].CLID, second);
  EXPECT_EQ(revisions[0].Operation, "edit");
  // Revisions count per file: the add made a.txt revision 1 and the edit made it 2.
  EXPECT_EQ(revisions[0].Revision, 2u);
  EXPECT_EQ(revisions[0].FileSize, 13);
  EXPECT_EQ(revisions[0].User, "alice");
  EXPECT_EQ(revisions[0].Description, "second");
  EXPECT_EQ(revisions[1].CLID, first);
  EXPECT_EQ(revisions[1].Operation, "add");
  EXPECT_EQ(revisions[1].Revision, 1u);
  EXPECT_EQ(one->FileHistories->front().Name, "/a.txt");
  ASSERT_EQ(one->Entries->size(), 2u);
  EXPECT_EQ((*one->Entries)[0].CLID, second);

  // Count limits; the same path twice in another letter case counts once; an untracked path has
  // an empty history.
  auto limited = History(R"({"File":)" + JsonText(Full("a.txt")) + R"(,"Count":1})");
  ASSERT_TRUE(limited);
  // Two revisions exist, and a Count of 1 keeps the newer one.
  ASSERT_EQ(limited->Entries->size(), 1u);
  EXPECT_EQ((*limited->Entries)[0].CLID, second);
  auto several = History(R"({"Files":[)" + JsonText(Full("a.txt")) + "," + JsonText(Full("A.TXT")) + "," +
                         JsonText(Full("src/b.txt")) + "," + JsonText(Full("never.txt")) + "]}");
  ASSERT_TRUE(several);
  EXPECT_EQ(several->TargetType, "files");
  EXPECT_FALSE(several->TargetPath);
  EXPECT_TRUE(several->Entries->empty());
  // Four paths were sent, but A.TXT folds into a.txt. The three left keep the order of the
  // request, which the indexes below rely on.
  ASSERT_EQ(several->FileHistories->size(), 3u);
  EXPECT_EQ((*several->FileHistories)[0].Revisions->size(), 2u);
  EXPECT_EQ((*several->FileHistories)[1].Name, "/src/b.txt");
  EXPECT_EQ((*several->FileHistories)[1].Revisions->size(), 1u);
  EXPECT_EQ((*several->FileHistories)[2].Name, "/never.txt");
  EXPECT_TRUE((*several->FileHistories)[2].Revisions->empty());

  // The folder touched by the first change list only; the root by both, newest first, and the
  // folder history carries no file members.
  auto folder = History(R"({"Directory":)" + JsonText(Full("src")) + "}");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->TargetType, "directory");
  ASSERT_EQ(folder->Entries->size(), 1u);
  EXPECT_EQ((*folder->Entries)[0].CLID, first);
  EXPECT_EQ((*folder->Entries)[0].Description, "first\nline");
  // A folder's entry stands for a whole change list, so it has no operation and its revision stays
  // 0.
  EXPECT_FALSE((*folder->Entries)[0].Operation);
  EXPECT_EQ((*folder->Entries)[0].Revision, 0u);
  auto root = History("{}");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->TargetPath, folder_.string());
  ASSERT_EQ(root->Entries->size(), 2u);
  EXPECT_EQ((*root->Entries)[0].CLID, second);
  EXPECT_EQ((*root->Entries)[1].CLID, first);
  // The written text is checked too: an empty list of file histories is still written as [], while
  // a successful reply leaves out its code.
  const std::string rootText = WH::SerializeReply(*root);
  EXPECT_NE(rootText.find(R"("FileHistories":[])"), std::string::npos) << rootText;
  EXPECT_EQ(rootText.find(R"("Code")"), std::string::npos) << rootText;

  // One submitted change list with its operations, named by repository path.
  auto shown = std::dynamic_pointer_cast<const WH::ShowRevisionResult>(
      Helper().ProcessRequest("ShowRevision", R"({"CLID":" )" + std::to_string(first) + R"( "})"));
  // The id was sent with blanks around it, as in " 5 ", so this also shows that they are trimmed.
  ASSERT_TRUE(shown);
  ASSERT_TRUE(shown->Revision);
  EXPECT_EQ(shown->Revision->Id, first);
  EXPECT_EQ(shown->Revision->R, "Game");
  EXPECT_EQ(shown->OperationCount, 2);
  ASSERT_EQ(shown->Operations->size(), 2u);
  // A set makes the comparison independent of the order of the operations; one without a name
  // would enter as an empty string and fail it.
  std::set<std::string> names;
  for (const auto& operation : *shown->Operations) names.insert(operation->F.value_or(""));
  EXPECT_EQ(names, (std::set<std::string>{"/a.txt", "/src/b.txt"}));
  ASSERT_TRUE(shown->Revision->O);
  EXPECT_EQ(shown->Revision->O->size(), 2u);

  // Refusals in checking order, each with its exact answer.
  const struct {
    const char* Name;
    std::string Payload;
    // Optional like the reply's own Msg, so a missing message would not pass for an empty one.
    std::optional<std::string> Msg;
  } refusals[] = {
      {"GetHistory", "[1]", "invalid request data."},
      {"GetHistory", R"({"File":"","Directory":"x"})", "file and directory cannot both be specified."},
      {"GetHistory", R"({"Files":[],"Directory":""})", "file and directory cannot both be specified."},
      {"GetHistory", R"({"Count":0})", "Invalid value for: count (expected an integer > 0)."},
      {"GetHistory", R"({"Count":-3})", "Invalid value for: count (expected an integer > 0)."},
      {"GetHistory", R"({"File":"  "})", "Missing required option: file"},
      {"GetHistory", R"({"Files":["a"," "]})", "Missing required option: files"},
      {"GetHistory", R"({"Files":[]})", "no files were specified."},
      {"GetHistory", R"({"File":"/outside/b.txt"})", "file must be inside the workspace: /outside/b.txt"},
      {"GetHistory", R"({"Directory":" "})", "Missing required option: directory"},
      {"GetHistory", R"({"Directory":"/outside"})", "Directory is not within this workspace."},
      {"ShowRevision", "nope", "invalid request data."},
      {"ShowRevision", R"({"CLID":" "})", "missing CLID"},
      {"ShowRevision", R"({"CLID":"CL-1"})", "invalid CLID"},
      {"ShowRevision", R"({"CLID":"987654321"})", "unknown revision"},
  };
  // Among the rows, an empty File or Files still conflicts with Directory, so being present
  // counts, not having content. One blank entry refuses a whole list, and 987654321 parses as an
  // id but names no change list.
  for (const auto& r : refusals) {
    SCOPED_TRACE(std::string(r.Name) + " " + r.Payload);
    const auto result = Helper().ProcessRequest(r.Name, r.Payload);
    // Stops before a null reply is dereferenced; the checks after it are not fatal, so one wrong
    // row does not hide the others.
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->Code, ResultCode::InvalidParameters);
    EXPECT_EQ(result->Msg, r.Msg);
  }
}

}  // namespace
}  // namespace tavrin::workspacetest
