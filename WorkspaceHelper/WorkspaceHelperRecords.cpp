// The member tables of the workspace-host records (one table per record, in JSON order).
#include <cstdint>
#include <string>

#include "Common/Json/JsonUtils.h"
#include "TavrinSCM/repository/MergeResolution.h"
#include "WorkspaceHelper/WorkspaceHelper.h"

namespace tavrin {

using WH = WorkspaceHelper;

namespace {

// In these messages a result code is written as its signed 32-bit value (Failed is -1), and read
// from a number in that range.
struct HostResultCode {
  using Value = ResultCode;
  // The cast goes through uint32 first and then int32, so the low 32 bits are kept and read as
  // two's complement: 0xFFFFFFFE becomes 4294967294 and then -2. Widening that to the 64-bit
  // argument of Int64 keeps the sign. Without the int32 step the same code would be written as
  // 4294967294, which Read below refuses.
  static void Write(json::JsonWriter& w, const ResultCode& v) {
    w.Int64(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
  }
  // Accepts just what Write can produce: a number token holding a whole value from -2147483648 to
  // 2147483647. The unsigned spelling of a negative code, such as 4294967295 for -1, is out of
  // range and throws. The assignment comes last, so on an exception v keeps the value it had
  // before.
  static void Read(const json::Token& t, ResultCode& v) {
    std::int64_t value = 0;
    // The order of the tests matters. The token kind is checked before its text is parsed, and the
    // range is checked only after parsing has succeeded. The wide int64 holds an oversized number
    // long enough to be refused, where a direct cast to 32 bits would wrap it into some other
    // code.
    if (t.Kind != json::TokenKind::Number || !json::ParseInt64(t.Text, value) || value < INT32_MIN || value > INT32_MAX)
      throw json::JsonException(std::string("Expected a result code as a signed 32-bit number"));
    // Reverses the casts in Write: -1 becomes 4294967295 as uint32, and that bit pattern is the
    // result code. The range check above guarantees that the first narrowing loses nothing.
    v = static_cast<ResultCode>(static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
  }
};

// The four result members, after a reply's own.
template <class R>
json::RecordContract<R>& WithResult(json::RecordContract<R>& contract) {
  // The members are named here one by one, not brought in through Base, which lets Code carry the
  // signed converter while the other three use their default handling. They are appended to
  // whatever the contract already holds, so a table adds its own members first and calls this
  // last. The same contract is returned, so Constructor, NotCreatable or Build can follow in the
  // chain.
  return contract.Member("Code", &TavrinResult::Code, json::Converter<HostResultCode>)
      .Member("Msg", &TavrinResult::Msg)
      .Member("MsgKey", &TavrinResult::MsgKey)
      .Member("MsgArgs", &TavrinResult::MsgArgs);
}
// Overload for a contract that is still a temporary, as when a reply has no members of its own
// (see HostResult below). The reference it returns points to that temporary, which lives until the
// end of the full expression, so Build has to be called in the same statement and the reference
// must not be stored.
template <class R>
json::RecordContract<R>& WithResult(json::RecordContract<R>&& contract) {
  // A named rvalue reference is itself an lvalue, so this call picks the overload above and does
  // not recurse.
  return WithResult(contract);
}

}  // namespace

// RepositoryLinks is given an explicit empty vector, so a description without links holds a list
// with no elements from the start. The elements are shared pointers, so a link can also be held
// elsewhere and lives as long as its last holder.
WorkspaceHelper::LoadWorkspaceResult::WorkspaceDesc::WorkspaceDesc()
    : RepositoryLinks(std::vector<std::shared_ptr<RepositoryLinkDesc>>()) {}

// Copies the whole base operation and then adds three of its ids as decimal text; an SID of 42
// gives SID_AsString "42". The texts are taken once, at construction, so changing SID, RUID or RL
// on this object afterwards leaves the strings at the old values.
WorkspaceHelper::UEFileOperation::UEFileOperation(const FileOperation& operation)
    : FileOperation(operation),
      SID_AsString(std::to_string(operation.SID)),
      RUID_AsString(std::to_string(operation.RUID)),
      RL_AsString(std::to_string(operation.RL)) {}

// Copies the change list and adds text forms of its Id and of its file ids. A 64-bit id above
// 9007199254740992 (2^53) may be rounded by a JSON reader that keeps numbers as doubles, while its
// decimal text arrives unchanged. As with UEFileOperation, the strings are a snapshot and do not
// follow later changes to the base part.
WorkspaceHelper::UEWorkspaceCL::UEWorkspaceCL(const WorkspaceCL& changeList)
    : WorkspaceCL(changeList), Id_AsString(std::to_string(changeList.Id)) {
  // The ids are gathered in a local list in the order the change list hands them out: 7 and 12
  // give "7" and "12". The loop walks a copy, which lives until the loop ends.
  StringList ids;
  for (std::uint64_t wuid : changeList.GetCopyOfAllFileWUIDs()) ids.emplace_back(std::to_string(wuid));
  // Assigned even when the change list has no files, so the member then holds an empty list and
  // not whatever its default is. The move avoids copying the strings a second time.
  FilesByWUID_AsStrings = std::move(ids);
}

// Password is marked json::Secret and the other members are not, so a new credential added to this
// record needs the mark as well to get the same treatment. Each row ties a JSON name to a field by
// member pointer: renaming the C++ field breaks the build here, but changing the quoted name
// changes the message without any compile error.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::Parameters) {
  using R = WH::Parameters;
  // A local static is initialised on the first call and once only, even when several threads
  // arrive together. Later calls return the same TypeInfo, so callers may keep the reference. The
  // other tables below follow this pattern.
  static const json::TypeInfo& info =
      json::RecordContract<R>("Parameters")
          .Member("ServerAddress", &R::ServerAddress)
          .Member("Workspace", &R::Workspace)
          .Member("Username", &R::Username)
          .Member("Password", &R::Password, json::Secret)
          .Member("ServerMustProvideTrustedCertificate", &R::ServerMustProvideTrustedCertificate)
          .Member("ServerCertificateSha256Thumbprint", &R::ServerCertificateSha256Thumbprint)
          .Member("CertReference", &R::CertReference)
          .Member("BindingName", &R::BindingName)
          .Member("BindingExpiration", &R::BindingExpiration)
          .Build();
  return info;
}

// Shares several members with Parameters but in another order: Workspace comes after Password here
// and before Username there. It has two secrets, the account password and the password of the PFX,
// and both carry the json::Secret mark.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::LoadWorkspaceRequest) {
  using R = WH::LoadWorkspaceRequest;
  static const json::TypeInfo& info =
      json::RecordContract<R>("LoadWorkspaceRequest")
          .Member("ServerAddress", &R::ServerAddress)
          .Member("Username", &R::Username)
          .Member("Password", &R::Password, json::Secret)
          .Member("Workspace", &R::Workspace)
          .Member("ServerMustProvideTrustedCertificate", &R::ServerMustProvideTrustedCertificate)
          .Member("ServerCertificateSha256Thumbprint", &R::ServerCertificateSha256Thumbprint)
          .Member("ClientCertificateThumbprint", &R::ClientCertificateThumbprint)
          .Member("ClientCertificatePFX", &R::ClientCertificatePFX)
          .Member("ClientCertificatePFXPwd", &R::ClientCertificatePFXPwd, json::Secret)
          .Member("RefreshAfterLoad", &R::RefreshAfterLoad)
          .Member("AutoReconcile", &R::AutoReconcile)
          .Member("InitializationProfile", &R::InitializationProfile)
          .Build();
  return info;
}

// Table for the elements of RepositoryLinks in the loaded workspace's description.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::LoadWorkspaceResult::RepositoryLinkDesc) {
  using R = WH::LoadWorkspaceResult::RepositoryLinkDesc;
  static const json::TypeInfo& info = json::RecordContract<R>("RepositoryLinkDesc")
                                          .Member("UID", &R::UID)
                                          .Member("WorkspacePath", &R::WorkspacePath)
                                          .Member("Repository", &R::Repository)
                                          .Member("Branch", &R::Branch)
                                          .Build();
  return info;
}

