/*
 * Checks, copies and maps to JSON the pending file operations and the requests and results that
 * carry them. A request can be checked in two separate passes: Validate looks at presence, names
 * and lengths, while HasCanonicalPaths looks at the form of paths, workspace names and move ends.
 * A request that passes one can still fail the other. The contracts in the second half pair JSON
 * names with members and are built on first use.
 */
#include "TavrinSCM/repository/FileOperation.h"

namespace tavrin {

using Validation = TavrinRequest::Validation;

// Five of the eight parameters are optional strings, so swapped arguments still compile. Members
// not set here keep their defaults: SID 0, no user, no move ends, size and MD5 0, Obliterate
// false.
FileOperation::FileOperation(std::optional<std::string> repo, std::optional<std::string> branch,
                             std::uint64_t repositoryLink, std::optional<std::string> workspace,
                             std::optional<std::string> file, std::uint64_t ruid, std::optional<std::string> op,
                             std::uint32_t revision)
    : W(std::move(workspace)),
      Repo(std::move(repo)),
      B(std::move(branch)),
      RL(repositoryLink),
      Op(std::move(op)),
      F(std::move(file)),
      RUID(ruid),
      R(revision) {}

bool FileOperation::IsValid() const {
  // An absent user passes; a present one, even an empty string, goes through the user name check.
  if (U && !Validation::IsValidUsername(U)) return false;
  // The ids, the revision, the size and the move ends are not looked at here, so an operation with
  // RUID 0 can be valid.
  return Validation::IsValidName(W, 1, 64) && Validation::IsValidRepositoryName(Repo) &&
         Validation::IsValidBranchName(B) && Validation::IsValidString(Op, 1, 10) &&
         Validation::IsValidString(F, 1, 4096);
}

FileOperation FileOperation::CloneMe() const {
  FileOperation copy = *this;
  // A copied obliterate becomes a plain operation with the same Op; a caller that wants the flag
  // has to set it again on the copy.
  copy.Obliterate = false;
  return copy;
}

bool FileOpRequest::Validate() const {
  if (!RepositoryBranchRequest::Validate()) return false;
  // Absence is tested before the list is dereferenced; the loop below relies on that.
  if (!FileOperations || FileOperations->empty()) return false;
  // One bad entry rejects the whole request: with three operations of which the second is null,
  // the result is false and the third is not examined.
  for (const auto& op : *FileOperations)
    if (!op || !op->IsValid()) return false;
  return true;
}

bool FileOpRequest::HasCanonicalPaths() const {
  // An absent list, like a null entry below, has no path to object to and passes; Validate is what
  // rejects both.
  if (!FileOperations) return true;
  for (const auto& op : *FileOperations) {
    if (!op) continue;
    // The move ends are passed on unconditionally, so IsCanonical receives a null pointer for an
    // operation that is not part of a move.
    if (!Validation::IsCanonicalRepositoryPath(op->F) || !Validation::IsCanonicalWorkspaceName(op->W) ||
        !ChangeList::MoveInformation::IsCanonical(op->MS) || !ChangeList::MoveInformation::IsCanonical(op->MD))
      return false;
  }
  return true;
}

// Inside this body F is the alias for the record type, so &F::F is the path member. The quoted
// names are the JSON names; changing one changes the format that is read and written.
TAVRIN_JSON_CONTRACT(FileOperation) {
  using F = FileOperation;
  // The function-local static is built once, on the first call, even with several threads; later
  // calls return the same object.
  static const json::TypeInfo& info = json::RecordContract<F>("FileOperation")
                                          .Member("SID", &F::SID)
                                          .Member("U", &F::U)
                                          .Member("W", &F::W)
                                          .Member("Repo", &F::Repo)
                                          .Member("B", &F::B)
                                          .Member("RL", &F::RL)
                                          .Member("Op", &F::Op)
                                          .Member("Obliterate", &F::Obliterate)
                                          .Member("F", &F::F)
                                          .Member("RUID", &F::RUID)
                                          .Member("R", &F::R)
                                          .Member("MS", &F::MS)
                                          .Member("MD", &F::MD)
                                          .Member("FS", &F::FS)
                                          .Member("MD5", &F::MD5, json::Converter<UInt128JsonConverter>)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(FileOperationList) {
  static const json::TypeInfo& info = json::RecordContract<FileOperationList>("FileOperationList")
                                          .Member("FileOps", &FileOperationList::FileOps)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(FileOperationSubmitInfo) {
  using S = FileOperationSubmitInfo;
  static const json::TypeInfo& info = json::RecordContract<S>("FileOperationSubmitInfo")
                                          .Member("OperationId", &S::OperationId)
                                          .Member("Revision", &S::Revision)
                                          .Member("FileSize", &S::FileSize)
                                          .Member("MD5", &S::MD5, json::Converter<UInt128JsonConverter>)
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(FileOpRequest) {
  static const json::TypeInfo& info = json::RecordContract<FileOpRequest>("FileOpRequest")
                                          .Member("FileOperations", &FileOpRequest::FileOperations)
                                          .Base<RepositoryBranchRequest>()
                                          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(FileOpResult) {
  static const json::TypeInfo& info = json::RecordContract<FileOpResult>("FileOpResult")
                                          .Member("FileOpsToAdd", &FileOpResult::FileOpsToAdd)
                                          .Member("FileOpIDsToRemove", &FileOpResult::FileOpIDsToRemove)
                                          .Member("Errors", &FileOpResult::Errors)
                                          .Base<TavrinResult>()
                                          .Build();
  return info;
}

// The constructor names stand in the order of the parameter types beside them, so a change to the
// constructor in the header has to be repeated here.
TAVRIN_JSON_CONTRACT(DeleteFileOpRequest) {
  static const json::TypeInfo& info =
      json::RecordContract<DeleteFileOpRequest>("DeleteFileOpRequest")
          .Member("OpIds", &DeleteFileOpRequest::OpIds)
          .Base<RepositoryBranchRequest>()
          .Constructor<std::optional<std::string>, std::optional<std::string>, std::optional<UInt64List>>(
              {"repositoryName", "branchName", "opIDs"})
          .Build();
  return info;
}

}  // namespace tavrin
