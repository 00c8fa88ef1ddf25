// The undo-revision command of tavcli run as separate processes against `tavcli host-server`: an
// edit, an add, a delete and a move undone at head, each into a new workspace change list; an add
// followed by a later edit handed to a merge-resolution session of one item; local work on the
// files refused with a line per file; a change list of a repository the workspace does not link;
// and a step that fails part way, after which the workspace is as it was (no change list left
// behind, or the named change list and its files as they were, and no recovery stash).
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "tavcli/tests/TavcliTestSupport.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using tavcli_testing::ReadWhole;
using tavcli_testing::RunResult;
using tavcli_testing::RunTavcli;
using tavcli_testing::TempFolder;
using tavcli_testing::ValueAfter;
using tavcli_testing::WriteBytes;

class TavcliUndoRevision : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hosted_.account.Ready()) << hosted_.account.Failure();
    const RunResult made = hosted_.account.CreateWorkspace(hosted_.Data(), "undo-ws", root());
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }

  fs::path root() const { return hosted_.Root("ws"); }
  std::string path(const std::string& name) const { return (root() / name).string(); }

  std::string Ok(const std::vector<std::string>& args) {
    std::vector<std::string> full = args;
    full.insert(full.begin() + 1, kWs);
    const RunResult run = RunTavcli(hosted_.Data(), full);
    EXPECT_EQ(run.exitCode, 0) << args.front() << ": " << run.out << run.err;
    return run.out;
  }
  RunResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> full = args;
    full.insert(full.begin() + 1, kWs);
    return RunTavcli(hosted_.Data(), full);
  }

  // Submits the default change list; the id of the change list that last touched the file.
  std::string Submit(const std::string& description, const std::string& file) {
    Ok({"submit-changelist", "--clid:0", "--description:" + description});
    return LastChangeList(file);
  }
  std::string LastChangeList(const std::string& file) {
    const std::string line = Ok({"history", "--file:" + path(file), "--count:1"});
    return line.substr(0, line.find(' '));
  }
  // A file the workspace keeps read-only until it is opened, changed behind its back.
  void Scribble(const std::string& file, const std::string& content) {
    fs::permissions(root() / file, fs::perms::owner_write, fs::perm_options::add);
    WriteBytes(root() / file, content);
  }
  std::string Read(const std::string& file) const { return ReadWhole(root() / file); }
  std::string ChangeLists() { return Ok({"list-workspace-cls"}); }

  static constexpr const char* kWs = "--workspace:undo-ws";
  tavcli_testing::HostedFolders hosted_;
};

TEST(TavcliUndoRevisionUsage, BadOptionsAreRefusedBeforeAnyWorkspaceIsTouched) {
  TempFolder appData;
  const std::string invalidClid = "Invalid value for: clid (expected an integer > 0)\n";
  const std::string invalidTarget = "Invalid value for: target-clid (expected an integer >= 0)\n";
  tavcli_testing::RunSteps(appData.str(),
                           {
                               {{"undo-revision"}, 2, "", "Missing required option: clid\n"},
                               {{"undo-revision", "--clid: "}, 2, "", "Missing required option: clid\n"},
                               {{"undo-revision", "--clid:0"}, 2, "", invalidClid},
                               {{"undo-revision", "--clid:-3"}, 2, "", invalidClid},
                               {{"undo-revision", "--clid:CL-4"}, 2, "", invalidClid},
                               {{"undo-revision", "--clid:4", "--target-clid:"}, 2, "", invalidTarget},
                               {{"undo-revision", "--clid:4", "--target-clid:-1"}, 2, "", invalidTarget},
                               {{"undo-revision", "--clid:4", "--target-clid:new"}, 2, "", invalidTarget},
                           });
}