// The record name differs from the C++ name on purpose of distinction: two nested types are called
// WorkspaceDesc, and they appear as "LoadedWorkspaceDesc" here and "AvailableWorkspaceDesc" below.
// Beyond the members both have, this one adds RepositoryLinks.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::LoadWorkspaceResult::WorkspaceDesc) {
  using R = WH::LoadWorkspaceResult::WorkspaceDesc;
  static const json::TypeInfo& info = json::RecordContract<R>("LoadedWorkspaceDesc")
                                          .Member("Name", &R::Name)
                                          .Member("WorkspacePath", &R::WorkspacePath)
                                          .Member("ServerName", &R::ServerName)
                                          .Member("ServerGUID", &R::ServerGUID)
                                          .Member("Username", &R::Username)
                                          .Member("RepositoryLinks", &R::RepositoryLinks)
                                          .Build();
  return info;
}

// The one table here marked NotCreatable. The mark is about making the object and does not shorten
// the member list: Description and the four result members are still needed when the reply is
// written.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::LoadWorkspaceResult) {
  using R = WH::LoadWorkspaceResult;
  static const json::TypeInfo& info =
      WithResult(json::RecordContract<R>("LoadWorkspaceResult").Member("Description", &R::Description))
          .NotCreatable()
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::GetAvailableWorkspacesParams) {
  using R = WH::GetAvailableWorkspacesParams;
  static const json::TypeInfo& info =
      json::RecordContract<R>("GetAvailableWorkspacesParams").Member("ProjectPath", &R::ProjectPath).Build();
  return info;
}

