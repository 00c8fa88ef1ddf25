// The attachment commands of tavcli run as separate processes against a server that
// `tavcli host-server` hosts: files attached to a submitted change list, to a workspace change list,
// to a local stash and to a server stash are listed, downloaded (into a folder, to a path ending in
// "/", onto a name that differs only in letter case from an existing file) and deleted; the option
// checks come in each target's order with their exact texts and exit codes; an upload whose push
// fails leaves no record.
#include <gtest/gtest.h>

#include "tavcli/tests/TavcliTestSupport.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using tavcli_testing::HostedAccount;
using tavcli_testing::MaskTimes;
using tavcli_testing::ReadWhole;
using tavcli_testing::RunResult;
using tavcli_testing::RunSteps;
using tavcli_testing::RunTavcli;
using tavcli_testing::Step;
using tavcli_testing::TempFolder;
using tavcli_testing::ValueAfter;
using tavcli_testing::WriteBytes;

// The application data folder holds no workspace and no server is started, so a check that ran
// after the workspace lookup would fail with a different text than the one expected here.
TEST(TavcliAttachmentUsage, ChecksComeInEachTargetsOrderBeforeAnyWorkspaceIsTouched) {
  TempFolder appData;
  const fs::path file = appData.path() / "Report Notes.TXT";
  WriteBytes(file, "notes\n");
  // This file has to exist: the check for a missing file comes before the check of the name, so
  // without it the steps below would report "File not found." instead of the bad key.
  WriteBytes(appData.path() / "bad:name.txt", "x\n");
  const std::string f = "--file:" + file.string();
  const std::string badName = "--file:" + (appData.path() / "bad:name.txt").string();
  // This one is never written, so it stands for a path that fails the existence check.
  const std::string missing = "--file:" + (appData.path() / "missing.txt").string();
  const std::string badClid = "Invalid value for: clid (expected a positive integer)\n";
  const std::string badKey =
      "Invalid value for: key (path separators, control characters, and platform-reserved characters are not "
      "allowed)\n";
  const std::string badFileKey =
      "Invalid file name for an attachment key (path separators, control characters, and platform-reserved "
      "characters are not allowed)\n";
  // An attachment takes its key from the file name, so giving the option at all is refused on
  // upload, even with an empty value.
  const std::string keyRefused = "Unsupported option: key (attachment key is always the filename)\n";
  // Each step gives the arguments, the exit code and the two output texts. Steps with two faults
  // at once pin the order of the checks: with a bad clid and a missing file, the repo target
  // complains about the clid but the workspace-cl target about the file. Likewise clid 0 with key
  // a:b gives the clid error for repo and the key error for workspace-cl. A blank --out counts as
  // missing, and "con" is refused as a reserved device name on Windows.
  RunSteps(
      appData.str(),
      {
          {{"list-attachments"}, 2, "", "Missing required option: target\n"},
          {{"list-attachments", "--target:branch"},
           2,
           "",
           "Invalid value for: target (expected: repo|workspace-cl|stash)\n"},
          {{"list-attachments", "--target:REPO"}, 2, "", "Missing required option: clid\n"},
          {{"list-attachments", "--target:repo", "--clid:0"}, 2, "", badClid},
          {{"list-attachments", "--target:workspace-cl", "--clid:default"}, 2, "", badClid},
          // upload: repo C1 C2 F1 F2 F3 F4 F5; workspace-cl C1 F1..F5 C2; stash F1..F5.
          {{"upload-attachment", "--target:repo", f}, 2, "", "Missing required option: clid\n"},
          {{"upload-attachment", "--target:repo", "--clid:x", missing}, 2, "", badClid},
          {{"upload-attachment", "--target:repo", "--clid:5"}, 2, "", "Missing required option: file\n"},
          {{"upload-attachment", "--target:repo", "--clid:5", missing}, 2, "", "File not found.\n"},
          {{"upload-attachment", "--target:repo", "--clid:5", f, "--key:"}, 2, "", keyRefused},
          {{"upload-attachment", "--target:repo", "--clid:5", badName}, 2, "", badFileKey},
          {{"upload-attachment", "--target:workspace-cl", f}, 2, "", "Missing required option: clid\n"},
          {{"upload-attachment", "--target:workspace-cl", "--clid:x", missing}, 2, "", "File not found.\n"},
          {{"upload-attachment", "--target:workspace-cl", "--clid:x", f, "--key:a"}, 2, "", keyRefused},
          {{"upload-attachment", "--target:workspace-cl", "--clid:0", f}, 2, "", badClid},
          {{"upload-attachment", "--target:stash", missing}, 2, "", "File not found.\n"},
          {{"upload-attachment", "--target:stash", badName}, 2, "", badFileKey},
          // download: repo C1 C2 K1 K2 O1; workspace-cl C1 K1 K2 O1 C2; stash K1 K2 O1.
          {{"download-attachment", "--target:repo", "--clid:0", "--key:a:b"}, 2, "", badClid},
          {{"download-attachment", "--target:repo", "--clid:5", "--out:x"}, 2, "", "Missing required option: key\n"},
          {{"download-attachment", "--target:repo", "--clid:5", "--key:a/b"}, 2, "", badKey},
          {{"download-attachment", "--target:repo", "--clid:5", "--key:a.txt", "--out: "},
           2,
           "",
           "Missing required option: out\n"},
          {{"download-attachment", "--target:workspace-cl", "--clid:0", "--key:a:b"}, 2, "", badKey},
          {{"download-attachment", "--target:workspace-cl", "--clid:0", "--key:a.txt"},
           2,
           "",
           "Missing required option: out\n"},
          {{"download-attachment", "--target:workspace-cl", "--clid:0", "--key:a.txt", "--output:x"}, 2, "", badClid},
          {{"download-attachment", "--target:stash", "--key:con"}, 2, "", badKey},
          // delete: repo C1 C2 K1 K2; workspace-cl C1 K1 K2 C2; stash K1 K2.
          {{"delete-attachment", "--target:repo", "--key:a.txt"}, 2, "", "Missing required option: clid\n"},
          {{"delete-attachment", "--target:workspace-cl", "--clid:-1"}, 2, "", "Missing required option: key\n"},
          {{"delete-attachment", "--target:workspace-cl", "--clid:-1", "--key:a.txt"}, 2, "", badClid},
          {{"delete-attachment", "--target:stash", "--key:a?.txt"}, 2, "", badKey},
      });
  // Help is asked for without the required target, so it must be answered before the options are
  // checked.
  const RunResult help = RunTavcli(appData.str(), {"download-attachment", "--help"});
  // The whole text is compared, so a change to a column width or a note of the help has to be made
  // here too.
  EXPECT_EQ(
      help.out,
      "Usage:\n  TAVCLI download-attachment --target:repo|workspace-cl|stash --key:<key> --out:<path> [options]\n\n"
      "Required options:\n  --target:repo|workspace-cl|stash  Attachment target\n"
      "  --key:<key>                              Attachment key\n"
      "  --out:<path>                             Output file or directory\n"
      "  --clid:<id>                              Changelist id (repo/workspace-cl scopes)\n"
      "  --id:<number>                              Numeric stash ID (stash scope)\n\nOptions:\n"
      "  --workspace:<name>                       Workspace name (optional if inferred)\n"
      "  --stash-scope:all|local|remote           Restrict stash search to a scope (default: all)\n"
      "  --revision:<n>                           Select a stash revision (0 = latest, otherwise 1..N)\n\n"
      "Notes:\n  - If --out is a directory (or ends with a slash), the attachment is saved as <key> inside it.\n"
      "  - Workspace changelist ids can be names like 'default'.\n"
      "  - Repo changelist ids must be positive integers.\n\n");
}

