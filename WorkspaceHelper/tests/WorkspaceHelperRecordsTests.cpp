// The JSON form of the workspace-host records: each case is written, compared with its golden
// text byte for byte, read back and written again to the same text.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "Common/Json/JsonUtils.h"
#include "Workspace/merge/MergeSessionPlanners.h"
#include "WorkspaceHelper/WorkspaceHelper.h"

namespace tavrin {
namespace {

using WH = WorkspaceHelper;
// The largest 64-bit id, 18446744073709551615. It lies far above 2^53, so a number that passed
// through a double on its way in or out would come back with other digits, and the byte comparison
// would fail.
constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();

// Reads the text into a T and writes that record again, so a member lost or changed on reading
// shows up as a difference in the text. T cannot be deduced from the argument and has to be named
// by the caller.
template <class T>
std::string RoundTrip(const std::string& text) {
  auto read = Utils::DeserializeFromJsonString<T>(text);
  // A failed read gives a null result, which must not be dereferenced. The marker equals none of
  // the golden texts, so the failure is reported as an ordinary mismatch and the remaining cases
  // still run.
  if (!read) return "<unreadable>";
  return Utils::SerializeObjectToJsonString(*read);
}

// One row of a golden table. The record type is hidden behind the two functions, so that rows for
// different records can stand in one array and be checked by one loop.
struct GoldenCase {
  const char* Name;
  std::function<std::string()> Write;                        // the record as this program writes it
  std::function<std::string(const std::string&)> ReadWrite;  // read back and written again
  // Serves twice: as the text that Write must produce and as the input of ReadWrite. The pointer
  // is kept as it is, so it must point to text that outlives the case, such as a string literal.
  const char* Golden;
};

// Builds a row for the record type T. T is named at each call because it cannot be deduced from a
// lambda; once it is fixed, the callers' generic lambdas taking auto& are instantiated with T&.
template <class T>
GoldenCase Case(const char* name, std::function<void(T&)> fill, const char* golden) {
  return GoldenCase{name,
                    [fill] {
                      // A new record for each call of Write. What fill leaves alone keeps its
                      // constructor value, so the golden text also pins the defaults: an empty
                      // fill for WH::Parameters still gives "BindingExpiration":12.
                      T record;
                      fill(record);
                      return Utils::SerializeObjectToJsonString(record);
                    },
                    &RoundTrip<T>, golden};
}

// Fills the plain FileOperation and wraps it in the host's form. The wrapped record writes SID,
// RUID and RL a second time as text, for example "SID_AsString":"7" ahead of "SID":7, although
// nothing here sets those text members.
std::shared_ptr<WH::UEFileOperation> SampleOperation() {
  FileOperation op;
  op.SID = 7;
  op.U = "alice";
  op.W = "ws1";
  op.Repo = "Game";
  op.B = "main";
  // Checks the full 64-bit range in both forms: RL is written as a bare number and RL_AsString as
  // the same twenty digits in quotes.
  op.RL = kMaxId;
  op.Op = "Edit";  // any text: a pending operation's name is not checked when read
  op.F = "/src/a.txt";
  op.RUID = 99;
  op.R = 3;
  // MS is a pointer and needs its object before the two lines below can fill it.
  op.MS = std::make_shared<ChangeList::MoveInformation>();
  op.MS->File = "/old/a.txt";
  op.MS->UID = 5;
  op.FS = 12;
  // Written in quotes here, "MD5":"123456789", unlike the ResolvedSourceMD5 of a merge session
  // item, which is a bare number.
  op.MD5 = 123456789;
  return std::make_shared<WH::UEFileOperation>(op);
}

TEST(WorkspaceHelperRecords, GoldenTexts) {
  const GoldenCase cases[] = {
      Case<WH::Parameters>(
          "fresh parameters", [](auto&) {}, R"({"CertReference":{},"BindingExpiration":12})"),
      Case<WH::Parameters>(
          "parameters with a certificate file",
          [](auto& p) {
            // Members left unset in this case, such as those missing from the golden text, are not
            // written at all. The order in the text is fixed by the record and does not follow the
            // order of these assignments.
            p.ServerAddress = "host:8666";
            p.Workspace = "ws";
            p.Username = "alice";
            p.Password = "pw";
            p.ServerMustProvideTrustedCertificate = true;
            // CertReference is already there in a fresh record, as the {} in the case above shows,
            // so it is filled without being created. The enum is written as its number, here 1.
            p.CertReference->CertificateSource = CertificateReference::Source::File;
            p.CertReference->CertificateFileLocation = "/c.pfx";
          },
          R"({"ServerAddress":"host:8666","Workspace":"ws","Username":"alice","Password":"pw",)"
          R"("ServerMustProvideTrustedCertificate":true,"CertReference":{"CertificateSource":1,)"
          R"("CertificateFileLocation":"/c.pfx"},"BindingExpiration":12})"),
      Case<WH::LoadWorkspaceRequest>(
          "load request",
          [](auto& r) {
            // An empty text is a value and is written as "ServerAddress":"". Text members that
            // were never set are left out, so a reader can tell the two apart.
            r.ServerAddress = "";
            r.Workspace = "ws";
            r.Password = "p<w>";
            r.ClientCertificatePFX = "/c.pfx";
            r.RefreshAfterLoad = true;
            r.AutoReconcile = true;
            r.InitializationProfile = "any";
          },
          R"({"ServerAddress":"","Password":"p\u003Cw\u003E","Workspace":"ws","ClientCertificatePFX":"/c.pfx",)"
          R"("RefreshAfterLoad":true,"AutoReconcile":true,"InitializationProfile":"any"})"),
      Case<WH::GetAvailableWorkspacesParams>(
          "discovery", [](auto& p) { p.ProjectPath = "/home/a/proj"; }, R"({"ProjectPath":"/home/a/proj"})"),
      Case<WH::GetAvailableWorkspacesResult>(
          "discovery reply",
          [](auto& r) {
            // The list holds shared pointers, so an entry is created on the heap and filled before
            // it is added. The list itself exists in a fresh reply, which the refused case below
            // shows by writing [].
            auto d = std::make_shared<WH::GetAvailableWorkspacesResult::WorkspaceDesc>();
            d->Name = "ws";
            d->WorkspacePath = "/w";
            d->ServerGUID = "g";
            r.WorkspaceDescriptions->push_back(d);
          },
          R"({"WorkspaceDescriptions":[{"Name":"ws","WorkspacePath":"/w","ServerGUID":"g"}]})"),
      Case<WH::GetAvailableWorkspacesResult>(
          "refused discovery", [](auto& r) { r.Code = ResultCode::InvalidParameters; },
          R"({"WorkspaceDescriptions":[],"Code":-2080374784})"),
      Case<WH::EditWorkspaceParams>(
          "edit settings",
          [](auto& p) {
            p.PrimaryFSName = "FS-DEFAULT";
            p.SecondaryFSName = "none";
          },
          R"({"PrimaryFSName":"FS-DEFAULT","SecondaryFSName":"none"})"),
      Case<WH::CleanWorkspaceParams>(
          "clean", [](auto& p) { p.CLID = " 12 "; }, R"({"CLID":" 12 "})"),
      Case<WH::RefreshWorkspaceParams>(
          "refresh", [](auto&) {}, "{}"),
      Case<WH::ReconcileStatusParams>(
          "reconcile status", [](auto&) {}, "{}"),
      Case<WH::UpdateChangelistsStatusParams>(
          "change-list status", [](auto&) {}, "{}"),
      Case<WH::MarkForAddParams>(
          "mark for add",
          [](auto& p) {
            // CLID is text in this record, so "0" is written like any other text. The rule that
            // leaves out zero numbers does not touch it.
            p.CLID = "0";
            // The three elements keep a path, a null and an empty text apart: they are written as
            // "/w/a", null and "" and must come back as the same three, with none dropped or
            // merged.
            p.Files = WH::StringList{std::string("/w/a"), std::nullopt, std::string()};
          },
          R"({"CLID":"0","Files":["/w/a",null,""]})"),
      Case<WH::MarkForEditParams>(
          "mark for edit",
          [](auto& p) {
            p.Lock = true;
            // Files is not set and does not appear in the text. An unset list differs from an
            // empty one: the delete case below sets an empty list and gets "Files":[].
            p.Directories = WH::StringList{std::string("/w")};
          },
          R"({"Lock":true,"Directories":["/w"]})"),
      Case<WH::MarkForDeleteParams>(
          "mark for delete", [](auto& p) { p.Files = WH::StringList(); }, R"({"Files":[]})"),
      Case<WH::RevertParams>(
          "revert", [](auto& p) { p.UnchangedOnly = true; }, R"({"UnchangedOnly":true})"),
      Case<WH::SaveParams>(
          "save", [](auto& p) { p.Files = WH::StringList{std::string("/w/b")}; }, R"({"Files":["/w/b"]})"),
      Case<WH::MoveParams>(
          "move",
          [](auto& p) {
            p.Files = WH::StringList{std::string("a")};
            p.Destination = "b";
          },
          R"({"Files":["a"],"Destination":"b"})"),
      Case<WH::MoveToChangelistParams>(
          "move to change list",
          [](auto& p) {
            p.CLID = "4";
            p.Description = "d";
          },
          R"({"CLID":"4","Description":"d"})"),
      Case<WH::ListOpsParams>(
          "list operations", [](auto&) {}, R"({"Refresh":true})"),
      Case<WH::ListOpsParams>(
          "list operations without a refresh",
          [](auto& p) {
            p.Users = "alice, BOB";
            // A fresh record has Refresh set to true, so false has to be written here although
            // false flags are left out elsewhere. Were it dropped, reading would bring back true
            // and the caller's choice would be lost.
            p.Refresh = false;
          },
          R"({"Users":"alice, BOB","Refresh":false})"),
      Case<WH::MarkForAddResult>(
          "mark reply",
          [](auto& r) {
            auto link = std::make_shared<WH::UERepositoryFileOperations>();
            // A link's UID is text, so the largest id is written in quotes here.
            link->UID = std::to_string(kMaxId);
            r.RepositoryFileOps->push_back(link);
            // The numeric keys become quoted member names, as JSON requires, while the values stay
            // numbers. The larger key stands first in the golden text, so entries are not put in
            // numeric order.
            r.FileStatesPerWUID = WH::DictionaryUInt64Int32{{kMaxId, 18}, {3, 17}};
          },
          R"({"RepositoryFileOps":[{"UID":"18446744073709551615","Ops":[]}],)"
          R"("FileStatesPerWUID":{"18446744073709551615":18,"3":17}})"),
      Case<WH::MarkForEditResult>(
          "mark reply for directories only", [](auto& r) { r.FileStatesPerWUID = WH::DictionaryUInt64Int32(); },
          R"({"RepositoryFileOps":[],"FileStatesPerWUID":{}})"),
      Case<WH::MarkForDeleteResult>(
          "delete reply with a message", [](auto& r) { r.Msg = "ok"; }, R"({"RepositoryFileOps":[],"Msg":"ok"})"),
      Case<WH::RervertResult>(
          "revert reply", [](auto&) {}, R"({"RepositoryFileOps":[]})"),
      Case<WH::SaveResult>(
          "save reply", [](auto& r) { r.Code = ResultCode::Failed; }, R"({"RepositoryFileOps":[],"Code":-1})"),
      Case<WH::ReconcileStatusResult>(
          "reconcile report without differences", [](auto&) {}, R"({"Files":[]})"),
      Case<WH::ReconcileStatusResult>(
          "reconcile report",
          [](auto& r) {
            r.ModifiedCount = 1;
            r.NotLatestCount = 1;
            auto f = std::make_shared<WH::ReconcileStatusResult::FileStatus>();
            f->File = "a/b.txt";
            f->Modified = true;
            f->NotLatest = true;
            // The largest unsigned 32-bit value must be written as 4294967295 and not as -1. This
            // differs from the Code member of the replies, which is written signed.
            f->CurrentRevision = 4294967295;
            f->LatestRevision = 5;
            r.Files->push_back(f);
          },
          R"({"ModifiedCount":1,"NotLatestCount":1,"Files":[{"File":"a/b.txt","Modified":true,"NotLatest":true,)"
          R"("CurrentRevision":4294967295,"LatestRevision":5}]})"),
      Case<WH::ListOpsResult>(
          "empty operation list", [](auto&) {}, R"({"Operations":[]})"),
      Case<WH::ListOpsResult>(
          "operation list",
          [](auto& r) {
            r.Operations->push_back(SampleOperation());
            // Set after the list is filled, yet written before it: member order comes from the
            // record. The count is set by hand and has to match the one operation added above.
            r.OperationCount = 1;
          },
          R"({"OperationCount":1,"Operations":[{"SID_AsString":"7","RUID_AsString":"99",)"
          R"("RL_AsString":"18446744073709551615","SID":7,"U":"alice","W":"ws1","Repo":"Game","B":"main",)"
          R"("RL":18446744073709551615,"Op":"Edit","F":"/src/a.txt","RUID":99,"R":3,)"
          R"("MS":{"File":"/old/a.txt","UID":5},"FS":12,"MD5":"123456789"}]})"),
      Case<WH::SyncToRevisionParams>(
          "sync",
          [](auto& p) {
            p.Directories = WH::StringList{std::string("/w/src")};
            p.CLID = "3";
            p.Force = true;
            p.SyncOnlyFilesFromChangeList = true;
            p.DestinationPath = "/tmp/out";
          },
          R"({"Directories":["/w/src"],"CLID":"3","Force":true,)"
          R"("SyncOnlyFilesFromChangeList":true,"DestinationPath":"/tmp/out"})"),
      Case<WH::UpdateStatusParams>(
          "status poll",
          [](auto& p) {
            // Both numbers are text in the request, so a zero is written as "0" and is not left
            // out as a numeric zero would be.
            p.FileOpTS = "0";
            p.CLID = "0";
            p.Files = WH::StringList{std::string("/w/a")};
          },
          R"({"FileOpTS":"0","CLID":"0","Files":["/w/a"]})"),
      Case<WH::UpdateStatusResult>(
          "empty status reply", [](auto&) {},
          R"({"RepositoryFileOps":[],"AvailableRevisionsPerWUID":{},)"
          R"("FilesNotAtLatestRevision":{},"FileStatesPerWUID":{}})"),
      Case<WH::UpdateStatusResult>(
          "status reply",
          [](auto& r) {
            r.LatestCLID = 12;
            // The text copy is a member of its own in this record and is set by hand next to the
            // number. That differs from the operations and change lists, whose text forms appear
            // without being set.
            r.LatestCLIDAsString = "12";
            // Larger than 2^53, so the exact digits survive only if the number is handled as a
            // 64-bit integer all the way.
            r.FileOpTimeStamp = 638000000000000000;
            r.FileOpTimeStampAsString = "638000000000000000";
            // The dictionaries exist in a fresh status reply and are written as {} when empty, so
            // entries can be added at once. In the mark replies FileStatesPerWUID is instead
            // missing until it is set.
            r.AvailableRevisionsPerWUID->InsertOrAssign("5", 2);
            r.FileStatesPerWUID->InsertOrAssign("5", 48);
          },
          R"({"LatestCLID":12,"LatestCLIDAsString":"12","FileOpTimeStamp":638000000000000000,)"
          R"("FileOpTimeStampAsString":"638000000000000000","RepositoryFileOps":[],)"
          R"("AvailableRevisionsPerWUID":{"5":2},"FilesNotAtLatestRevision":{},"FileStatesPerWUID":{"5":48}})"),
      Case<WH::UpdateChangelistsStatusResult>(
          "change-list status reply",
          [](auto& r) {
            WorkspaceCL cl;
            // Id 0 gives the name "default", and any text form still shows it as
            // "Id_AsString":"0". The numeric Id is left out of the golden text because it is zero.
            cl.Id = 0;
            // A change list read without a GUID gets a fresh one, as ReadingRules checks, so a
            // byte-for-byte comparison needs fixed values here.
            cl.GUID = "00000000-0000-0000-0000-000000000001";
            cl.StashBinding = "00000000-0000-0000-0000-000000000002";
            // The file id appears twice in the text, in quotes under FilesByWUID_AsStrings and as
            // a number under FilesByWUID. Both must carry the exact digits.
            cl.AddFile(kMaxId);
            r.ChangeLists->push_back(std::make_shared<WH::UEWorkspaceCL>(cl));
          },
          R"({"ChangeLists":[{"Id_AsString":"0","FilesByWUID_AsStrings":["18446744073709551615"],)"
          R"("Name":"default","FilesByWUID":[18446744073709551615],)"
          R"("GUID":"00000000-0000-0000-0000-000000000001","StashBinding":"00000000-0000-0000-0000-000000000002"}],)"
          R"("Stashes":[],"RepositoryFileOps":[]})"),
      Case<WH::UndoRevisionParams>(
          "undo", [](auto& p) { p.CLID = "9"; }, R"({"CLID":"9"})"),
      // Zero ids and counts, the absent session and the zero code are left out; empty lists are not.
      // ("+" is written escaped, as every text of these messages.)
      Case<WH::UndoRevisionResult>(
          "fresh undo reply", [](auto&) {}, R"({"Entries":[],"ChangeLists":[],"RepositoryFileOps":[]})"),
      Case<WH::UndoRevisionResult>(
          "undo reply",
          [](auto& r) {
            r.SourceCLID = kMaxId;
            r.TargetCLID = 1043;
            r.AppliedCount = 1;
            r.MergeSessionItemCount = 1;
            // The two entries are opposites: this one was applied, the next one needs a merge
            // session. False flags are left out, so the text of this entry has no
            // RequiresMergeSession and the text of the other has no Applied.
            UndoRevisionEntry edit;
            edit.RUID = 5;
            edit.File = "/a.txt";
            edit.Operation = "edit";
            edit.Applied = true;
            edit.Action = "edit+restore";
            UndoRevisionEntry merge;
            merge.RUID = kMaxId;
            merge.File = "/b.txt";
            merge.Operation = "add";
            merge.RequiresMergeSession = true;
            merge.Action = "reverse-cherry-pick";
            merge.Reason = "Requires a reverse Add/Edit merge session.";
            r.Entries = std::vector<UndoRevisionEntry>{edit, merge};
            // An empty message is still written, as "Msg":"". The fresh reply above has no message
            // and its text has no Msg.
            r.Msg = "";
          },
          R"({"SourceCLID":18446744073709551615,"TargetCLID":1043,"AppliedCount":1,"MergeSessionItemCount":1,)"
          R"("Entries":[{"RUID":5,"File":"/a.txt","Operation":"edit","Applied":true,"Action":"edit\u002Brestore"},)"
          R"({"RUID":18446744073709551615,"File":"/b.txt","Operation":"add","RequiresMergeSession":true,)"
          R"("Action":"reverse-cherry-pick","Reason":"Requires a reverse Add/Edit merge session."}],)"
          R"("ChangeLists":[],"RepositoryFileOps":[],"Msg":""})"),
      Case<WH::UploadChangeListAttachmentParams>(
          "change-list attachment",
          [](auto& p) {
            // The change-list number is a JSON number in the attachment records, whereas the mark,
            // move and sync parameters carry it as text. The type of CLID has to be checked record
            // by record.
            p.CLID = kMaxId;
            p.Key = "log.txt";
            p.SourcePath = "/t/log.txt";
          },
          R"({"CLID":18446744073709551615,"Key":"log.txt","SourcePath":"/t/log.txt"})"),
      Case<WH::UploadWorkspaceChangeListAttachmentParams>(
          "workspace change-list attachment", [](auto& p) { p.CLID = 2; }, R"({"CLID":2})"),
      Case<WH::UploadStashAttachmentParams>(
          "stash attachment", [](auto& p) { p.StashGUID = "x"; }, R"({"StashGUID":"x"})"),
      Case<WH::WorkspaceStatusDetails>(
          "progress",
          [](auto& d) {
            d.Status = "Syncing";
            d.AdditionalInfo = "";
            d.BytesReceived = 10;
          },
          R"({"Status":"Syncing","AdditionalInfo":"","BytesReceived":10})"),
  };
  // The second check reads the golden text and not the output of Write, so a mistake in writing
  // and a mistake in reading are reported separately.
  for (const auto& c : cases) {
    // The checks of all cases share the same two lines below, so the case name is added to the
    // failure message to tell them apart.
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Write(), c.Golden);
    EXPECT_EQ(c.ReadWrite(c.Golden), c.Golden);
  }
}

TEST(WorkspaceHelperRecords, StashGoldenTexts) {
  // Done by the test itself, before a stash record is written or read, so that the test also works
  // when it is run alone. Building the table creates no records yet; they first come to life in
  // the loop below.
  WH::RegisterStashContracts();
  const GoldenCase cases[] = {
      // Constructor values that are not zero values are written.
      Case<WH::StashChangelistParams>(
          "fresh stash parameters", [](auto&) {}, R"({"Scope":"local","Owners":[],"Viewers":[]})"),
      Case<WH::StashChangelistParams>(
          "remote stash replacing a stash",
          [](auto& p) {
            p.CLID = "1042";
            p.Description = "half done";
            // Replaces the constructor value "local". The default belongs to the record: the list
            // and retrieve parameters start with "all", the stash, edit and delete parameters with
            // "local".
            p.Scope = "remote";
            p.Id = kMaxId;
            p.ReplaceExistingStash = true;
            // Owner and viewer ids are signed, so a negative one must keep its sign. They are
            // written as bare numbers, unlike the tags, which are text.
            p.Owners = std::vector<std::int32_t>{-7, 3};
            p.Viewers = std::vector<std::int32_t>{11};
            p.UpdateCLDescription = true;
          },
          R"({"CLID":"1042","Description":"half done","Scope":"remote","Id":18446744073709551615,)"
          R"("ReplaceExistingStash":true,"Owners":[-7,3],"Viewers":[11],"UpdateCLDescription":true})"),
      Case<WH::ListStashesParams>(
          "fresh list parameters", [](auto&) {}, R"({"Scope":"all"})"),
      Case<WH::ListStashesParams>(
          "filtered list",
          [](auto& p) {
            // The scope is carried as given. Reading and writing must not change its case, nor
            // trim it, as the " Remote " of the delete case shows.
            p.Scope = "LOCAL";
            p.CreatedBy = "ann";
            p.RepoMap = "Game-main";
            // A null tag keeps its place in the list and is written as null.
            p.Tags = std::vector<std::optional<std::string>>{std::string("review"), std::nullopt};
          },
          R"({"Scope":"LOCAL","CreatedBy":"ann","RepoMap":"Game-main","Tags":["review",null]})"),
      Case<WH::ListStashesResult>(
          "empty stash list", [](auto&) {}, R"({"Stashes":[]})"),
      Case<WH::ListStashesResult>(
          "one stash, refused",
          [](auto& r) {
            // Only the id and the GUID are set. The rest of the golden text comes from the record:
            // the name "ST-7" is built from id 7, NumRevisions is 1 and the lists are empty.
            auto stash = std::make_shared<StashChangeList>();
            stash->Id = 7;
            stash->GUID = "g";
            r.Stashes->push_back(stash);
            // The code does not suppress the list: a refused reply still carries its stashes,
            // followed by Code and Msg.
            r.Code = ResultCode::InvalidParameters;
            r.Msg = "no";
          },
          R"({"Stashes":[{"NumRevisions":1,"Id":7,"Name":"ST-7","GUID":"g","StashOperations":[],"Owners":[],)"
          R"("Reviewers":[],"PreviousRevisions":[]}],"Code":-2080374784,"Msg":"no"})"),
      Case<WH::EditStashParams>(
          "fresh edit parameters", [](auto&) {}, R"({"Scope":"local"})"),
      Case<WH::EditStashParams>(
          "edit of a tag clearing the viewers",
          [](auto& p) {
            p.Id = 12;
            p.ReplaceTag = "#build";
            p.TagValue = "13";
            // An empty list is an instruction of its own and is written as []. Owners, left unset,
            // is missing from the text, so the edit can clear the one list and leave the other
            // alone.
            p.Viewers = std::vector<std::int32_t>();
          },
          R"({"Id":12,"Scope":"local","ReplaceTag":"#build","TagValue":"13","Viewers":[]})"),
      Case<WH::DeleteStashParams>(
          "fresh delete parameters", [](auto&) {}, R"({"Scope":"local"})"),
      Case<WH::DeleteStashParams>(
          "remote delete",
          [](auto& p) {
            p.Id = 5;
            p.Scope = " Remote ";
          },
          R"({"Id":5,"Scope":" Remote "})"),
      Case<WH::RetrieveStashParams>(
          "fresh retrieve parameters", [](auto&) {}, R"({"Scope":"all"})"),
      Case<WH::RetrieveStashParams>(
          "retrieve of a revision",
          [](auto& p) {
            p.Id = 9;
            p.RevisionGuid = "0a1b";
            p.BoundChangeListAction = "replace";
            p.ConflictAction = "backup";
          },
          R"({"Id":9,"Scope":"all","RevisionGuid":"0a1b","BoundChangeListAction":"replace","ConflictAction":"backup"})"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Write(), c.Golden);
    EXPECT_EQ(c.ReadWrite(c.Golden), c.Golden);
  }
  // A scope that is null is left out and read back as the record's default.
  EXPECT_EQ(Utils::DeserializeFromJsonString<WH::DeleteStashParams>("{}")->Scope, "local");
  // A null in the text is not the same as a missing member: it replaces the default "local" with
  // no value, while an empty object leaves the default standing.
  EXPECT_EQ(Utils::DeserializeFromJsonString<WH::EditStashParams>(R"({"Scope":null})")->Scope, std::nullopt);
  EXPECT_EQ(Utils::DeserializeFromJsonString<WH::RetrieveStashParams>("{}")->Scope, "all");
  // Owners absent stays absent (the stash keeps its list); an empty array is an empty list.
  EXPECT_FALSE(Utils::DeserializeFromJsonString<WH::EditStashParams>(R"({"Id":1})")->Owners);
  EXPECT_TRUE(Utils::DeserializeFromJsonString<WH::EditStashParams>(R"({"Owners":[]})")->Owners->empty());
  // The change-list number is text here.
  EXPECT_EQ(Utils::DeserializeFromJsonString<WH::StashChangelistParams>(R"({"CLID":5})"), nullptr);
}

// The merge-resolution records as the host carries them (the undo of a revision hands back a
// session): the same member tables as the sessions file, written compactly.
TEST(WorkspaceHelperRecords, MergeResolutionGoldenTexts) {
  // The parse result is dereferenced without a check, so the lambda may be given well-formed GUID
  // text only.
  const auto guid = [](const char* text) { return *Guid::Parse(text); };
  // A fixed UTC time without a fraction, so that it is written as 2024-05-06T07:08:09Z, with no
  // fractional digits and with the Z of UTC.
  const DateTime when = DateTime::FromParts(2024, 5, 6, 7, 8, 9, 0, DateTimeKind::Utc);
  MergeResolutionSession session;
  session.SessionId = guid("11111111-2222-3333-4444-555555555555");
  session.WorkspaceName = "ws";
  session.WorkspaceCLId = 42;
  session.CreatedUtc = session.UpdatedUtc = when;
  session.SourceType = MergeResolutionSessionSourceType::ReverseCherryPick;
  session.SourceRef = "WorkspaceCLId=42;SourceChangeListId=7";
  // Chosen to separate the counters. The two resolved items differ in strategy: Auto counts as
  // AutoMerged, ThreeWay as ManualMerged. The item in progress counts in Total alone, which gives
  // Total 4, Pending 1, AutoMerged 1 and ManualMerged 1.
  const std::pair<MergeResolutionItemStatus, MergeResolutionStrategy> states[] = {
      {MergeResolutionItemStatus::Pending, MergeResolutionStrategy::ManualCompare},
      {MergeResolutionItemStatus::InProgress, MergeResolutionStrategy::ManualCompare},
      {MergeResolutionItemStatus::Resolved, MergeResolutionStrategy::Auto},
      {MergeResolutionItemStatus::Resolved, MergeResolutionStrategy::ThreeWay}};
  // Runs on through both loops: the session items end in 1 to 4 and the plan items in 5 to 7. The
  // GUID texts below leave room for a single digit, so the counter must stay under 10.
  int n = 0;
  for (const auto& [status, strategy] : states) {
    MergeResolutionSessionItem item;
    item.ItemId = guid(("aaaaaaaa-0000-0000-0000-00000000000" + std::to_string(++n)).c_str());
    item.Status = status;
    item.StrategyUsed = strategy;
    session.Items->push_back(item);
  }
  // The third item, resolved with Auto, is changed inside the list because the loop's own variable
  // is gone. All 128 bits are set, which must be written in full as
  // 340282366920938463463374607431768211455.
  session.Items->at(2)->ResolvedSourceMD5 = ~UInt128(0);
  session.Items->at(2)->ResolvedSourceFileSize = 12;
  // Must follow the loop that sets statuses and strategies, since the counts are taken from the
  // items. Writing a session does not count them: the undo reply at the end of these tests has an
  // item and still writes "Stats":{}.
  RecalculateMergeResolutionSessionStats(session);
  // Two plan items of one move share their group; an edit has none.
  MergeResolutionPlanSnapshot snapshot;
  snapshot.SnapshotId = guid("01234567-89ab-cdef-0123-456789abcdef");
  snapshot.CreatedUtc = when;
  snapshot.SourceType = MergeResolutionSessionSourceType::AdvanceToLatest;
  // The cast gives all three elements the type const char*. With a bare nullptr the element type
  // of the list could not be deduced and the loop would not compile.
  for (const char* group : {"move:5:9", "move:5:9", static_cast<const char*>(nullptr)}) {
    MergeResolutionPlanItem plan;
    plan.PlanItemId = guid(("bbbbbbbb-0000-0000-0000-00000000000" + std::to_string(++n)).c_str());
    plan.LocalIntent = group ? MergeResolutionOperationIntent::Move : MergeResolutionOperationIntent::Edit;
    plan.RequiredAction = MergeResolutionRequiredAction::ContentMerge;
    // A string must not be built from a null pointer, so the edit skips this line. Its group stays
    // unset and is missing from the golden text.
    if (group) plan.DependencyGroupId = group;
    snapshot.Items->push_back(plan);
  }
  // Adding a snapshot does not make it the active one, so the session text still has no
  // ActivePlanSnapshotId.
  session.PlanSnapshots->push_back(snapshot);

  const std::string text = Utils::SerializeObjectToJsonString(session);
  // ReverseCherryPick (0) and Auto (0) are written, so that they read back as themselves; no
  // ClosedUtc while open, no Status while in progress, no ActivePlanSnapshotId while none is active.
  EXPECT_EQ(text, R"({"SessionId":"11111111-2222-3333-4444-555555555555","WorkspaceName":"ws","WorkspaceCLId":42,)"
                  R"("CreatedUtc":"2024-05-06T07:08:09Z","UpdatedUtc":"2024-05-06T07:08:09Z","SourceType":0,)"
                  R"("SourceRef":"WorkspaceCLId=42;SourceChangeListId=7","Items":[)"
                  R"({"ItemId":"aaaaaaaa-0000-0000-0000-000000000001","StrategyUsed":2},)"
                  R"({"ItemId":"aaaaaaaa-0000-0000-0000-000000000002","StrategyUsed":2,"Status":1},)"
                  R"({"ItemId":"aaaaaaaa-0000-0000-0000-000000000003","StrategyUsed":0,"Status":2,)"
                  R"("ResolvedSourceMD5":340282366920938463463374607431768211455,"ResolvedSourceFileSize":12},)"
                  R"({"ItemId":"aaaaaaaa-0000-0000-0000-000000000004","StrategyUsed":1,"Status":2}],)"
                  R"("PlanSnapshots":[{"SnapshotId":"01234567-89ab-cdef-0123-456789abcdef",)"
                  R"("CreatedUtc":"2024-05-06T07:08:09Z","SourceType":1,"Items":[)"
                  R"({"PlanItemId":"bbbbbbbb-0000-0000-0000-000000000005","LocalIntent":6,"RequiredAction":1,)"
                  R"("LocalOperationIds":[],"DependencyGroupId":"move:5:9"},)"
                  R"({"PlanItemId":"bbbbbbbb-0000-0000-0000-000000000006","LocalIntent":6,"RequiredAction":1,)"
                  R"("LocalOperationIds":[],"DependencyGroupId":"move:5:9"},)"
                  R"({"PlanItemId":"bbbbbbbb-0000-0000-0000-000000000007","LocalIntent":3,"RequiredAction":1,)"
                  R"("LocalOperationIds":[]}]}],"Stats":{"Total":4,"Pending":1,"AutoMerged":1,"ManualMerged":1}})");
  EXPECT_EQ(RoundTrip<MergeResolutionSession>(text), text);
  // A session whose source type was never set writes 2, so the enum's zero is not the default. If
  // the zero were left out like other zeros, a reverse cherry-pick would come back as another
  // source type.
  EXPECT_EQ(Utils::DeserializeFromJsonString<MergeResolutionSession>(text)->SourceType,
            MergeResolutionSessionSourceType::ReverseCherryPick);
  // A fingerprint is a bare number: quoted, it is refused.
  EXPECT_EQ(Utils::DeserializeFromJsonString<MergeResolutionSessionItem>(R"({"ResolvedSourceMD5":"12"})"), nullptr);
}

TEST(WorkspaceHelperRecords, AttachmentGoldenTexts) {
  // As in the stash test, the registration comes before the first record is written or read, and
  // the test does not depend on another one having run.
  WH::RegisterAttachmentContracts();
  const GoldenCase cases[] = {
      Case<WH::ListChangeListAttachmentsParams>(
          "fresh list", [](auto&) {}, "{}"),
      Case<WH::ListChangeListAttachmentsParams>(
          "list", [](auto& p) { p.CLID = kMaxId; }, R"({"CLID":18446744073709551615})"),
      Case<WH::DownloadChangeListAttachmentParams>(
          "download",
          [](auto& p) {
            p.CLID = 1500;
            // The key keeps its case and its outer spaces. The record only carries the text, and
            // any tidying has to happen elsewhere.
            p.Key = " Report.TXT ";
            p.OutputPath = "/tmp/out/";
          },
          R"({"CLID":1500,"Key":" Report.TXT ","OutputPath":"/tmp/out/"})"),
      Case<WH::DeleteChangeListAttachmentParams>(
          "delete", [](auto& p) { p.Key = "a.txt"; }, R"({"Key":"a.txt"})"),
      Case<WH::ListWorkspaceChangeListAttachmentsParams>(
          "workspace list", [](auto& p) { p.CLID = 3; }, R"({"CLID":3})"),
      Case<WH::DownloadWorkspaceChangeListAttachmentParams>(
          "workspace download",
          [](auto& p) {
            p.CLID = 3;
            p.Key = "a.txt";
            p.OutputPath = "b";
          },
          R"({"CLID":3,"Key":"a.txt","OutputPath":"b"})"),
      Case<WH::DeleteWorkspaceChangeListAttachmentParams>(
          "workspace delete",
          [](auto& p) {
            p.CLID = 3;
            p.Key = "a.txt";
          },
          R"({"CLID":3,"Key":"a.txt"})"),
      Case<WH::ListStashAttachmentsParams>(
          "stash list", [](auto& p) { p.StashGUID = "g"; }, R"({"StashGUID":"g"})"),
      Case<WH::DownloadStashAttachmentParams>(
          "stash download",
          [](auto& p) {
            p.StashGUID = "g";
            p.Key = "a.txt";
            p.OutputPath = "c.txt";
          },
          R"({"StashGUID":"g","Key":"a.txt","OutputPath":"c.txt"})"),
      Case<WH::DeleteStashAttachmentParams>(
          "stash delete",
          [](auto& p) {
            p.StashGUID = "g";
            p.Key = "a.txt";
          },
          R"({"StashGUID":"g","Key":"a.txt"})"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Write(), c.Golden);
    EXPECT_EQ(c.ReadWrite(c.Golden), c.Golden);
  }
  // The change-list number is a JSON number here, never text.
  EXPECT_EQ(Utils::DeserializeFromJsonString<WH::ListChangeListAttachmentsParams>(R"({"CLID":"5"})"), nullptr);
}

// The old tag goes together with the word after it, and the new tag and value are put at the end.
// In the first row "#build 12" is cut out, leaving "Fix crash #qa ok", and " #build 13" is
// appended.
TEST(WorkspaceHelperStashes, TagReplacement) {
  struct Row {
    // No description counts as empty text: the row with tag "build" and value "4" gives "#build
    // 4", without a leading space.
    std::optional<std::string> Description;
    const char* Tag;
    // No value and an empty value both mean removal alone. Other values are trimmed first, so " 3
    // " is appended as 3.
    std::optional<std::string> Value;
    const char* Expected;
  };
  // The rows also fix the matching rules: case is ignored, so #BUILD and #build both go, while the
  // longer #builder stays. A line break beside a removed tag is kept, though the spaces after it
  // are not, and a blank tag leaves the description unchanged.
  const Row rows[] = {
      {"Fix crash #build 12 #qa ok", "build", "13", "Fix crash #qa ok #build 13"},
      {"Fix crash #build 12 #qa ok", "build", "", "Fix crash #qa ok"},
      {"Fix crash #build 12 #qa ok", "build", std::nullopt, "Fix crash #qa ok"},
      {"Fix #BUILD 1 and #build 2 #builder x", "build", " 3 ", "Fix and #builder x #build 3"},
      {"line one #build 1\n  line two", "build", "", "line one\nline two"},
      {std::nullopt, "build", "4", "#build 4"},
      {"#build", "build", "5", "#build 5"},
      {"keep", "  ", "5", "keep"},
      // "#c++" never ends on a word boundary: the escaped tag is found as text, not as a pattern.
      {"a #c++ b", "c++", "1", "a #c++ b #c++ 1"},
      {"mail #to a.b-c@x.org done", "to", "", "mail done"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Tag);
    EXPECT_EQ(WH::ApplyTagReplacement(row.Description, row.Tag, row.Value), row.Expected);
  }
}

TEST(WorkspaceHelperRecords, LoadRepliesAreWrittenButNeverRead) {
  // Built from a code and a message alone, the reply still has a description with an empty list of
  // links, so a refusal writes that shell before its code.
  WH::LoadWorkspaceResult failed(ResultCode::InvalidParameters, "Failed to setup workspace");
  EXPECT_EQ(Utils::SerializeObjectToJsonString(failed),
            R"({"Description":{"RepositoryLinks":[]},"Code":-2080374784,"Msg":"Failed to setup workspace"})");

  // Ok is zero, so the text of this reply ends after the description, with neither Code nor Msg.
  WH::LoadWorkspaceResult loaded(ResultCode::Ok);
  loaded.Description->Name = "ws";
  loaded.Description->WorkspacePath = "/w";
  loaded.Description->ServerName = "TEST";
  loaded.Description->ServerGUID = "g";
  loaded.Description->Username = "alice";
  auto link = std::make_shared<WH::LoadWorkspaceResult::RepositoryLinkDesc>();
  link->UID = "42";
  link->WorkspacePath = "/";
  link->Repository = "Game";
  link->Branch = "main";
  loaded.Description->RepositoryLinks->push_back(link);
  const std::string text = Utils::SerializeObjectToJsonString(loaded);
  EXPECT_EQ(text, R"({"Description":{"Name":"ws","WorkspacePath":"/w","ServerName":"TEST","ServerGUID":"g",)"
                  R"("Username":"alice","RepositoryLinks":[{"UID":"42","WorkspacePath":"/","Repository":"Game",)"
                  R"("Branch":"main"}]}})");
  // Even the text this program has just written is refused. A RoundTrip check is impossible for
  // this record, which is why it has a test of its own and no row in the golden tables.
  EXPECT_EQ(Utils::DeserializeFromJsonString<WH::LoadWorkspaceResult>(text), nullptr);
}

TEST(WorkspaceHelperRecords, ReadingRules) {
  // Names in any case; the last of a repeated name wins; unknown members are skipped.
  auto mark = Utils::DeserializeFromJsonString<WH::MarkForEditParams>(
      R"({"clid":"1","LOCK":true,"files":["a"],"Clid":"7","Other":{"deep":[1,{"x":null}]}})");
  // Asserted and not merely expected, because the lines below dereference the pointer and a null
  // would end the whole test run.
  ASSERT_NE(mark, nullptr);
  // "clid" and "Clid" name the same member because case does not matter. The text gives "1" first
  // and "7" later, so "7" stays.
  EXPECT_EQ(mark->CLID, "7");
  EXPECT_TRUE(mark->Lock);
  ASSERT_TRUE(mark->Files);
  EXPECT_EQ(mark->Files->size(), 1u);
  // A list missing from the text stays unset and does not become an empty list.
  EXPECT_FALSE(mark->Directories);

  // A member left out keeps its constructor value.
  auto list = Utils::DeserializeFromJsonString<WH::ListOpsParams>("{}");
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->Refresh);

  // A discovery reply without Code has code 0 and, without its list, an empty one.
  auto found = Utils::DeserializeFromJsonString<WH::GetAvailableWorkspacesResult>("{}");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Code, ResultCode::Ok);
  ASSERT_TRUE(found->WorkspaceDescriptions);
  EXPECT_TRUE(found->WorkspaceDescriptions->empty());
  // The signed form is what arrives in a reply: -2080374784 has the same 32 bits as 0x84000000 and
  // must map back to the named code.
  auto refused = Utils::DeserializeFromJsonString<WH::GetAvailableWorkspacesResult>(R"({"Code":-2080374784})");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Code, ResultCode::InvalidParameters);

  // A non-ASCII text reads escaped or not, and is written escaped.
  auto plain = Utils::DeserializeFromJsonString<WH::CleanWorkspaceParams>("{\"CLID\":\"\xC3\xA9\"}");
  // Inside the raw literal the escape reaches the reader as six characters, whereas the text above
  // holds the two UTF-8 bytes of the same letter. Both must give the same string.
  auto escaped = Utils::DeserializeFromJsonString<WH::CleanWorkspaceParams>(R"({"CLID":"\u00e9"})");
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(escaped, nullptr);
  EXPECT_EQ(plain->CLID, escaped->CLID);
  EXPECT_EQ(Utils::SerializeObjectToJsonString(*plain), R"({"CLID":"\u00E9"})");

  // Texts that hold no record, or break the contract, read as nothing.
  const char* unreadable[] = {
      "",
      "null",
      "not json",
      R"({"CLID":"1",})",
      R"({"CLID":"1"} /* note */)",
      R"({"CLID":"1"}{"CLID":"2"})",
      R"({"CLID":1})",
      R"({"Lock":null})",
      R"({"Files":"a"})",
      "[]",
  };
  for (const char* text : unreadable) {
    SCOPED_TRACE(text);
    // All of them are read as the same record, in which CLID is text, Lock is a plain flag that
    // takes no null and Files is a list. A wrong type in one member makes the whole text
    // unreadable; the other members are not salvaged.
    EXPECT_EQ(Utils::DeserializeFromJsonString<WH::MarkForEditParams>(text), nullptr);
  }
  // A uint64 identifier inside quotes does not read; a dictionary key must be a decimal uint64.
  EXPECT_EQ(Utils::DeserializeFromJsonString<WH::UploadWorkspaceChangeListAttachmentParams>(R"({"CLID":"2"})"),
            nullptr);
  EXPECT_EQ(Utils::DeserializeFromJsonString<WH::SaveResult>(R"({"FileStatesPerWUID":{"x":1}})"), nullptr);
  // Written-only members are skipped when read: a change list's Name.
  auto cl = Utils::DeserializeFromJsonString<WH::UEWorkspaceCL>(R"({"Id":3,"Name":"other"})");
  ASSERT_NE(cl, nullptr);
  // The name is derived from the id, 3 giving "CL-3", so the "other" in the text has no effect.
  EXPECT_EQ(cl->Name(), "CL-3");
  EXPECT_TRUE(cl->GUID && cl->GUID->size() == 36);  // fresh GUIDs when the text has none
}