// Has the same first five members, in the same order, as the loaded workspace's description, but
// no repository links. The two tables are independent, so a member meant for both has to be added
// to both.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::GetAvailableWorkspacesResult::WorkspaceDesc) {
  using R = WH::GetAvailableWorkspacesResult::WorkspaceDesc;
  static const json::TypeInfo& info = json::RecordContract<R>("AvailableWorkspaceDesc")
                                          .Member("Name", &R::Name)
                                          .Member("WorkspacePath", &R::WorkspacePath)
                                          .Member("ServerName", &R::ServerName)
                                          .Member("ServerGUID", &R::ServerGUID)
                                          .Member("Username", &R::Username)
                                          .Build();
  return info;
}

// Constructor names the constructor to use by its argument types and gives the parameter names in
// the same order: one ResultCode, called "code". The two lists have to stay in step if that
// constructor changes. Note the lower case, against the member "Code" that WithResult adds.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::GetAvailableWorkspacesResult) {
  using R = WH::GetAvailableWorkspacesResult;
  static const json::TypeInfo& info = WithResult(json::RecordContract<R>("GetAvailableWorkspacesResult")
                                                     .Member("WorkspaceDescriptions", &R::WorkspaceDescriptions))
                                          .Constructor<ResultCode>({"code"})
                                          .Build();
  return info;
}

// Holds two name and endpoint pairs, the primary before the secondary. The table does not require
// that a pair be complete.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::EditWorkspaceParams) {
  using R = WH::EditWorkspaceParams;
  static const json::TypeInfo& info = json::RecordContract<R>("EditWorkspaceParams")
                                          .Member("PrimaryFSName", &R::PrimaryFSName)
                                          .Member("PrimaryFSEndpoint", &R::PrimaryFSEndpoint)
                                          .Member("SecondaryFSName", &R::SecondaryFSName)
                                          .Member("SecondaryFSEndpoint", &R::SecondaryFSEndpoint)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::CleanWorkspaceParams) {
  using R = WH::CleanWorkspaceParams;
  static const json::TypeInfo& info = json::RecordContract<R>("CleanWorkspaceParams").Member("CLID", &R::CLID).Build();
  return info;
}

// A request without members still needs a table, because RegisterContracts asks for the contract
// of this type. Parameters added later go between the record name and Build.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::RefreshWorkspaceParams) {
  static const json::TypeInfo& info =
      json::RecordContract<WH::RefreshWorkspaceParams>("RefreshWorkspaceParams").Build();
  return info;
}