// Gives each test its own hosted server, a logged-in account and a workspace with one submitted
// change list, so the tests share no state and can run in any order.
class TavcliAttachments : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = std::make_unique<HostedAccount>(serverData_.str(), data_.str());
    // A fatal failure in SetUp keeps the test body from running, so a server that did not start is
    // reported once with its reason instead of as a row of failed commands.
    ASSERT_TRUE(account_->Ready()) << account_->Failure();
    fs::create_directories(root());
    Ok({"create-workspace", "--name:ws-a", "--path:" + root().string(), "--repomap:Game-main", "--secondaryfsname:NONE",
        account_->PrimaryFileServerOption()});
    // Submitting one file puts a change list into the history, which the repo target needs as
    // something to attach to.
    WriteBytes(root() / "base.txt", "base\n");
    Ok({"add", kWs, "--file:" + (root() / "base.txt").string()});
    Ok({"submit-changelist", kWs, "--clid:0", "--description:base"});
    // The content is 11 bytes with its line break, which is the "11.000 B" the listings show. The
    // mixed-case name lets the tests tell the displayed name from the stored key.
    WriteBytes(files() / "Report.TXT", "the report\n");
  }

  fs::path root() const { return roots_.path() / "a"; }
  // A sibling of the workspace root, so the files to attach are not themselves workspace content.
  fs::path files() const { return roots_.path() / "files"; }
  std::string Report() const { return "--file:" + (files() / "Report.TXT").string(); }
  // The workspace line that opens the list-attachments output. The tests put it in front of the
  // expected text and also use its length as an offset.
  std::string Header() const { return "Workspace: ws-a  (" + root().string() + ")\n"; }

  // Runs a command that has to succeed and returns its standard output. A failure is recorded but
  // does not end the test, so callers that parse the output check the parsed value themselves
  // where the next steps depend on it.
  std::string Ok(const std::vector<std::string>& args) {
    const RunResult run = RunTavcli(data_.str(), args);
    EXPECT_EQ(run.exitCode, 0) << args.front() << ": " << run.out << run.err;
    return run.out;
  }

  static constexpr const char* kWs = "--workspace:ws-a";
  // Members are destroyed in reverse order, so the account declared after these folders goes
  // first, while the folders it was given still exist.
  TempFolder serverData_, data_, roots_;
  std::unique_ptr<HostedAccount> account_;
};

