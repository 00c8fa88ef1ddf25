#pragma once
// Support for the compare, merge and merge-resolution tests: a live server with alice and bobby,
// alice's workspace that puts changes on the server and bobby's that holds the same files with
// edits of its own, the merge tool "git merge-file" defined as a user's own tool entry, and the
// argument recorder as a tool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport/ArgumentRecorder.h"
#include "TestSupport/WorkspaceSubmit.h"
#include "TestSupport/WorkspaceSync.h"

namespace tavrin::testsupport {

// git merge-file writes its result into its first file: %MERGE_FILE% must start as the
// workspace's side, which the merge seed gives (the sessions seed it that way too).
inline Tool GitMergeFileTool() {
  Tool tool;
  tool.Name = "git merge-file";
  tool.MergeExecutable = "git";
  tool.MergeArguments =
      R"(merge-file -L "%WORKSPACE_DESC%" -L "%COMMON_DESC%" -L "%TARGET_DESC%" "%MERGE_FILE%" "%COMMON_FILE%" "%TARGET_FILE%")";
  tool.ThreeWayMergeExecutable = tool.MergeExecutable;
  tool.ThreeWayMergeArguments = tool.MergeArguments;
  tool.SupportsThreeWayMerge = true;
  return tool;
}

// The argument recorder as a compare and merge tool with the given templates.
inline Tool RecorderTool(const std::string& compareArguments, const std::string& mergeArguments) {
  Tool tool;
  tool.Name = "recorder";
  tool.CompareExecutable = TAVRIN_ARGUMENT_RECORDER;
  tool.CompareArguments = compareArguments;
  tool.MergeExecutable = TAVRIN_ARGUMENT_RECORDER;
  tool.MergeArguments = mergeArguments;
  return tool;
}

// Alice (a live workspace) puts changes on the server; bobby (a workspace that can be stopped,
// loaded again and run in the test host process) holds the same files with edits of his own.
class MergeTest : public SubmitTest {
 protected:
  void SetUp() override {
    SubmitTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    alice_ = std::make_unique<LiveWorkspace>(server_, "alice", kAlicePass);
    ASSERT_TRUE(alice_->Ready());
    UseDefaultFileServer(*alice_);
    bobby_ = std::make_unique<ReloadableWorkspace>(server_, "bobby", kBobbyPass);
    ASSERT_TRUE(bobby_->Start());
  }
  void TearDown() override {
    bobby_.reset();
    alice_.reset();
  }

  Workspace& Bobby() { return **bobby_; }
  Workspace& Alice() { return **alice_; }

  // Alice adds the files and submits them (revision 1); bobby syncs them.
  void Seed(const std::map<std::string, std::string>& files) {
    std::vector<std::pair<std::string, std::string>> list(files.begin(), files.end());
    const std::uint64_t id = AddFiles(*alice_, list, "seed");
    ASSERT_NE(id, 0u);
    const auto submitted = SubmitChangeList(*alice_, id, "seed");
    ASSERT_EQ(submitted->Code, ResultCode::Ok) << submitted->ToString();
    SyncLatest(Bobby());
    SyncLatest(Alice());
  }

  // Refreshes the workspace and syncs all of it to the newest change list it knows.
  void SyncLatest(Workspace& workspace) {
    Refresh(workspace);
    auto sync = std::make_shared<RequestSyncToRevision>();
    sync->DirectoryWUIDs = {0};
    sync->ChangeListId = Newest(workspace);
    const auto synced = RunForResult(workspace, sync);
    ASSERT_EQ(synced->Code, ResultCode::Ok) << synced->ToString();
  }
  void Refresh(Workspace& workspace) {
    ASSERT_EQ(RunForResult(workspace, std::make_shared<RequestRefreshWorkspace>())->Code, ResultCode::Ok);
  }
  std::uint64_t Newest(Workspace& workspace) {
    std::uint64_t newest = 0;
    for (const auto& link : workspace.Model().CopyListOfRepositoryLinks()) {
      const ChangeListArray lists = workspace.SubmittedChangeLists().CopyOf(*link);
      if (!lists.empty() && lists.back()) newest = std::max(newest, lists.back()->Id);
    }
    return newest;
  }

  // Alice edits (or, without content, deletes) the files and submits them, after a sync so that
  // she works on the latest revisions.
  void AliceSubmits(const std::map<std::string, std::optional<std::string>>& files,
                    const std::string& description = "alice") {
    SyncLatest(Alice());
    auto edit = std::make_shared<RequestMarkForEdit>();
    auto remove = std::make_shared<RequestMarkForDelete>();
    std::vector<std::string> paths;
    for (const auto& [path, content] : files) {
      if (content)
        edit->FileWUIDs.push_back(Utils::GenerateUID(path));
      else
        remove->FileWUIDs.push_back(Utils::GenerateUID(path));
      paths.push_back(path);
    }
    if (!edit->FileWUIDs.empty()) {
      ASSERT_EQ(RunForResult(Alice(), edit)->Code, ResultCode::Ok);
    }
    if (!remove->FileWUIDs.empty()) {
      ASSERT_EQ(RunForResult(Alice(), remove)->Code, ResultCode::Ok);
    }
    for (const auto& [path, content] : files)
      if (content) WriteFile(alice_->Folder() / path.substr(1), *content);
    const auto submitted = SubmitFiles(*alice_, paths, description);
    ASSERT_EQ(submitted->Code, ResultCode::Ok) << submitted->ToString();
  }
  void AliceSubmitsEdits(const std::map<std::string, std::string>& files, const std::string& description = "alice") {
    std::map<std::string, std::optional<std::string>> edits(files.begin(), files.end());
    AliceSubmits(edits, description);
  }