// The text forms are listed ahead of Base, which brings in the table of FileOperation with the
// numeric originals. A member added to that base table therefore reaches this record with no
// change here.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::UEFileOperation) {
  using R = WH::UEFileOperation;
  static const json::TypeInfo& info = json::RecordContract<R>("UEFileOperation")
                                          .Member("SID_AsString", &R::SID_AsString)
                                          .Member("RUID_AsString", &R::RUID_AsString)
                                          .Member("RL_AsString", &R::RL_AsString)
                                          .Base<FileOperation>()
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::UERepositoryFileOperations) {
  using R = WH::UERepositoryFileOperations;
  static const json::TypeInfo& info =
      json::RecordContract<R>("UERepositoryFileOperations").Member("UID", &R::UID).Member("Ops", &R::Ops).Build();
  return info;
}

// Built like UEFileOperation: the two text members first, then everything from the table of
// WorkspaceCL. The constructor fills both text members, so a reply should be made from a finished
// change list.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::UEWorkspaceCL) {
  using R = WH::UEWorkspaceCL;
  static const json::TypeInfo& info = json::RecordContract<R>("UEWorkspaceCL")
                                          .Member("Id_AsString", &R::Id_AsString)
                                          .Member("FilesByWUID_AsStrings", &R::FilesByWUID_AsStrings)
                                          .Base<WorkspaceCL>()
                                          .Build();
  return info;
}

// Same members and order as MarkForDeleteParams; MarkForEditParams differs by a Lock after CLID.
// The three tables share no base, so a change to the common members has to be made in each.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::MarkForAddParams) {
  using R = WH::MarkForAddParams;
  static const json::TypeInfo& info = json::RecordContract<R>("MarkForAddParams")
                                          .Member("CLID", &R::CLID)
                                          .Member("Files", &R::Files)
                                          .Member("Directories", &R::Directories)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::MarkForEditParams) {
  using R = WH::MarkForEditParams;
  static const json::TypeInfo& info = json::RecordContract<R>("MarkForEditParams")
                                          .Member("CLID", &R::CLID)
                                          .Member("Lock", &R::Lock)
                                          .Member("Files", &R::Files)
                                          .Member("Directories", &R::Directories)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::MarkForDeleteParams) {
  using R = WH::MarkForDeleteParams;
  static const json::TypeInfo& info = json::RecordContract<R>("MarkForDeleteParams")
                                          .Member("CLID", &R::CLID)
                                          .Member("Files", &R::Files)
                                          .Member("Directories", &R::Directories)
                                          .Build();
  return info;
}

// Carries no CLID, unlike the mark requests: the files and directories alone select what the
// request covers, and UnchangedOnly comes after them.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::RevertParams) {
  using R = WH::RevertParams;
  static const json::TypeInfo& info = json::RecordContract<R>("RevertParams")
                                          .Member("Files", &R::Files)
                                          .Member("Directories", &R::Directories)
                                          .Member("UnchangedOnly", &R::UnchangedOnly)
                                          .Build();
  return info;
}

// Takes Files but neither Directories nor a CLID, so a caller has to list each file by itself.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::SaveParams) {
  using R = WH::SaveParams;
  static const json::TypeInfo& info =
      json::RecordContract<R>("SaveParams").Member("Lock", &R::Lock).Member("Files", &R::Files).Build();
  return info;
}

// Files and Directories are the sources, and the one Destination is shared by all of them.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::MoveParams) {
  using R = WH::MoveParams;
  static const json::TypeInfo& info = json::RecordContract<R>("MoveParams")
                                          .Member("CLID", &R::CLID)
                                          .Member("Files", &R::Files)
                                          .Member("Directories", &R::Directories)
                                          .Member("Destination", &R::Destination)
                                          .Build();
  return info;
}

// Has a Description next to the CLID, and no Directories member, so this request too names its
// files one by one.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::MoveToChangelistParams) {
  using R = WH::MoveToChangelistParams;
  static const json::TypeInfo& info = json::RecordContract<R>("MoveToChangelistParams")
                                          .Member("CLID", &R::CLID)
                                          .Member("Files", &R::Files)
                                          .Member("Description", &R::Description)
                                          .Build();
  return info;
}

// Refresh is the one member in these tables with json::AlwaysWrite, so whether it appears in the
// message is not left to the default rule that the other members follow. Dropping the mark could
// change the JSON even though the C++ record stays the same.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::ListOpsParams) {
  using R = WH::ListOpsParams;
  static const json::TypeInfo& info = json::RecordContract<R>("ListOpsParams")
                                          .Member("Users", &R::Users)
                                          .Member("FileContains", &R::FileContains)
                                          .Member("Refresh", &R::Refresh, json::AlwaysWrite)
                                          .Build();
  return info;
}