TEST_F(TavcliAttachments, SubmittedAndWorkspaceChangeListsCarryFilesThatAreListedDownloadedAndDeleted) {
  // A submitted change list: its number is the first word of the history line.
  const std::string history = Ok({"history", kWs});
  // If there is no space, find gives npos and the whole text is taken, so an empty clid means that
  // the history printed nothing.
  const std::string clid = history.substr(0, history.find(' '));
  ASSERT_FALSE(clid.empty()) << history;
  Ok({"upload-attachment", kWs, "--target:repo", "--clid:" + clid, Report()});
  // The upload time differs on each run and is masked, which allows the exact comparison that
  // follows.
  const std::string listed = MaskTimes(Ok({"list-attachments", kWs, "--target:repo", "--clid:" + clid}));
  // The expected hash is read back from the same output, so this comparison fixes its place in the
  // line but not its value. The check after it makes sure that it is not empty.
  EXPECT_EQ(listed,
            Header() + "Changelist: " + clid +
                "\nAttachments:\n  Report.TXT  11.000 B  user:alice  <time>  md5:" + ValueAfter(listed, "md5:") + "\n");
  EXPECT_FALSE(ValueAfter(listed, "md5:").empty());
  // Into an existing folder, and to a folder named with a trailing "/" that does not exist yet.
  const fs::path out = roots_.path() / "out";
  fs::create_directories(out);
  Ok({"download-attachment", kWs, "--target:repo", "--clid:" + clid, "--key:Report.TXT", "--out:" + out.string()});
  // The listing keeps the name as Report.TXT, but the download is saved under the lower-case key,
  // report.txt.
  EXPECT_EQ(ReadWhole(out / "report.txt"), "the report\n");
  // The same download with the other accepted spellings: the target in mixed case, the key in
  // lower case and --output in place of --out. The trailing slash is what marks the path as a
  // folder, since nothing exists there yet.
  Ok({"download-attachment", kWs, "--target:Repo", "--clid:" + clid, "--key:report.txt",
      "--output:" + (out / "new/").string()});
  EXPECT_EQ(ReadWhole(out / "new" / "report.txt"), "the report\n");
  // The steps depend on their order: the last listing is empty because the delete just before it
  // worked. An unknown key gives exit code 2, an unknown change list gives 1.
  RunSteps(
      data_.str(),
      {
          {{"download-attachment", kWs, "--target:repo", "--clid:" + clid, "--key:other.txt", "--out:" + out.string()},
           2,
           "",
           "*"},
          // A change list the workspace does not know is refused with a plain result.
          {{"list-attachments", kWs, "--target:repo", "--clid:99999999"}, 1, "", "*"},
          {{"delete-attachment", kWs, "--target:repo", "--clid:" + clid, "--key:report.txt"}, 0, "", "*"},
          {{"list-attachments", kWs, "--target:repo", "--clid:" + clid},
           0,
           Header() + "Changelist: " + clid + "\nNo attachments found.\n",
           "*"},
      });

  // A workspace change list keeps its files on this machine.
  Ok({"create-workspace-cl", kWs, "--description:with files"});
  const std::string lists = Ok({"list-workspace-cls", kWs});
  // The default list is printed as "* default", so the first "  CL-" belongs to the list just
  // created. Its number follows the prefix.
  const std::string id = ValueAfter(lists.substr(lists.find("  CL-")), "CL-");
  Ok({"upload-attachment", kWs, "--target:workspace-cl", "--clid:" + id, Report()});
  const std::string local = MaskTimes(Ok({"list-attachments", kWs, "--target:workspace-cl", "--clid:" + id}));
  // This heading differs from that of a submitted change list: the id appears twice, once with the
  // CL- prefix and once as the bare number that --clid takes.
  EXPECT_EQ(local, Header() + "Workspace changelist: CL-" + id + "\nCLID: " + id +
                       "\nAttachments:\n  Report.TXT  11.000 B  user:alice  <time>  md5:" + ValueAfter(local, "md5:") +
                       "\n");
  // The same unknown id gives exit code 2 on upload but 1 on listing.
  RunSteps(data_.str(),
           {
               {{"upload-attachment", kWs, "--target:workspace-cl", "--clid:999999999", Report()}, 2, "", "*"},
               {{"list-attachments", kWs, "--target:workspace-cl", "--clid:999999999"}, 1, "", "*"},
           });
  // Onto its own file, the copy is skipped; onto a name that differs only in letter case, it is a
  // second file and both stay.
  const fs::path own =
      data_.path() / "workspaces" / "ws-a" / "metadata" / "workspacecl-attachments" / id / "report.txt";
  // The stored copy lies in a folder named after the change list id, under the lower-case key.
  // This must hold before going on, because the next step uses that path as its own target.
  ASSERT_EQ(ReadWhole(own), "the report\n");
  // Source and target are the same file here. A copy that first emptied its target would destroy
  // the attachment, so the content is read again afterwards.
  Ok({"download-attachment", kWs, "--target:workspace-cl", "--clid:" + id, "--key:report.txt",
      "--out:" + own.string()});
  EXPECT_EQ(ReadWhole(own), "the report\n");
  // The folder already holds report.txt from the first download. Both spellings can exist next to
  // each other only where the file system tells letter case apart, which this part of the test
  // relies on.
  WriteBytes(out / "REPORT.TXT", "an older report\n");
  Ok({"download-attachment", kWs, "--target:workspace-cl", "--clid:" + id, "--key:Report.txt",
      "--out:" + (out / "Report.txt").string()});
  EXPECT_EQ(ReadWhole(out / "REPORT.TXT"), "an older report\n");
  EXPECT_EQ(ReadWhole(out / "Report.txt"), "the report\n");
  // The key matches ignoring case, and the delete takes away the stored file as well as the
  // record.
  Ok({"delete-attachment", kWs, "--target:workspace-cl", "--clid:" + id, "--key:REPORT.txt"});
  EXPECT_FALSE(fs::exists(own));
  // Deleting again finds no such key and is reported as invalid parameters with exit code 2, not
  // as a silent success.
  const RunResult again =
      RunTavcli(data_.str(), {"delete-attachment", kWs, "--target:workspace-cl", "--clid:" + id, "--key:report.txt"});
  EXPECT_EQ(again.exitCode, 2);
  EXPECT_NE(again.err.find("Result: InvalidParameters"), std::string::npos) << again.err;
}