  // Bobby marks the files for edit (or, without content, for delete) in the change list (a new one
  // when 0) and writes his contents; the change list's id.
  std::uint64_t BobbyChanges(const std::map<std::string, std::optional<std::string>>& files,
                             std::uint64_t changeList = 0, const std::string& description = "bobby") {
    std::optional<WorkspaceCL> target;
    if (changeList != 0) {
      if (const auto live = Bobby().GetWorkspaceCL(changeList)) target = live->CloneMe();
    }
    for (const auto& [path, content] : files) {
      std::shared_ptr<const TavrinResult> marked;
      if (content) {
        auto edit = std::make_shared<RequestMarkForEdit>();
        edit->FileWUIDs = {Utils::GenerateUID(path)};
        edit->TargetChangeList = target;
        edit->Description = description;
        marked = RunForResult(Bobby(), edit);
      } else {
        auto remove = std::make_shared<RequestMarkForDelete>();
        remove->FileWUIDs = {Utils::GenerateUID(path)};
        remove->TargetChangeList = target;
        remove->Description = description;
        marked = RunForResult(Bobby(), remove);
      }
      EXPECT_EQ(marked->Code, ResultCode::Ok) << marked->ToString();
      if (content) WriteFile(bobby_->Folder() / path.substr(1), *content);
      if (!target) {
        if (const auto cl = Bobby().GetWorkspaceCLContainingFile(Utils::GenerateUID(path))) target = cl->CloneMe();
      }
    }
    return target ? target->Id : 0;
  }
  std::uint64_t BobbyEdits(const std::map<std::string, std::string>& files, std::uint64_t changeList = 0) {
    std::map<std::string, std::optional<std::string>> edits(files.begin(), files.end());
    return BobbyChanges(edits, changeList);
  }

  std::int32_t Revision(Workspace& workspace, const std::string& path) {
    return workspace.GetCurrentFileRevisionNumberByWUID(Utils::GenerateUID(path));
  }
  std::int32_t BobbyFlags(const std::string& path) {
    auto file = bobby_->File(path);
    return file ? file->Flags() : -1;
  }

  std::unique_ptr<LiveWorkspace> alice_;
  std::unique_ptr<ReloadableWorkspace> bobby_;
};

// Merge-resolution sessions of bobby's change lists.
class MergeSessionTest : public MergeTest {
 protected:
  // Bobby edits a, b and d and deletes c in one change list; alice edits a and b and deletes d on
  // the server; bobby refreshes. The change list's id.
  std::uint64_t DivergingEdits() {
    Seed({{"/a.txt", "a1\n"}, {"/b.txt", "b1\n"}, {"/c.txt", "c1\n"}, {"/d.txt", "d1\n"}});
    const std::uint64_t id = BobbyChanges(
        {{"/a.txt", "a-bobby\n"}, {"/b.txt", "b-bobby\n"}, {"/c.txt", std::nullopt}, {"/d.txt", "d-bobby\n"}});
    EXPECT_NE(id, 0u);
    AliceSubmits({{"/a.txt", "a2\n"}, {"/b.txt", "b2\n"}, {"/d.txt", std::nullopt}});
    Refresh(Bobby());
    return id;
  }

  std::shared_ptr<RequestCreateMergeResolutionSession> CreateRequest(std::uint64_t changeList) {
    auto create = std::make_shared<RequestCreateMergeResolutionSession>();
    create->WorkspaceCLId = changeList;
    create->SourceType = static_cast<std::int32_t>(MergeResolutionSessionSourceType::AdvanceToLatest);
    create->Summary = "bring up to date";
    return create;
  }

  MergeResolutionSession Get(const Guid& id, ResultCode expected = ResultCode::Ok) {
    auto get = std::make_shared<RequestGetMergeResolutionSession>();
    get->SessionId = id;
    EXPECT_EQ(RunForResult(Bobby(), get)->Code, expected);
    return get->Session.value_or(MergeResolutionSession());
  }

  static const MergeResolutionSessionItem* ItemOf(const MergeResolutionSession& session, const std::string& path) {
    for (const auto& item : *session.Items)
      if (item && item->WorkspaceRelativePath == path) return &*item;
    return nullptr;
  }

  // The files anywhere below the folder (none when it does not exist).
  static std::vector<std::string> FilesBelow(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) files.push_back(it->path().string());
    return files;
  }

  std::string CheckpointFolder(const MergeResolutionSession& session) {
    return Bobby().MetadataRoot() + "merge-sessions/checkpoints/" + session.SessionId.ToString();
  }
};

}  // namespace tavrin::testsupport

// The names the workspace tests knew this support by.
namespace tavrin::workspacetest {
using testsupport::GitMergeFileTool;
using testsupport::MergeSessionTest;
using testsupport::MergeTest;
using testsupport::RecorderTool;
using testsupport::ScopedEnvironment;
}  // namespace tavrin::workspacetest