// Another request without members, with a table for the same reason as RefreshWorkspaceParams.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::ReconcileStatusParams) {
  static const json::TypeInfo& info = json::RecordContract<WH::ReconcileStatusParams>("ReconcileStatusParams").Build();
  return info;
}

// Both a record of its own and the base of the five replies below. Adding or reordering a member
// here changes all of them at once, and the result members stay last because WithResult wraps the
// finished list.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::FileOpsReply) {
  using R = WH::FileOpsReply;
  static const json::TypeInfo& info = WithResult(json::RecordContract<R>("FileOpsReply")
                                                     .Member("RepositoryFileOps", &R::RepositoryFileOps)
                                                     .Member("FileStatesPerWUID", &R::FileStatesPerWUID))
                                          .Build();
  return info;
}

// The five replies of one shape.
#define TAVRIN_FILE_OPS_REPLY_CONTRACT(Name)                                                                    \
  TAVRIN_JSON_CONTRACT(WorkspaceHelper::Name) {                                                                 \
    static const json::TypeInfo& info = json::RecordContract<WH::Name>(#Name).Base<WH::FileOpsReply>().Build(); \
    return info;                                                                                                \
  }
// Each use defines a separate function with its own static table. The record name is the
// identifier's own text (#Name), so the spelling here, RervertResult included, is the spelling of
// the record; correcting it would rename the record as well as the type. None of the five adds a
// member to what FileOpsReply supplies.
TAVRIN_FILE_OPS_REPLY_CONTRACT(MarkForAddResult)
TAVRIN_FILE_OPS_REPLY_CONTRACT(MarkForEditResult)
TAVRIN_FILE_OPS_REPLY_CONTRACT(MarkForDeleteResult)
TAVRIN_FILE_OPS_REPLY_CONTRACT(RervertResult)
TAVRIN_FILE_OPS_REPLY_CONTRACT(SaveResult)
#undef TAVRIN_FILE_OPS_REPLY_CONTRACT

TAVRIN_JSON_CONTRACT(WorkspaceHelper::ReconcileStatusResult::FileStatus) {
  using R = WH::ReconcileStatusResult::FileStatus;
  // One entry of the Files list in ReconcileStatusResult. The four state members are separate
  // values and nothing in the table makes them exclude one another, so a reader should test each
  // and not stop at the first that is set.
  static const json::TypeInfo& info = json::RecordContract<R>("FileStatus")
                                          .Member("File", &R::File)
                                          .Member("Modified", &R::Modified)
                                          .Member("Missing", &R::Missing)
                                          .Member("Extra", &R::Extra)
                                          .Member("NotLatest", &R::NotLatest)
                                          .Member("CurrentRevision", &R::CurrentRevision)
                                          .Member("LatestRevision", &R::LatestRevision)
                                          .Build();
  return info;
}

// The four counts carry the names of the four states in FileStatus and stand ahead of the list.
// The table writes them as stored and does not derive them from Files, so the code that fills the
// reply has to keep both in agreement.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::ReconcileStatusResult) {
  using R = WH::ReconcileStatusResult;
  static const json::TypeInfo& info = WithResult(json::RecordContract<R>("ReconcileStatusResult")
                                                     .Member("ModifiedCount", &R::ModifiedCount)
                                                     .Member("MissingCount", &R::MissingCount)
                                                     .Member("ExtraCount", &R::ExtraCount)
                                                     .Member("NotLatestCount", &R::NotLatestCount)
                                                     .Member("Files", &R::Files))
                                          .Build();
  return info;
}

// OperationCount is a stored member like the counts above and is not computed from Operations when
// the reply is written.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::ListOpsResult) {
  using R = WH::ListOpsResult;
  static const json::TypeInfo& info = WithResult(json::RecordContract<R>("ListOpsResult")
                                                     .Member("OperationCount", &R::OperationCount)
                                                     .Member("Operations", &R::Operations))
                                          .Build();
  return info;
}

