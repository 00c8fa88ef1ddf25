#pragma once
// Stashes: named, revisable snapshots of a workspace's changed files, kept on the server or only
// in the workspace that made them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "Common/base/TavrinResult.h"
#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/repository/RepositoryRecords.h"

namespace tavrin {

// One stash revision.
struct StashChangeList : json::Record {
  // One stashed file (JSON type name StashOperation).
  struct Operation {
    std::optional<std::string> Repository;
    std::optional<std::string> Branch;
    std::optional<std::string> File;  // repository path
    std::uint64_t RUID = 0;
    std::optional<std::string> WorkspaceFile;  // workspace-relative path
    std::uint64_t WUID = 0;
    std::uint64_t RepositoryLinkUID = 0;
    std::optional<std::string> Op;  // operation name
    std::uint32_t R = 0;            // revision the change is based on
    std::int64_t FS = 0;            // file size
    UInt128 MD5 = 0;
    std::shared_ptr<ChangeList::MoveInformation> MS;
    std::shared_ptr<ChangeList::MoveInformation> MD;

    // Valid repository and branch names, valid file names, Op of 1 to 10 characters.
    bool IsValid() const;
  };

  using OperationList = std::vector<std::shared_ptr<Operation>>;
  using RevisionList = std::vector<std::shared_ptr<StashChangeList>>;

  bool IsLocal = false;               // kept only in the workspace that made it
  bool IsChangeListRevision = false;  // made as a revision of a workspace change list
  std::uint64_t Id = 0;               // server-wide stash number; 0 until one is allocated
  std::optional<std::string> Description;
  std::optional<std::string> User;
  std::optional<std::string> Workspace;
  std::int64_t Timestamp = 0;               // local ticks without the kind bits
  std::optional<std::string> GUID;          // names the stash on the server
  std::optional<std::string> StashBinding;  // of the workspace change list it was made from
  std::optional<OperationList> StashOperations = OperationList();
  std::optional<::tavrin::RepositoryMap> RepositoryMap;  // the workspace's layout when it was made
  std::optional<std::vector<std::int32_t>> Owners = std::vector<std::int32_t>();
  std::optional<std::vector<std::int32_t>> Reviewers = std::vector<std::int32_t>();
  UInt128 Hash = 0;                                                // carried as read
  std::optional<RevisionList> PreviousRevisions = RevisionList();  // earlier revisions, oldest first

  // The number of previous revisions plus 1 (1 when the list is null).
  std::int32_t NumRevisions() const;
  // "ST-" and Id; null while Id is 0.
  std::optional<std::string> Name() const;
  static std::string FormatId(std::uint64_t id);

  // Valid description, user and workspace names, GUID of 1 to 64 characters, a valid repository
  // map, and at least one operation, every one present and valid.
  bool IsValid() const;
  // Whether this stash or one of its previous revisions has the GUID (ordinal).
  bool DoesContainRevision(std::string_view guid) const;
  // This stash when its GUID matches, else the first previous revision that does, else null.
  const StashChangeList* GetRevision(std::string_view guid) const;
  StashChangeList* GetRevision(std::string_view guid);

  // How a stashed file differs from another stash: "" when the other stash is null, "added" when
  // it has no operation for the WUID, "modified" when its first such operation has another MD5,
  // "" when the digests are equal.
  static std::string DiffAgainstOtherStash(const Operation& operation, const StashChangeList* other);
};
TAVRIN_JSON_CONTRACT(StashChangeList);
TAVRIN_JSON_CONTRACT(StashChangeList::Operation);

// Stashes by GUID, as the workspace keeps its local and remote stash lists.
using StashChangeListMap = OrderedMap<std::string, std::shared_ptr<StashChangeList>>;

// The result of a workspace's stash request.
struct StashChangeListResult : TavrinResult {
  std::shared_ptr<StashChangeList> NewStashChangeList;  // null when the request failed

  StashChangeListResult() = default;
  explicit StashChangeListResult(ResultCode code) : TavrinResult(code) {}
  StashChangeListResult(ResultCode code, std::shared_ptr<StashChangeList> stash)
      : TavrinResult(code), NewStashChangeList(std::move(stash)) {}
};
TAVRIN_JSON_CONTRACT(StashChangeListResult);

}  // namespace tavrin