TEST(WorkspaceHelperRecords, PasswordsAreMaskedInLogText) {
  // Log text is made by a separate writer. The ordinary one writes the password out, as the golden
  // text of the load request shows, so the two must not be exchanged.
  WH::LoadWorkspaceRequest request;
  request.Workspace = "ws";
  request.Password = "secret-1";
  request.ClientCertificatePFXPwd = "secret-2";
  const std::string logged = json::WriteForLog(request);
  // Both passwords contain the word "secret", so one search covers the two members. The logged
  // text is added to the message to show which of them appeared.
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST(WorkspaceHelperRecords, PlainRepliesWriteTheirCodeSigned) {
  // The codes are 32-bit values written as signed numbers: UserNotLoggedIn, 0x83000001, becomes
  // -2097151999, which is 2197815297 minus 2^32. Ok is zero and leaves an empty object.
  const struct {
    TavrinResult Result;
    const char* Golden;
  } cases[] = {
      {TavrinResult(ResultCode::Ok), "{}"},
      {TavrinResult(ResultCode::Failed), R"({"Code":-1})"},
      {TavrinResult(ResultCode::InvalidParameters, "Invalid command format."),
       R"({"Code":-2080374784,"Msg":"Invalid command format."})"},
      {TavrinResult(ResultCode::UserNotLoggedIn), R"({"Code":-2097151999})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorkspaceHelper::SerializeReply(c.Result), c.Golden);
    // The reply is written from a TavrinResult but read as a HostResult, the form that takes the
    // signed code. The comparison below shows that the code survives the change of type.
    auto read = Utils::DeserializeFromJsonString<WorkspaceHelper::HostResult>(c.Golden);
    ASSERT_NE(read, nullptr) << c.Golden;
    EXPECT_EQ(read->Code, c.Result.Code);
  }
  // A derived reply is written by its own table, in the same form.
  EXPECT_EQ(WorkspaceHelper::SerializeReply(WorkspaceHelper::ListOpsResult(ResultCode::Failed)),
            R"({"Operations":[],"Code":-1})");
  // Out of the signed range: not a code of these messages.
  EXPECT_EQ(Utils::DeserializeFromJsonString<WorkspaceHelper::HostResult>(R"({"Code":4294967295})"), nullptr);

  // The merge session an undo reply carries writes its items' codes the same way; the session
  // written on its own keeps the unsigned form of the shared records.
  WorkspaceHelper::UndoRevisionResult undo(ResultCode::Failed);
  // Kept nearly empty on purpose of the text below: the unset source type and strategy are both
  // written as 2, and the statistics, never recalculated, as {}.
  MergeResolutionSession session;
  session.SessionId = *Guid::Parse("11111111-2222-3333-4444-555555555555");
  session.CreatedUtc = session.UpdatedUtc = DateTime::FromParts(2024, 5, 6, 7, 8, 9, 0, DateTimeKind::Utc);
  MergeResolutionSessionItem item;
  item.ItemId = *Guid::Parse("aaaaaaaa-0000-0000-0000-000000000001");
  item.Status = MergeResolutionItemStatus::Failed;
  // The same code is used for the item and for the reply around it, so the golden text must show
  // -1 in both places.
  item.LastErrorCode = ResultCode::Failed;
  // The list takes a copy, so the local item can still be written on its own at the end of the
  // test.
  session.Items->push_back(item);
  undo.MergeSession = session;
  EXPECT_EQ(WorkspaceHelper::SerializeReply(undo),
            R"({"Entries":[],"MergeSession":{"SessionId":"11111111-2222-3333-4444-555555555555",)"
            R"("CreatedUtc":"2024-05-06T07:08:09Z","UpdatedUtc":"2024-05-06T07:08:09Z","SourceType":2,"Items":[)"
            R"({"ItemId":"aaaaaaaa-0000-0000-0000-000000000001","StrategyUsed":2,"Status":3,"LastErrorCode":-1}],)"
            R"("PlanSnapshots":[],"Stats":{}},"ChangeLists":[],"RepositoryFileOps":[],"Code":-1})");
  // 4294967295 is 2^32 - 1, the unsigned reading of the bits that the reply writes as -1. The form
  // depends on the writer used and not on the record.
  EXPECT_NE(Utils::SerializeObjectToJsonString(item).find(R"("LastErrorCode":4294967295)"), std::string::npos);
}

}  // namespace
}  // namespace tavrin