TEST_F(TavcliUndoRevision, EditAddDeleteAndMoveAreUndoneAtHead) {
  WriteBytes(root() / "edit.txt", "edit v1\n");
  WriteBytes(root() / "gone.txt", "gone v1\n");
  WriteBytes(root() / "moved.txt", "moved v1\n");
  Ok({"add", "--directory:" + root().string()});
  Submit("base", "edit.txt");
  Ok({"edit", "--file:" + path("edit.txt")});
  WriteBytes(root() / "edit.txt", "edit v2\n");
  const std::string editCL = Submit("edited", "edit.txt");
  WriteBytes(root() / "new.txt", "new v1\n");
  Ok({"add", "--file:" + path("new.txt")});
  const std::string addCL = Submit("added", "new.txt");
  Ok({"delete", "--file:" + path("gone.txt")});
  const std::string deleteCL = Submit("deleted", "gone.txt");
  Ok({"move", "--file:" + path("moved.txt"), "--destination:" + path("sub/moved.txt")});
  const std::string moveCL = Submit("moved", "sub/moved.txt");
  ASSERT_FALSE(fs::exists(root() / "gone.txt"));
  ASSERT_FALSE(fs::exists(root() / "moved.txt"));

  // Each undo goes to a new change list described "Undo revision #<id>"; no skipped entries.
  std::map<std::string, std::string> targets;
  for (const std::string& id : {editCL, addCL, deleteCL, moveCL}) {
    const std::string out = Ok({"undo-revision", "--clid:" + id});
    const std::string target = ValueAfter(out, "Target Workspace CL: ");
    ASSERT_EQ(target.rfind("CL-", 0), 0u) << out;
    EXPECT_EQ(out,
              "Undo Revision:\n"
              "  Source CLID        : " +
                  id +
                  "\n"
                  "  Target Workspace CL: " +
                  target +
                  "\n"
                  "  Applied            : 1\n"
                  "  Skipped            : 0\n"
                  "  Merge session items: 0\n");
    targets[id] = target;
    EXPECT_NE(ChangeLists().find("Undo revision #" + id), std::string::npos);
  }
  EXPECT_EQ(Read("edit.txt"), "edit v1\n");
  EXPECT_FALSE(fs::exists(root() / "new.txt"));
  EXPECT_EQ(Read("gone.txt"), "gone v1\n");
  EXPECT_EQ(Read("moved.txt"), "moved v1\n");
  EXPECT_FALSE(fs::exists(root() / "sub" / "moved.txt"));
  // The revisions were fetched into private folders below the workspace's metadata, all removed.
  const fs::path undoFolder = fs::path(hosted_.Data()) / "workspaces" / "undo-ws" / "undo";
  EXPECT_EQ(fs::status(undoFolder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(undoFolder));
  const std::string ops = Ok({"list-ops"});
  for (const char* expected :
       {"edit  /edit.txt", "delete  /new.txt", "add  /gone.txt", "add  /moved.txt", "delete  /sub/moved.txt"})
    EXPECT_NE(ops.find(expected), std::string::npos) << expected << "\n" << ops;

  // The reversal is submitted like any other change list: the edit's content is the head again.
  Ok({"submit-changelist", "--clid:" + targets[editCL].substr(3), "--description:undo the edit"});
  EXPECT_NE(Ok({"history", "--file:" + path("edit.txt"), "--count:1"}).find("edit  r3  undo the edit"),
            std::string::npos);
  EXPECT_EQ(Read("edit.txt"), "edit v1\n");
}

// Reverting an undone delete brings the workspace back to the head: the file the undo restored is
// deleted again, not left behind as a modified extra file; one the user changed since stays.
TEST_F(TavcliUndoRevision, RevertingAnUndoneDeleteRemovesTheFileItRestored) {
  WriteBytes(root() / "gone.txt", "gone v1\n");
  WriteBytes(root() / "kept.txt", "kept v1\n");
  Ok({"add", "--directory:" + root().string()});
  Submit("base", "gone.txt");
  Ok({"delete", "--file:" + path("gone.txt")});
  Ok({"delete", "--file:" + path("kept.txt")});
  const std::string deleteCL = Submit("deleted", "gone.txt");
  Ok({"undo-revision", "--clid:" + deleteCL});
  ASSERT_EQ(Read("gone.txt"), "gone v1\n");
  ASSERT_EQ(Read("kept.txt"), "kept v1\n");
  Scribble("kept.txt", "my own words\n");

  Ok({"revert", "--file:" + path("gone.txt")});
  Ok({"revert", "--file:" + path("kept.txt")});
  EXPECT_FALSE(fs::exists(root() / "gone.txt"));
  EXPECT_EQ(Read("kept.txt"), "my own words\n");
  const std::string reconciled = Ok({"reconcile"});
  EXPECT_EQ(reconciled.find("gone.txt"), std::string::npos) << reconciled;
  EXPECT_NE(reconciled.find("kept.txt"), std::string::npos) << reconciled;
  EXPECT_EQ(Ok({"list-ops"}).find("gone.txt"), std::string::npos);
}

TEST_F(TavcliUndoRevision, AnAddWithALaterEditOpensAMergeSessionOfOneItem) {
  WriteBytes(root() / "later.txt", "later v1\n");
  Ok({"add", "--file:" + path("later.txt")});
  const std::string addCL = Submit("added", "later.txt");
  Ok({"edit", "--file:" + path("later.txt")});
  WriteBytes(root() / "later.txt", "later v2\n");
  Submit("edited later", "later.txt");

  Ok({"create-workspace-cl", "--description:holds the undo"});
  const std::string listed = ChangeLists();
  const std::string target = ValueAfter(listed.substr(listed.find("holds the undo") - 40), "CL-");
  const std::string out =
      Ok({"undo-revision", "--clid:" + addCL, "--target-clid: " + target + " ", "--description:undo with a session"});
  EXPECT_EQ(ValueAfter(out, "Target Workspace CL: "), "CL-" + target) << out;
  EXPECT_NE(out.find("  Applied            : 0\n  Skipped            : 0\n  Merge session items: 1\n"),
            std::string::npos)
      << out;
  const std::string session = ValueAfter(out, "  Merge session ID    : ");
  EXPECT_EQ(session.size(), 36u) << out;
  // The named change list took the description; the file is not touched until the session is applied.
  EXPECT_NE(ChangeLists().find("undo with a session"), std::string::npos);
  EXPECT_EQ(Read("later.txt"), "later v2\n");
  EXPECT_EQ(Ok({"list-stashes"}).find("Merge resolution recovery"), std::string::npos);

  // The change list cannot be submitted while its session is open.
  const RunResult submit = Run({"submit-changelist", "--clid:" + target, "--description:x"});
  EXPECT_NE(submit.exitCode, 0);
}

TEST_F(TavcliUndoRevision, LocalWorkAndOtherRepositoriesAreRefused) {
  WriteBytes(root() / "p.txt", "p v1\n");
  WriteBytes(root() / "q.txt", "q v1\n");
  Ok({"add", "--directory:" + root().string()});
  Submit("base", "p.txt");
  Ok({"edit", "--file:" + path("p.txt")});
  Ok({"edit", "--file:" + path("q.txt")});
  WriteBytes(root() / "p.txt", "p v2\n");
  WriteBytes(root() / "q.txt", "q v2\n");
  const std::string both = Submit("both", "p.txt");

  // One file opened again, the other changed without being opened: both are named, nothing changes.
  Ok({"edit", "--file:" + path("p.txt")});
  Scribble("q.txt", "q local\n");
  const std::string before = ChangeLists();
  const RunResult refused = Run({"undo-revision", "--clid:" + both});
  EXPECT_EQ(refused.exitCode, 1) << refused.err;
  EXPECT_EQ(refused.out, "");
  const std::string expected = "Cannot undo revision #" + both +
                               " because it conflicts with local workspace changes:\r\n"
                               "/p.txt: pending local file operation.\r\n"
                               "/q.txt: local file content is modified.\n";
  ASSERT_GE(refused.err.size(), expected.size()) << refused.err;
  EXPECT_EQ(refused.err.substr(refused.err.size() - expected.size()), expected);
  EXPECT_EQ(ChangeLists(), before);
  EXPECT_EQ(Read("q.txt"), "q local\n");

  // A change list of another repository: the workspace does not hold it.
  const std::string data = hosted_.Data();
  ASSERT_EQ(RunTavcli(data, {"create-repo", "--repository:Other"}).exitCode, 0);
  const fs::path other = hosted_.Root("other");
  fs::create_directories(other);
  ASSERT_EQ(RunTavcli(data, {"create-workspace", "--name:other-ws", "--path:" + other.string(), "--repomap:Other-main",
                             "--secondaryfsname:NONE", hosted_.account.PrimaryFileServerOption()})
                .exitCode,
            0);
  WriteBytes(other / "o.txt", "other\n");
  ASSERT_EQ(RunTavcli(data, {"add", "--workspace:other-ws", "--file:" + (other / "o.txt").string()}).exitCode, 0);
  ASSERT_EQ(RunTavcli(data, {"submit-changelist", "--workspace:other-ws", "--clid:0", "--description:o"}).exitCode, 0);
  const std::string otherLine =
      RunTavcli(data, {"history", "--workspace:other-ws", "--file:" + (other / "o.txt").string()}).out;
  const std::string otherCL = otherLine.substr(0, otherLine.find(' '));
  const RunResult unlinked = Run({"undo-revision", "--clid:" + otherCL});
  EXPECT_EQ(unlinked.exitCode, 2) << unlinked.err;
  EXPECT_NE(unlinked.err.find("Unknown changelist: " + otherCL + "\n"), std::string::npos) << unlinked.err;
  EXPECT_EQ(ChangeLists(), before);
}

// The workspace's stored history names a repository that none of its links names (here written
// so on disk): the change list is known, the repository is not linked, and nothing changes.
TEST_F(TavcliUndoRevision, AChangeListOfARepositoryThatNoLinkNamesIsRefused) {
  WriteBytes(root() / "u.txt", "u v1\n");
  Ok({"add", "--file:" + path("u.txt")});
  const std::string added = Submit("added", "u.txt");
  const std::string before = ChangeLists();

  const std::regex repository(R"re("R"\s*:\s*"[^"]*")re");
  int rewritten = 0;
  const fs::path metadata = fs::path(hosted_.Data()) / "workspaces" / "undo-ws";
  for (const auto& entry : fs::recursive_directory_iterator(metadata)) {
    const std::string name = entry.path().string();
    if (name.find("changelists") == std::string::npos) continue;
    if (entry.path().filename() == "digest.bin") {
      fs::remove(entry.path());
    } else if (entry.path().extension() == ".json") {
      const std::string text = ReadWhole(entry.path());
      const std::string changed = std::regex_replace(text, repository, R"("R":"Elsewhere")");
      if (changed != text) ++rewritten;
      WriteBytes(entry.path(), changed);
    }
  }
  ASSERT_GT(rewritten, 0);

  const RunResult refused = Run({"undo-revision", "--clid:" + added});
  EXPECT_EQ(refused.exitCode, 2) << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("Workspace does not reference the repository associated with this changelist.\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(ChangeLists(), before);
  EXPECT_EQ(Read("u.txt"), "u v1\n");
}

TEST_F(TavcliUndoRevision, AStepThatFailsLeavesTheWorkspaceAsItWas) {
  WriteBytes(root() / "a.txt", "a v1\n");
  WriteBytes(root() / "sub" / "x.txt", "x v1\n");
  WriteBytes(root() / "kept.txt", "kept v1\n");
  Ok({"add", "--directory:" + root().string()});
  Submit("base", "a.txt");
  // One change list: an edit of a.txt, then the deletion of sub/x.txt.
  Ok({"edit", "--file:" + path("a.txt")});
  WriteBytes(root() / "a.txt", "a v2\n");
  Ok({"delete", "--file:" + path("sub/x.txt")});
  const std::string mixed = Submit("edit and delete", "a.txt");
  // A file now stands where the restored sub/x.txt needs its folder.
  fs::remove_all(root() / "sub");
  WriteBytes(root() / "sub", "in the way\n");

  // A new change list: it goes again, and a.txt, already reversed, is as it was.
  const std::string before = ChangeLists();
  const RunResult failed = Run({"undo-revision", "--clid:" + mixed});
  EXPECT_EQ(failed.exitCode, 1) << failed.err;
  EXPECT_NE(failed.err.find("Failed to restore workspace file: "), std::string::npos) << failed.err;
  EXPECT_EQ(ChangeLists(), before);
  EXPECT_EQ(Read("a.txt"), "a v2\n");
  EXPECT_EQ(Read("sub"), "in the way\n");
  EXPECT_EQ(Ok({"list-ops"}).find("/a.txt"), std::string::npos);

  // A named change list with work of its own: the work and its file stay, the reversals go, and
  // the recovery stash is deleted.
  Ok({"create-workspace-cl", "--description:my work"});
  const std::string listed = ChangeLists();
  const std::string target = ValueAfter(listed.substr(listed.find("my work") - 40), "CL-");
  Ok({"edit", "--clid:" + target, "--file:" + path("kept.txt")});
  WriteBytes(root() / "kept.txt", "kept, my work\n");
  const std::string withWork = ChangeLists();
  const RunResult again = Run({"undo-revision", "--clid:" + mixed, "--target-clid:" + target, "--description:renamed"});
  EXPECT_EQ(again.exitCode, 1) << again.err;
  EXPECT_NE(again.err.find("Failed to restore workspace file: "), std::string::npos) << again.err;
  EXPECT_EQ(ChangeLists(), withWork);
  EXPECT_EQ(Read("kept.txt"), "kept, my work\n");
  EXPECT_EQ(Read("a.txt"), "a v2\n");
  const std::string ops = Ok({"list-ops"});
  EXPECT_NE(ops.find("/kept.txt"), std::string::npos) << ops;
  EXPECT_EQ(ops.find("/a.txt"), std::string::npos) << ops;
  EXPECT_EQ(Ok({"list-stashes"}).find("Merge resolution recovery"), std::string::npos);
}

}  // namespace
}  // namespace tavrin
