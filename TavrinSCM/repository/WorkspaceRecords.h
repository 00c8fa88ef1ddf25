#pragma once
// Records of a workspace on the user's machine: its description (settings and preferred file
// servers), its change lists, and one repository link's part of a refresh request.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Common/Json/JsonContract.h"
#include "TavrinSCM/repository/RepositoryRecords.h"

namespace tavrin {

// The description of one workspace (its file in "workspaces/").
struct WorkspaceDesc : json::Record {
  // A file server and the endpoint by which this workspace reaches it.
  struct PreferredEndpoint {
    std::optional<std::string> FSName;
    std::optional<std::string> Endpoint;  // "host:port"
  };

  std::optional<std::string> ServerName;
  std::optional<std::string> ServerGUID;
  std::optional<::tavrin::RepositoryMap> RepositoryMap;  // the layout of branches in the workspace
  std::optional<std::string> WorkspacePath;
  std::optional<std::string> Name;
  std::optional<std::string> Username;
  std::uint64_t MostRecentCLID = 0;
  std::optional<PreferredEndpoint> PrimaryFS;
  std::optional<PreferredEndpoint> SecondaryFS;
  bool ShowIgnoredFiles = false;
  bool ShowOnlyIgnoredFiles = false;
  bool ShowDeletedFiles = false;
  bool ShowAccessRightsOnFiles = false;
  bool ShowRepositoryOnFiles = false;
  bool HardResetRequested = false;
};
TAVRIN_JSON_CONTRACT(WorkspaceDesc);
TAVRIN_JSON_CONTRACT(WorkspaceDesc::PreferredEndpoint);

// One workspace change list. The list of files is guarded by the change list's own lock: every
// operation on it, and every copy of it, holds that lock.
class WorkspaceCL : public json::Record {
 public:
  static constexpr std::string_view DefaultName = "default";

  std::uint64_t Id = 0;                          // 0 is the workspace's default change list
  std::optional<std::string> Date;               // creation time, local, in the culture's general form
  std::int32_t RevisionCount = 0;                // revisions stashed from it
  std::optional<std::string> RevisionStashGUID;  // the stash that holds those revisions
  std::optional<std::string> Description;
  std::int64_t Timestamp = 0;  // creation time: UTC ticks without the kind bits
  std::optional<std::string> User;
  std::optional<std::string> GUID = NewGuidString();
  std::optional<std::string> StashBinding = NewGuidString();  // carried by the stashes made from it

  WorkspaceCL() = default;
  // Copies take the source's list under its lock; the copy has a lock of its own.
  WorkspaceCL(const WorkspaceCL& other);
  WorkspaceCL(WorkspaceCL&& other) noexcept;
  WorkspaceCL& operator=(const WorkspaceCL& other);
  WorkspaceCL& operator=(WorkspaceCL&& other) noexcept;
  ~WorkspaceCL() override = default;

  // "CL-" and the id; "default" for id 0.
  std::string Name() const;
  static std::string FormatId(std::uint64_t id);
  // Blank text fails; otherwise the trimmed text must be an unsigned decimal number (a leading
  // sign accepted). The "CL-" form is not accepted. `id` is 0 on failure.
  static bool TryParseId(std::string_view text, std::uint64_t& id);

  // Appends the WUID unless the list holds it.
  void AddFile(std::uint64_t wuid);
  void RemoveFile(std::uint64_t wuid);
  bool Contains(std::uint64_t wuid) const;
  std::vector<std::uint64_t> GetCopyOfAllFileWUIDs() const;
  std::size_t GetFileCount() const;
  // Replaces the list as given.
  void SetFiles(std::vector<std::uint64_t> wuids);

  // A new change list with its own lock and a copy of every member.
  WorkspaceCL CloneMe() const;
  // Gives `target` the same members, with its own copy of the file list.
  void CopyTo(WorkspaceCL& target) const;

 private:
  void AssignFrom(const WorkspaceCL& other);

  // Drops the places of removed files once they outnumber the files.
  void CompactLocked();

  mutable std::mutex m_lock;
  // The files in the order they were added, with the places of removed ones left behind: a place
  // holds a file only while m_positions maps its WUID to that place. So adding, removing and
  // finding a file cost the same for a list of a hundred thousand files as for one of ten.
  std::vector<std::uint64_t> m_filesByWUID;
  std::unordered_map<std::uint64_t, std::size_t> m_positions;
};
TAVRIN_JSON_CONTRACT(WorkspaceCL);

// One repository link's part of a refresh request.
struct WorkspaceRefreshRepositoryBranchRequestEntry : json::Record {
  std::optional<std::string> RepositoryName;
  std::optional<std::string> BranchName;
  std::uint64_t StartCLID = 0;               // change lists after this one are wanted
  std::optional<std::uint64_t> SettledCLID;  // as in RequestChangeListsRequest
  std::uint64_t FileOpsTimeStamp = 0;        // the branch's file-operation stamp last applied; 0 = none
  std::optional<std::vector<std::uint64_t>> KnownFileOpIDs = std::vector<std::uint64_t>();

  // KnownFileOpIDs present, and valid repository and branch names.
  bool Validate() const;
};
TAVRIN_JSON_CONTRACT(WorkspaceRefreshRepositoryBranchRequestEntry);

}  // namespace tavrin
