/*
 * Decides whether stash requests are well formed and maps them, with one result type, to JSON. The
 * Validate overrides judge the data a request carries, while HasCanonicalPaths walks a submitted
 * stash and its previous revisions to test names and paths. Validation just reads, except in
 * SubmitStashAttachmentRequest, which may fill its key on the way and so has to run before the key
 * is used. Each contract function builds its type description on the first call and hands out the
 * same object afterwards.
 */
#include "TavrinSCM/repository/StashRequests.h"

#include "Common/files/UtilsPaths.h"

namespace tavrin {

using Validation = TavrinRequest::Validation;

// One bad GUID rejects the whole request; nothing is filtered out. An empty list fails like a null
// one.
bool QueryStashRequest::Validate() const {
  if (!StashGUIDs || StashGUIDs->empty()) return false;
  for (const auto& guid : *StashGUIDs)
    if (!Validation::IsValidString(guid, 1, 64)) return false;
  return true;
}

bool SubmitStashRequest::Validate() const { return Stash && Stash->IsValid(); }

// Looks at the form of names and paths alone. The lambda judges one revision on its own; the code
// after it applies it to the current stash and then to the previous revisions, stopping at the
// first failure.
bool SubmitStashRequest::HasCanonicalPaths() const {
  auto revisionCanonical = [&](const StashChangeList& stash) {
    if (!Validation::IsCanonicalWorkspaceName(stash.Workspace)) return false;
    if (stash.RepositoryMap && !stash.RepositoryMap->HasCanonicalPaths()) return false;
    // A null operation list counts as empty here. value_or returns a copy, which the loop keeps
    // alive until it ends; the copy shares the operations themselves through their pointers.
    for (const auto& op : stash.StashOperations.value_or(StashChangeList::OperationList())) {
      // Null entries are skipped, because the tests below dereference op. Both paths and both move
      // records must pass.
      if (op &&
          (!Validation::IsCanonicalRepositoryPath(op->File) ||
           !Validation::IsCanonicalRepositoryPath(op->WorkspaceFile) ||
           !ChangeList::MoveInformation::IsCanonical(op->MS) || !ChangeList::MoveInformation::IsCanonical(op->MD)))
        return false;
    }
    return true;
  };
  // No stash means no paths to object to, so the answer is true; Validate is what turns such a
  // request down. This has to precede the dereference below.
  if (!Stash) return true;
  if (!revisionCanonical(*Stash)) return false;
  for (const auto& revision : Stash->PreviousRevisions.value_or(StashChangeList::RevisionList())) {
    if (revision && !revisionCanonical(*revision)) return false;
  }
  return true;
}

bool EditStashRequest::Validate() const {
  return Validation::IsValidString(GUID, 1, 64) && Validation::IsValidDescription(Description);
}

bool DeleteStashRequest::Validate() const { return Validation::IsValidString(StashGUID, 1, 64); }

bool RequestStashAttachmentsRequest::Validate() const { return Validation::IsValidString(StashGUID, 1, 64); }

// Although const, this can write to the mutable Key, so threads sharing a request must not
// validate it at the same time. The fill also outlasts a later failure: with a valid GUID, a blank
// key and a 300-character file name, Key already holds that name when false is returned.
bool SubmitStashAttachmentRequest::Validate() const {
  if (!Validation::IsValidString(StashGUID, 1, 64)) return false;
  // Must run before the key test, which would otherwise refuse a blank key. With no key and the
  // file name Notes.TXT, Key becomes Notes.TXT and the test sees notes.txt; the lower-cased text
  // is not stored.
  if (Validation::IsBlank(Key) && !Validation::IsBlank(OriginalFilename)) Key = OriginalFilename;
  // IsBlank is asked first so that *Key is read only when there is text; it also catches key and
  // file name both being blank.
  if (Validation::IsBlank(Key) || !Validation::IsValidChangeListAttachmentKey(Utils::ToLowerInvariant(*Key)))
    return false;
  if (!Validation::IsValidString(OriginalFilename, 1, 256)) return false;
  return Size >= 0;
}

// The key is tested as given, without the lower-casing or the file name fallback that
// SubmitStashAttachmentRequest applies.
bool RequestPullStashAttachmentRequest::Validate() const {
  return Validation::IsValidString(StashGUID, 1, 64) && Validation::IsValidChangeListAttachmentKey(Key);
}

bool DeleteStashAttachmentRequest::Validate() const {
  return Validation::IsValidString(StashGUID, 1, 64) && Validation::IsValidChangeListAttachmentKey(Key);
}

// ---------------------------------------------------------------------------------------------
// Contracts

TAVRIN_JSON_CONTRACT(QueryStashChangedRequest) {
  using R = QueryStashChangedRequest;
  static const json::TypeInfo& info = json::RecordContract<R>("QueryStashChangedRequest")
                                          .Member("TimeStamp", &R::TimeStamp)
                                          .Constructor<std::uint64_t>({"timestamp"})
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(QueryStashRequest) {
  using R = QueryStashRequest;
  static const json::TypeInfo& info =
      json::RecordContract<R>("QueryStashRequest")
          .Member("StashGUIDs", &R::StashGUIDs)
          .Constructor<std::optional<std::vector<std::optional<std::string>>>>({"stashGUIDs"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(SubmitStashRequest) {
  using R = SubmitStashRequest;
  static const json::TypeInfo& info = json::RecordContract<R>("SubmitStashRequest")
                                          .Member("Stash", &R::Stash)
                                          .Member("ReplaceExistingStash", &R::ReplaceExistingStash)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(EditStashRequest) {
  using R = EditStashRequest;
  // The guid and description share a type, as do owners and viewers, so swapping two names in the
  // list would still compile; keep them in the constructor's order.
  static const json::TypeInfo& info =
      json::RecordContract<R>("EditStashRequest")
          .Member("GUID", &R::GUID)
          .Member("Description", &R::Description)
          .Member("Owners", &R::Owners)
          .Member("Viewers", &R::Viewers)
          .Constructor<std::optional<std::string>, std::optional<std::string>, std::optional<std::vector<std::int32_t>>,
                       std::optional<std::vector<std::int32_t>>>({"guid", "description", "owners", "viewers"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(DeleteStashRequest) {
  using R = DeleteStashRequest;
  static const json::TypeInfo& info = json::RecordContract<R>("DeleteStashRequest")
                                          .Member("StashGUID", &R::StashGUID)
                                          .Constructor<std::optional<std::string>>({"stashGUID"})
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(QuerySubmitStashProgressRequest) {
  using R = QuerySubmitStashProgressRequest;
  static const json::TypeInfo& info = json::RecordContract<R>("QuerySubmitStashProgressRequest")
                                          .Member("ContractId", &R::ContractId)
                                          .Constructor<std::uint64_t>({"contractId"})
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(RequestStashAttachmentsRequest) {
  using R = RequestStashAttachmentsRequest;
  static const json::TypeInfo& info = json::RecordContract<R>("RequestStashAttachmentsRequest")
                                          .Member("StashGUID", &R::StashGUID)
                                          .Constructor<std::optional<std::string>>({"stashGUID"})
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(SubmitStashAttachmentRequest) {
  using R = SubmitStashAttachmentRequest;
  // Key is bound directly, so a request validated before it is written out carries the key that
  // Validate filled in.
  static const json::TypeInfo& info =
      json::RecordContract<R>("SubmitStashAttachmentRequest")
          .Member("StashGUID", &R::StashGUID)
          .Member("Key", &R::Key)
          .Member("OriginalFilename", &R::OriginalFilename)
          .Member("Size", &R::Size)
          .Constructor<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                       std::int64_t>({"stashGUID", "key", "originalFilename", "size"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(SubmitStashAttachmentResult) {
  using R = SubmitStashAttachmentResult;
  static const json::TypeInfo& info = json::RecordContract<R>("SubmitStashAttachmentResult")
                                          .Member("FTContract", &R::FTContract)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(RequestPullStashAttachmentRequest) {
  using R = RequestPullStashAttachmentRequest;
  static const json::TypeInfo& info =
      json::RecordContract<R>("RequestPullStashAttachmentRequest")
          .Member("StashGUID", &R::StashGUID)
          .Member("Key", &R::Key)
          .Constructor<std::optional<std::string>, std::optional<std::string>>({"stashGUID", "key"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(DeleteStashAttachmentRequest) {
  using R = DeleteStashAttachmentRequest;
  static const json::TypeInfo& info =
      json::RecordContract<R>("DeleteStashAttachmentRequest")
          .Member("StashGUID", &R::StashGUID)
          .Member("Key", &R::Key)
          .Constructor<std::optional<std::string>, std::optional<std::string>>({"stashGUID", "key"})
          .Build();
  return info;
}

}  // namespace tavrin