// Files and Directories come before CLID here, the reverse of the mark requests. Force,
// SyncOnlyFilesFromChangeList, SyncCurrent and SyncLatest are independent members; the table
// accepts any combination, so the handler of the request has to decide which one wins.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::SyncToRevisionParams) {
  using R = WH::SyncToRevisionParams;
  static const json::TypeInfo& info = json::RecordContract<R>("SyncToRevisionParams")
                                          .Member("Files", &R::Files)
                                          .Member("Directories", &R::Directories)
                                          .Member("CLID", &R::CLID)
                                          .Member("Force", &R::Force)
                                          .Member("SyncOnlyFilesFromChangeList", &R::SyncOnlyFilesFromChangeList)
                                          .Member("SyncCurrent", &R::SyncCurrent)
                                          .Member("SyncLatest", &R::SyncLatest)
                                          .Member("DestinationPath", &R::DestinationPath)
                                          .Build();
  return info;
}

// The time stamp is called FileOpTS in this request but FileOpTimeStamp in the reply, so code that
// feeds one into the other has to map the names.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::UpdateStatusParams) {
  using R = WH::UpdateStatusParams;
  static const json::TypeInfo& info = json::RecordContract<R>("UpdateStatusParams")
                                          .Member("FileOpTS", &R::FileOpTS)
                                          .Member("CLID", &R::CLID)
                                          .Member("Files", &R::Files)
                                          .Build();
  return info;
}

// The change list id and the time stamp are each written twice, as a value and as text. Unlike the
// UE records, the text names have no underscore ("LatestCLIDAsString" against "Id_AsString"), and
// the text is a plain member here, so whoever sets the number must set the string too. The
// Constructor entry works as in GetAvailableWorkspacesResult.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::UpdateStatusResult) {
  using R = WH::UpdateStatusResult;
  static const json::TypeInfo& info = WithResult(json::RecordContract<R>("UpdateStatusResult")
                                                     .Member("LatestCLID", &R::LatestCLID)
                                                     .Member("LatestCLIDAsString", &R::LatestCLIDAsString)
                                                     .Member("FileOpTimeStamp", &R::FileOpTimeStamp)
                                                     .Member("FileOpTimeStampAsString", &R::FileOpTimeStampAsString)
                                                     .Member("RepositoryFileOps", &R::RepositoryFileOps)
                                                     .Member("AvailableRevisionsPerWUID", &R::AvailableRevisionsPerWUID)
                                                     .Member("FilesNotAtLatestRevision", &R::FilesNotAtLatestRevision)
                                                     .Member("FileStatesPerWUID", &R::FileStatesPerWUID))
                                          .Constructor<ResultCode>({"code"})
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::UpdateChangelistsStatusParams) {
  static const json::TypeInfo& info =
      json::RecordContract<WH::UpdateChangelistsStatusParams>("UpdateChangelistsStatusParams").Build();
  return info;
}

// Lists change lists, stashes and file operations, but not the FileStatesPerWUID that FileOpsReply
// and UpdateStatusResult have, which is why it cannot simply take FileOpsReply as its base.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::UpdateChangelistsStatusResult) {
  using R = WH::UpdateChangelistsStatusResult;
  static const json::TypeInfo& info = WithResult(json::RecordContract<R>("UpdateChangelistsStatusResult")
                                                     .Member("ChangeLists", &R::ChangeLists)
                                                     .Member("Stashes", &R::Stashes)
                                                     .Member("RepositoryFileOps", &R::RepositoryFileOps))
                                          .Build();
  return info;
}

// Holds two change list ids, CLID and TargetCLID. They are told apart by name alone, so a caller
// that swaps them still produces a well-formed request.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::UndoRevisionParams) {
  using R = WH::UndoRevisionParams;
  static const json::TypeInfo& info = json::RecordContract<R>("UndoRevisionParams")
                                          .Member("CLID", &R::CLID)
                                          .Member("TargetCLID", &R::TargetCLID)
                                          .Member("Description", &R::Description)
                                          .Build();
  return info;
}