// Runs the same steps on a local and a server stash made from one change list, then breaks the
// file server address to see that a failed upload leaves nothing behind.
TEST_F(TavcliAttachments, StashesCarryFilesAndAFailedPushLeavesNoRecord) {
  Ok({"create-workspace-cl", kWs, "--description:work"});
  const std::string lists = Ok({"list-workspace-cls", kWs});
  const std::string id = ValueAfter(lists.substr(lists.find("  CL-")), "CL-");
  WriteBytes(root() / "work.txt", "work\n");
  Ok({"add", kWs, "--clid:" + id, "--file:" + (root() / "work.txt").string()});
  // No scope is given, and the listing below expects this stash to be local. The change list is
  // still there afterwards, since the next command stashes it a second time.
  const std::string local = ValueAfter(Ok({"stash-changelist", kWs, "--clid:" + id, "--description:local"}), "id:ST-");
  const std::string remote =
      ValueAfter(Ok({"stash-changelist", kWs, "--clid:" + id, "--description:remote", "--scope:remote"}), "id:ST-");
  ASSERT_FALSE(local.empty());
  ASSERT_FALSE(remote.empty());

  // Both stashes go through the same commands by number alone. No scope option is passed, so the
  // search has to find either kind.
  for (const std::string& stash : {local, remote}) {
    SCOPED_TRACE(stash);
    Ok({"upload-attachment", kWs, "--target:stash", "--id:" + stash, Report()});
    const std::string listed = MaskTimes(Ok({"list-attachments", kWs, "--target:stash", "--id:" + stash}));
    EXPECT_NE(listed.find("\nAttachments:\n  Report.TXT  11.000 B  user:alice  <time>  md5:"), std::string::npos)
        << listed;
    // Comparing the position with the header's length proves that the stash line follows directly
    // after the workspace line, without pinning the guid, which changes from run to run.
    EXPECT_EQ(listed.find("Stash: ST-" + stash + "  scope:" + (stash == local ? "local" : "remote") + "  guid:"),
              Header().size())
        << listed;
    // Joining an empty part adds a trailing separator, which makes the download treat this path,
    // not yet created, as a folder.
    const fs::path out = roots_.path() / ("from-" + stash) / "";
    Ok({"download-attachment", kWs, "--target:stash", "--id:" + stash, "--key:report.txt", "--out:" + out.string()});
    EXPECT_EQ(ReadWhole(out / "report.txt"), "the report\n");
    // Besides testing the delete, this leaves the remote stash without attachments, so the empty
    // list after the failed push means something.
    Ok({"delete-attachment", kWs, "--target:stash", "--id:" + stash, "--key:report.txt"});
    EXPECT_NE(Ok({"list-attachments", kWs, "--target:stash", "--id:" + stash}).find("No attachments found.\n"),
              std::string::npos);
  }

  // With the file server out of reach, the push fails and nothing is recorded, here or there.
  const int deadPort = tavcli_testing::FreeLoopbackPort();
  // Only the workspace's file server address is changed, to a free port; the main server stays
  // reachable, so the upload can fail at the push itself.
  Ok({"edit-workspace-settings", kWs, "--primaryfsendpoint:127.0.0.1:" + std::to_string(deadPort)});
  const RunResult failed =
      RunTavcli(data_.str(), {"upload-attachment", kWs, "--target:stash", "--id:" + remote, Report()});
  // Exit code 1 marks a request that failed, as opposed to 2 for the wrong arguments seen
  // elsewhere in these tests.
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_NE(failed.err.find("Result: "), std::string::npos) << failed.err;
  // The working address is put back first, so the following listing runs under normal conditions.
  Ok({"edit-workspace-settings", kWs, account_->PrimaryFileServerOption()});
  EXPECT_NE(Ok({"list-attachments", kWs, "--target:stash", "--id:" + remote}).find("No attachments found.\n"),
            std::string::npos);
  // The staging copy is gone as well.
  const fs::path staging = data_.path() / "workspaces" / "ws-a" / "StashMetaUploads";
  // Whether the upload removes the staging folder or just empties it is left open; a file
  // remaining in it is the failure.
  EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
}

}  // namespace
}  // namespace tavrin
