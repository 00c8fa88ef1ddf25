/*
 * Decides which branch requests are well formed, and describes the requests and their results to
 * the JSON layer. The Validate methods pass only the request's own fields to the shared checks in
 * TavrinRequest::Validation, so they do not settle whether a repository, branch or change list
 * exists. Request types with no Validate here use the one they inherit. Each contract function
 * builds a static description on its first call and returns that same object later; it ties JSON
 * names to fields and, where needed, adds the base type's contract and a constructor with its
 * argument names.
 */
#include "TavrinSCM/repository/BranchRequests.h"

#include "Common/files/UtilsPaths.h"
#include "Common/text/WhiteSpace.h"

namespace tavrin {

using Validation = TavrinRequest::Validation;

namespace {

// The text trimmed and lower-cased with the invariant culture; "" for no text.
std::string TrimmedLower(const std::optional<std::string>& text) {
  // " Notes.TXT " gives "notes.txt". Null gives the same result as an empty text, so a caller that
  // compares two results must refuse "" itself.
  return text ? Utils::ToLowerInvariant(TrimBlank(*text)) : std::string();
}

}  // namespace

// CLID goes unchecked like the source branch, so a request with CLID 0 or a null BranchName passes
// and the code that creates the branch has to deal with both.
bool CreateBranchRequest::Validate() const {
  return Validation::IsValidRepositoryName(RepositoryName) && Validation::IsValidBranchName(NewBranchName);
}

// BranchName is a field of this type, not of its RepositoryRequest base, so no inherited check
// could cover it and both names are tested here.
bool DeleteBranchRequest::Validate() const {
  return Validation::IsValidRepositoryName(RepositoryName) && Validation::IsValidBranchName(BranchName);
}

// FileOperationsIDs is not tested: a null or empty list passes, and whoever handles the submit
// must check the list before reading it.
bool SubmitFileOperationsRequest::Validate() const {
  return RepositoryBranchRequest::Validate() && Validation::IsValidWorkspaceName(Workspace) &&
         Validation::IsValidDescription(Description);
}

bool RefreshWorkspaceRequest::Validate() const {
  // Has to come before the loop, which dereferences the list. An empty list passes because the
  // loop then has nothing to refuse.
  if (!RepositoryBranches) return false;
  // One bad entry refuses the whole request: with three entries of which the second is null, the
  // third is not examined. The null test must stay ahead of the call to Validate.
  for (const auto& entry : *RepositoryBranches)
    if (!entry || !entry->Validate()) return false;
  return true;
}

bool RequestChangeListAttachmentsRequest::Validate() const {
  // The test of CLIDs itself must precede CLIDs->empty(), which may not run on a null list. The
  // ids are not examined, so 0 and duplicates pass.
  return RepositoryBranchRequest::Validate() && CLIDs && !CLIDs->empty();
}

SubmitChangeListAttachmentRequest::SubmitChangeListAttachmentRequest(std::optional<std::string> repositoryName,
                                                                     std::optional<std::string> branchName,
                                                                     std::uint64_t clid, std::optional<std::string> key,
                                                                     std::optional<std::string> originalFilename,
                                                                     std::int64_t size)
    : RepositoryBranchRequest(std::move(repositoryName), std::move(branchName)),
      CLID(clid),
      OriginalFilename(std::move(originalFilename)),
      Size(size) {
  // Reads the member OriginalFilename, because the parameter has already been moved from by the
  // initializer list. A null key with the file name "Notes.TXT" gives the key "notes.txt"; a key
  // that is not blank is kept exactly as given, capitals included, and is compared with the file
  // name only in Validate.
  if (Validation::IsBlank(key))
    Key = TrimmedLower(OriginalFilename);
  else
    Key = std::move(key);
}

bool SubmitChangeListAttachmentRequest::Validate() const {
  // 0 is the default of CLID, so this also refuses a request whose change list was never set.
  if (!RepositoryBranchRequest::Validate() || CLID == 0) return false;
  if (Validation::IsBlank(Key) || Validation::IsBlank(OriginalFilename)) return false;
  // The comparison works on normalised copies, and the fields keep the text as sent. Key
  // "notes.txt" matches the file name "Notes.TXT" but not "Notes.md".
  const std::string key = TrimmedLower(Key);
  const std::string fileName = TrimmedLower(OriginalFilename);
  // Two empty texts would compare equal, so emptiness is tested apart from equality.
  if (key.empty() || fileName.empty() || key != fileName) return false;
  if (!Validation::IsValidChangeListAttachmentKey(key)) return false;
  // The length is taken from the name as sent, so blanks around it count towards the 256, while
  // the key check above sees the trimmed copy.
  if (!Validation::IsValidString(OriginalFilename, 1, 256)) return false;
  // A size of 0 passes, so an empty file can be attached.
  return Size >= 0;
}

bool RequestPullChangeListAttachmentRequest::Validate() const {
  // Key is checked as it stands, without the trimming and lower-casing that the submit check
  // applies first, so the caller should send the key in its final form.
  return RepositoryBranchRequest::Validate() && CLID != 0 && Validation::IsValidChangeListAttachmentKey(Key);
}

bool DeleteChangeListAttachmentRequest::Validate() const {
  // The same conditions as for a pull; a change to what identifies an attachment has to be made in
  // both.
  return RepositoryBranchRequest::Validate() && CLID != 0 && Validation::IsValidChangeListAttachmentKey(Key);
}

// ---------------------------------------------------------------------------------------------
// Contracts

TAVRIN_JSON_CONTRACT(CreateBranchRequest) {
  using R = CreateBranchRequest;
  // BranchName is the source branch here, whereas in DeleteBranchRequest the same JSON name means
  // the branch to delete.
  static const json::TypeInfo& info = json::RecordContract<R>("CreateBranchRequest")
                                          .Member("BranchName", &R::BranchName)
                                          .Member("NewBranchName", &R::NewBranchName)
                                          .Member("CLID", &R::CLID)
                                          .Base<RepositoryRequest>()
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(DeleteBranchRequest) {
  using R = DeleteBranchRequest;
  // The argument names must stand in the order of the constructor's parameters. Both are optional
  // strings, so swapping the two names would still compile and would put the branch name in the
  // repository's place.
  static const json::TypeInfo& info =
      json::RecordContract<R>("DeleteBranchRequest")
          .Member("BranchName", &R::BranchName)
          .Base<RepositoryRequest>()
          .Constructor<std::optional<std::string>, std::optional<std::string>>({"repositoryName", "branchName"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(GetDirectoryInfoRequest) {
  using R = GetDirectoryInfoRequest;
  static const json::TypeInfo& info =
      json::RecordContract<R>("GetDirectoryInfoRequest")
          .Member("DirectoryUID", &R::DirectoryUID)
          .Base<RepositoryBranchRequest>()
          .Constructor<std::optional<std::string>, std::optional<std::string>, std::uint64_t>(
              {"repositoryName", "branchName", "directoryUID"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(QueryFileOpsChangedRequest) {
  using R = QueryFileOpsChangedRequest;
  static const json::TypeInfo& info =
      json::RecordContract<R>("QueryFileOpsChangedRequest")
          .Member("TimeStamp", &R::TimeStamp)
          .Base<RepositoryBranchRequest>()
          .Constructor<std::optional<std::string>, std::optional<std::string>, std::uint64_t>(
              {"repositoryName", "branchName", "timeStamp"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(RequestFileOpsRequest) {
  using R = RequestFileOpsRequest;
  // The argument is spelled "knownIDs" after the constructor's parameter, while the member is
  // "KnownIds"; the two spellings differ in more than the first letter.
  static const json::TypeInfo& info =
      json::RecordContract<R>("RequestFileOpsRequest")
          .Member("KnownIds", &R::KnownIds)
          .Base<RepositoryBranchRequest>()
          .Constructor<std::optional<std::string>, std::optional<std::string>, std::optional<UInt64List>>(
              {"repositoryName", "branchName", "knownIDs"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(SubmitFileOperationsRequest) {
  using R = SubmitFileOperationsRequest;
  static const json::TypeInfo& info = json::RecordContract<R>("SubmitFileOperationsRequest")
                                          .Member("Workspace", &R::Workspace)
                                          .Member("Description", &R::Description)
                                          .Member("FileOperationsIDs", &R::FileOperationsIDs)
                                          .Base<RepositoryBranchRequest>()
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(SubmitFileOpsResult) {
  using R = SubmitFileOpsResult;
  // FTContract holds keys and a token, yet nothing is marked secret here: those marks stand in the
  // contract of FileServerPushContractRequest.
  static const json::TypeInfo& info = json::RecordContract<R>("SubmitFileOpsResult")
                                          .Member("Errors", &R::Errors)
                                          .Member("FTContract", &R::FTContract)
                                          .Member("IgnoredFileOpIds", &R::IgnoredFileOpIds)
                                          .Member("AssignedId", &R::AssignedId)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(QuerySubmitProgressRequest) {
  using R = QuerySubmitProgressRequest;
  // ContractId corresponds to the Id of the push contract that SubmitFileOpsResult returns in
  // FTContract.
  static const json::TypeInfo& info =
      json::RecordContract<R>("QuerySubmitProgressRequest")
          .Member("ContractId", &R::ContractId)
          .Base<RepositoryBranchRequest>()
          .Constructor<std::optional<std::string>, std::optional<std::string>, std::uint64_t>(
              {"repositoryName", "branchName", "contractId"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(RequestChangeListsRequest) {
  using R = RequestChangeListsRequest;
  // SettledCLID is a member but not a constructor argument, so an object fresh from the
  // constructor has it null. Null must stay distinct from 0, since the presence of the value
  // selects how change lists are reported.
  static const json::TypeInfo& info =
      json::RecordContract<R>("RequestChangeListsRequest")
          .Member("StartCLID", &R::StartCLID)
          .Member("SettledCLID", &R::SettledCLID)
          .Base<RepositoryBranchRequest>()
          .Constructor<std::optional<std::string>, std::optional<std::string>, std::uint64_t>(
              {"repositoryName", "branchName", "startCLID"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(RefreshWorkspaceRepositoryBranchRequest) {
  using R = RefreshWorkspaceRepositoryBranchRequest;
  // Five arguments for six values: SettledCLID is again set only as a member. startCLID and
  // fileOpsTimeStamp have the same type, so exchanging their names would compile and mix up a
  // change list id with a time stamp.
  static const json::TypeInfo& info =
      json::RecordContract<R>("RefreshWorkspaceRepositoryBranchRequest")
          .Member("StartCLID", &R::StartCLID)
          .Member("SettledCLID", &R::SettledCLID)
          .Member("FileOpsTimeStamp", &R::FileOpsTimeStamp)
          .Member("KnownFileOpIDs", &R::KnownFileOpIDs)
          .Base<RepositoryBranchRequest>()
          .Constructor<std::optional<std::string>, std::optional<std::string>, std::uint64_t, std::uint64_t,
                       std::optional<UInt64List>>(
              {"repositoryName", "branchName", "startCLID", "fileOpsTimeStamp", "knownFileOpIDs"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(RefreshWorkspaceRequest) {
  using R = RefreshWorkspaceRequest;
  // No base contract is added, as the type derives straight from TavrinRequest and has no
  // repository or branch of its own; those names belong to the entries. The entries are optional
  // values, which is why Validate tests each one for null.
  static const json::TypeInfo& info = json::RecordContract<R>("RefreshWorkspaceRequest")
                                          .Member("RepositoryBranches", &R::RepositoryBranches)
                                          .Member("StashTimeStamp", &R::StashTimeStamp)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(RequestChangeListAttachmentsRequest) {
  using R = RequestChangeListAttachmentsRequest;
  static const json::TypeInfo& info =
      json::RecordContract<R>("RequestChangeListAttachmentsRequest")
          .Member("CLIDs", &R::CLIDs)
          .Base<RepositoryBranchRequest>()
          .Constructor<std::optional<std::string>, std::optional<std::string>, std::optional<UInt64List>>(
              {"repositoryName", "branchName", "clids"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(QueryChangeListAttachmentsChangedRequest) {
  using R = QueryChangeListAttachmentsChangedRequest;
  static const json::TypeInfo& info =
      json::RecordContract<R>("QueryChangeListAttachmentsChangedRequest")
          .Member("TimeStamp", &R::TimeStamp)
          .Base<RepositoryBranchRequest>()
          .Constructor<std::optional<std::string>, std::optional<std::string>, std::uint64_t>(
              {"repositoryName", "branchName", "timeStamp"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(SubmitChangeListAttachmentRequest) {
  using R = SubmitChangeListAttachmentRequest;
  // A request built through this constructor has a blank key already replaced by the one derived
  // from the file name, so Validate then sees the derived key. The types alternate between numbers
  // and optional strings, but key and originalFilename are neighbours of one type and must keep
  // their order.
  static const json::TypeInfo& info =
      json::RecordContract<R>("SubmitChangeListAttachmentRequest")
          .Member("CLID", &R::CLID)
          .Member("Key", &R::Key)
          .Member("OriginalFilename", &R::OriginalFilename)
          .Member("Size", &R::Size)
          .Base<RepositoryBranchRequest>()
          .Constructor<std::optional<std::string>, std::optional<std::string>, std::uint64_t,
                       std::optional<std::string>, std::optional<std::string>, std::int64_t>(
              {"repositoryName", "branchName", "clid", "key", "originalFilename", "size"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(SubmitChangeListAttachmentResult) {
  using R = SubmitChangeListAttachmentResult;
  static const json::TypeInfo& info = json::RecordContract<R>("SubmitChangeListAttachmentResult")
                                          .Member("FTContract", &R::FTContract)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(RequestPullChangeListAttachmentRequest) {
  using R = RequestPullChangeListAttachmentRequest;
  // Key and CLID together name the attachment, within the repository and branch that the base
  // contract contributes.
  static const json::TypeInfo& info =
      json::RecordContract<R>("RequestPullChangeListAttachmentRequest")
          .Member("CLID", &R::CLID)
          .Member("Key", &R::Key)
          .Base<RepositoryBranchRequest>()
          .Constructor<std::optional<std::string>, std::optional<std::string>, std::uint64_t,
                       std::optional<std::string>>({"repositoryName", "branchName", "clid", "key"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(DeleteChangeListAttachmentRequest) {
  using R = DeleteChangeListAttachmentRequest;
  // Has the same members and constructor arguments as the pull request above, so only the type
  // tells a deletion from a pull.
  static const json::TypeInfo& info =
      json::RecordContract<R>("DeleteChangeListAttachmentRequest")
          .Member("CLID", &R::CLID)
          .Member("Key", &R::Key)
          .Base<RepositoryBranchRequest>()
          .Constructor<std::optional<std::string>, std::optional<std::string>, std::uint64_t,
                       std::optional<std::string>>({"repositoryName", "branchName", "clid", "key"})
          .Build();
  return info;
}

}  // namespace tavrin