// The converter in WithResult covers only this reply's own Code. Codes inside MergeSession are
// written through the merge-resolution tables, and the guard object in SerializeReply is what
// makes those signed too. The three counts are stored values, not taken from Entries or
// MergeSession by the table.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::UndoRevisionResult) {
  using R = WH::UndoRevisionResult;
  static const json::TypeInfo& info = WithResult(json::RecordContract<R>("UndoRevisionResult")
                                                     .Member("SourceCLID", &R::SourceCLID)
                                                     .Member("TargetCLID", &R::TargetCLID)
                                                     .Member("AppliedCount", &R::AppliedCount)
                                                     .Member("SkippedCount", &R::SkippedCount)
                                                     .Member("MergeSessionItemCount", &R::MergeSessionItemCount)
                                                     .Member("Entries", &R::Entries)
                                                     .Member("MergeSession", &R::MergeSession)
                                                     .Member("ChangeLists", &R::ChangeLists)
                                                     .Member("RepositoryFileOps", &R::RepositoryFileOps))
                                          .Build();
  return info;
}

// The three upload requests differ in how they name the target: CLID with a Key here, a CLID alone
// in the next, and a StashGUID in the third. SourcePath is the last member in each.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::UploadChangeListAttachmentParams) {
  using R = WH::UploadChangeListAttachmentParams;
  static const json::TypeInfo& info = json::RecordContract<R>("UploadChangeListAttachmentParams")
                                          .Member("CLID", &R::CLID)
                                          .Member("Key", &R::Key)
                                          .Member("SourcePath", &R::SourcePath)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::UploadWorkspaceChangeListAttachmentParams) {
  using R = WH::UploadWorkspaceChangeListAttachmentParams;
  static const json::TypeInfo& info = json::RecordContract<R>("UploadWorkspaceChangeListAttachmentParams")
                                          .Member("CLID", &R::CLID)
                                          .Member("SourcePath", &R::SourcePath)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(WorkspaceHelper::UploadStashAttachmentParams) {
  using R = WH::UploadStashAttachmentParams;
  static const json::TypeInfo& info = json::RecordContract<R>("UploadStashAttachmentParams")
                                          .Member("StashGUID", &R::StashGUID)
                                          .Member("SourcePath", &R::SourcePath)
                                          .Build();
  return info;
}

// A status record, not a reply: it has no result members, so a reader finds no Code in it and has
// to look at Status.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::WorkspaceStatusDetails) {
  using R = WH::WorkspaceStatusDetails;
  static const json::TypeInfo& info = json::RecordContract<R>("WorkspaceStatusDetails")
                                          .Member("Status", &R::Status)
                                          .Member("AdditionalInfo", &R::AdditionalInfo)
                                          .Member("BytesReceived", &R::BytesReceived)
                                          .Member("BytesSent", &R::BytesSent)
                                          .Build();
  return info;
}

// The record is named "TavrinResult" although the C++ type is HostResult, so a plain result
// appears under its general name. With no Member call before it, the contract is still a temporary
// and the second WithResult overload is chosen.
TAVRIN_JSON_CONTRACT(WorkspaceHelper::HostResult) {
  static const json::TypeInfo& info = WithResult(json::RecordContract<WH::HostResult>("TavrinResult")).Build();
  return info;
}

