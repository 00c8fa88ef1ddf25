/*
 * Validates stash change lists, finds their revisions, compares their files and describes them to
 * the JSON layer. A list carries its earlier revisions in PreviousRevisions, while the object
 * itself is the current one, so counting and lookup treat it as one more revision beside that
 * list. Validation runs from the list's own texts through its repository map to its operations and
 * stops at the first failure. The revision count and the name are computed on request, not stored.
 */
#include "TavrinSCM/repository/Stash.h"

#include "Common/base/TavrinRequest.h"

namespace tavrin {

using Validation = TavrinRequest::Validation;

// Covers the five texts; the numeric fields are not looked at. Op is checked for length alone, so
// the result does not say that it names a known operation.
bool StashChangeList::Operation::IsValid() const {
  return Validation::IsValidRepositoryName(Repository) && Validation::IsValidBranchName(Branch) &&
         Validation::IsValidFilename(File) && Validation::IsValidFilename(WorkspaceFile) &&
         Validation::IsValidString(Op, 1, 10);
}

std::int32_t StashChangeList::NumRevisions() const {
  // The added 1 is the current revision: three previous ones give 4, and an absent or empty list
  // gives 1. Absent entries count too, since the size is used.
  return PreviousRevisions ? static_cast<std::int32_t>(PreviousRevisions->size()) + 1 : 1;
}

std::string StashChangeList::FormatId(std::uint64_t id) { return "ST-" + std::to_string(id); }

std::optional<std::string> StashChangeList::Name() const {
  // Id 0 has no name. FormatId makes no such exception and would give "ST-0", so the test has to
  // come first.
  if (Id == 0) return std::nullopt;
  return FormatId(Id);
}

// Judges the current revision: Id and PreviousRevisions are not examined, and an absent or empty
// operation list fails.
bool StashChangeList::IsValid() const {
  if (!Validation::IsValidDescription(Description) || !Validation::IsValidUsername(User) ||
      !Validation::IsValidWorkspaceName(Workspace) || !Validation::IsValidString(GUID, 1, 64))
    return false;
  if (!RepositoryMap || !RepositoryMap->IsValid()) return false;
  if (!StashOperations || StashOperations->empty()) return false;
  for (const auto& op : *StashOperations)
    if (!op || !op->IsValid()) return false;
  return true;
}

bool StashChangeList::DoesContainRevision(std::string_view guid) const { return GetRevision(guid) != nullptr; }

const StashChangeList* StashChangeList::GetRevision(std::string_view guid) const {
  // The current revision is tried first and wins if an earlier one has the same GUID. The search
  // goes one level deep: lists nested inside a previous revision are not visited. The returned
  // pointer carries no ownership and must not outlive the revision.
  if (GUID && *GUID == guid) return this;
  if (!PreviousRevisions) return nullptr;
  for (const auto& revision : *PreviousRevisions)
    if (revision && revision->GUID && *revision->GUID == guid) return revision.get();
  return nullptr;
}

StashChangeList* StashChangeList::GetRevision(std::string_view guid) {
  return const_cast<StashChangeList*>(static_cast<const StashChangeList&>(*this).GetRevision(guid));
}

// Tells how a file of this stash differs from `other`, matching by WUID and then comparing MD5.
// For WUID 7, an equal MD5 gives "", a different one "modified", and no operation with WUID 7
// "added". A changed path or Op with the same content therefore also gives "". Files found in
// `other` alone are not reported.
std::string StashChangeList::DiffAgainstOtherStash(const Operation& operation, const StashChangeList* other) {
  if (other == nullptr) return {};
  // An absent operation list falls through to "added", whereas an absent stash has already
  // returned the empty text.
  if (other->StashOperations)
    for (const auto& candidate : *other->StashOperations)
      if (candidate && candidate->WUID == operation.WUID) return candidate->MD5 != operation.MD5 ? "modified" : "";
  return "added";
}

TAVRIN_JSON_CONTRACT(StashChangeList::Operation) {
  using O = StashChangeList::Operation;
  // The 128-bit MD5 goes through its own converter, as does Hash in the change list's contract.
  static const json::TypeInfo& info = json::RecordContract<O>("StashOperation")
                                          .Member("Repository", &O::Repository)
                                          .Member("Branch", &O::Branch)
                                          .Member("File", &O::File)
                                          .Member("RUID", &O::RUID)
                                          .Member("WorkspaceFile", &O::WorkspaceFile)
                                          .Member("WUID", &O::WUID)
                                          .Member("RepositoryLinkUID", &O::RepositoryLinkUID)
                                          .Member("Op", &O::Op)
                                          .Member("R", &O::R)
                                          .Member("FS", &O::FS)
                                          .Member("MD5", &O::MD5, json::Converter<UInt128JsonConverter>)
                                          .Member("MS", &O::MS)
                                          .Member("MD", &O::MD)
                                          .Build();
  return info;
}

// NumRevisions and Name are written only: both are derived from PreviousRevisions and Id.
TAVRIN_JSON_CONTRACT(StashChangeList) {
  using S = StashChangeList;
  static const json::TypeInfo& info = json::RecordContract<S>("StashChangeList")
                                          .Member("IsLocal", &S::IsLocal)
                                          .Member("IsChangeListRevision", &S::IsChangeListRevision)
                                          .Getter("NumRevisions", &S::NumRevisions)
                                          .Member("Id", &S::Id)
                                          .Getter("Name", &S::Name)
                                          .Member("Description", &S::Description)
                                          .Member("User", &S::User)
                                          .Member("Workspace", &S::Workspace)
                                          .Member("Timestamp", &S::Timestamp)
                                          .Member("GUID", &S::GUID)
                                          .Member("StashBinding", &S::StashBinding)
                                          .Member("StashOperations", &S::StashOperations)
                                          .Member("RepositoryMap", &S::RepositoryMap)
                                          .Member("Owners", &S::Owners)
                                          .Member("Reviewers", &S::Reviewers)
                                          .Member("Hash", &S::Hash, json::Converter<UInt128JsonConverter>)
                                          .Member("PreviousRevisions", &S::PreviousRevisions)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(StashChangeListResult) {
  // Registers the result's own member before those taken over from TavrinResult.
  static const json::TypeInfo& info = json::RecordContract<StashChangeListResult>("StashChangeListResult")
                                          .Member("NewStashChangeList", &StashChangeListResult::NewStashChangeList)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

}  // namespace tavrin