// Asks for every table once, so that a reply passed as its base type can be written as what it
// really is. The static makes later calls almost free and makes other threads wait while the first
// call is building. If a table throws while being built, the static stays unset and the next call
// starts again. A new record has to be added to this list, or a write by run-time type may come
// before its table exists.
void WorkspaceHelper::RegisterContracts() {
  // Building a table registers it for writes by run-time type.
  static const bool done = [] {
    (void)json::ContractOf<Parameters>();
    (void)json::ContractOf<LoadWorkspaceRequest>();
    (void)json::ContractOf<LoadWorkspaceResult>();
    (void)json::ContractOf<LoadWorkspaceResult::WorkspaceDesc>();
    (void)json::ContractOf<LoadWorkspaceResult::RepositoryLinkDesc>();
    (void)json::ContractOf<GetAvailableWorkspacesParams>();
    (void)json::ContractOf<GetAvailableWorkspacesResult>();
    (void)json::ContractOf<GetAvailableWorkspacesResult::WorkspaceDesc>();
    (void)json::ContractOf<EditWorkspaceParams>();
    (void)json::ContractOf<CleanWorkspaceParams>();
    (void)json::ContractOf<RefreshWorkspaceParams>();
    (void)json::ContractOf<UEFileOperation>();
    (void)json::ContractOf<UERepositoryFileOperations>();
    (void)json::ContractOf<UEWorkspaceCL>();
    (void)json::ContractOf<MarkForAddParams>();
    (void)json::ContractOf<MarkForEditParams>();
    (void)json::ContractOf<MarkForDeleteParams>();
    (void)json::ContractOf<RevertParams>();
    (void)json::ContractOf<SaveParams>();
    (void)json::ContractOf<MoveParams>();
    (void)json::ContractOf<MoveToChangelistParams>();
    (void)json::ContractOf<ListOpsParams>();
    (void)json::ContractOf<ReconcileStatusParams>();
    (void)json::ContractOf<FileOpsReply>();
    (void)json::ContractOf<MarkForAddResult>();
    (void)json::ContractOf<MarkForEditResult>();
    (void)json::ContractOf<MarkForDeleteResult>();
    (void)json::ContractOf<RervertResult>();
    (void)json::ContractOf<SaveResult>();
    (void)json::ContractOf<ReconcileStatusResult>();
    (void)json::ContractOf<ReconcileStatusResult::FileStatus>();
    (void)json::ContractOf<ListOpsResult>();
    (void)json::ContractOf<SyncToRevisionParams>();
    (void)json::ContractOf<UpdateStatusParams>();
    (void)json::ContractOf<UpdateStatusResult>();
    (void)json::ContractOf<UpdateChangelistsStatusParams>();
    (void)json::ContractOf<UpdateChangelistsStatusResult>();
    (void)json::ContractOf<UndoRevisionParams>();
    (void)json::ContractOf<UndoRevisionResult>();
    // The merge-resolution records travel in their own tables, the sessions file's.
    (void)json::ContractOf<MergeResolutionSession>();
    (void)json::ContractOf<MergeResolutionSessionItem>();
    (void)json::ContractOf<MergeResolutionPlanSnapshot>();
    (void)json::ContractOf<MergeResolutionPlanItem>();
    (void)json::ContractOf<MergeResolutionContentReference>();
    (void)json::ContractOf<MergeResolutionReverseCherryPickContext>();
    (void)json::ContractOf<MergeResolutionSessionStats>();
    (void)json::ContractOf<UploadChangeListAttachmentParams>();
    (void)json::ContractOf<UploadWorkspaceChangeListAttachmentParams>();
    (void)json::ContractOf<UploadStashAttachmentParams>();
    (void)json::ContractOf<WorkspaceStatusDetails>();
    (void)json::ContractOf<HostResult>();
    // The value itself carries no meaning; it gives the static something to hold so that the
    // lambda runs once.
    return true;
  }();
  (void)done;
}

// A plain TavrinResult is copied into a HostResult and written through that table; any derived
// reply is written through its own. The guard on the first line has to be a named object: it then
// lives until the function returns and covers both paths, while an unnamed temporary would be gone
// before any JSON is written.
std::string WorkspaceHelper::SerializeReply(const TavrinResult& result, bool indented) {
  // Every result code of a reply is signed, the merge session's items' included.
  const SignedSessionResultCodes signedCodes;
  // The comparison is for the exact type, so a SaveResult, for instance, goes on to the path
  // below. Testing with a cast to the base would match every reply and reduce each to its four
  // result members.
  if (typeid(result) == typeid(TavrinResult)) {
    HostResult plain;
    static_cast<TavrinResult&>(plain) = result;
    // HostResult is passed as its own type, so this path needs no lookup by run-time type and
    // returns before RegisterContracts. The assignment above fills just the TavrinResult part,
    // which is all that the HostResult table lists.
    return Utils::SerializeObjectToJsonString(plain, indented);
  }
  // A reply record is written by its run-time type.
  RegisterContracts();
  // Here the argument's declared type is only TavrinResult, so the tables must be registered
  // before this call. For a failed SaveResult the output has the file operation members of
  // FileOpsReply and a Code of -1.
  return Utils::SerializeObjectToJsonString(result, indented);
}

}  // namespace tavrin
