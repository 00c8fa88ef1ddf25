#pragma once
// Branch: everything the server keeps for one branch of one repository. The submitted change lists
// (its own and, for a child branch, those it inherits from its parent up to its root CLID), the file
// and folder entries derived from them, the users' pending file operations, the attachment records
// of its change lists, and its own copies of the user database, the file-server database and the
// access rules.
//
// Storage, below "<server root>Repos/<repository>/Branches/<branch>/":
//   ChangeLists/<CLID div 1000>/<CLID div 100>/<CLID>.json            one ChangeList
//   ChangeLists/<CLID div 1000>/digest.json                           the ChangeLists of that thousand
//   ChangeListMetadata/<CLID div 1000>/<(CLID mod 1000) div 100>/<CLID>.json   its attachment records
//   FileOps/ops.json                                                  every pending FileOperation
// Every file is written with the safe save (".tmp", ".backup", rename) and read back from its
// ".backup" when the file itself is missing or damaged. A thousand's digest may lag behind its
// change-list files: a load reads the files it does not list, and writes it again whole.
//
// Thread contract: a branch is used from its repository's thread only. The exceptions are the
// access rules and the attachment records, which take their own locks, so that the server may
// replace the rules and read them from other threads.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Common/Json/JsonTypes.h"
#include "Common/base/LogManager.h"
#include "Common/base/RequestType.h"
#include "Common/base/TavrinResult.h"
#include "Server/repository/FileEntry.h"
#include "TavrinSCM/admin/AccessRules.h"
#include "TavrinSCM/admin/Users.h"
#include "TavrinSCM/fileserver/FileServerRecords.h"
#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/repository/FileOperation.h"
#include "TavrinSCM/repository/RepositoryRecords.h"

namespace tavrin {

class Branch;
class RequestContext;

// What a branch needs of its server and repository while it loads. The host outlives the branch.
class BranchHost {
 public:
  virtual ~BranchHost() = default;
  // The server's storage folder, with "/" separators and a trailing "/".
  virtual std::string ServerRoot() const = 0;
  // A branch of the same repository that is already loaded, by exact name; null when none.
  virtual const Branch* FindLoadedBranch(std::string_view name) const = 0;
  // One new file-operation id from the server-wide sequence; 0 when the host keeps none, and the
  // branch then numbers its operations itself, above every id it holds.
  virtual std::uint64_t ObtainNextFileOperationId() { return 0; }
  // Work for the named branch that need not hold up the answer of the request being served: the
  // host runs it once the requests queued before this call have been served, on the thread that
  // serves them, and not at all when the branch is gone by then. False when the host keeps no
  // queue: the caller does the work itself.
  virtual bool AfterQueuedRequests(const std::string& branchName, std::function<void(Branch&)> work) {
    (void)branchName;
    (void)work;
    return false;
  }
};

class Branch {
 public:
  using ChangeListPtr = std::shared_ptr<ChangeList>;
  // CLID -> change list, ascending.
  using ChangeListMap = std::map<std::uint64_t, ChangeListPtr>;
  // Attachment key -> record, in the order the keys were added.
  using AttachmentsByKey = OrderedMap<std::string, ChangeListAttachment>;

  // The parent name of a branch that has none.
  static constexpr std::string_view kNoParent = "root";
  static constexpr std::string_view kChangeListsFolder = "ChangeLists";
  static constexpr std::string_view kChangeListMetadataFolder = "ChangeListMetadata";
  static constexpr std::string_view kFileOpsFolder = "FileOps";
  static constexpr std::string_view kDigestFileName = "digest.json";
  static constexpr std::string_view kFileOpsFileName = "ops.json";

  // The attachment records of the branch's change lists, with the time of their last change.
  struct AttachmentMetadata {
    std::map<std::uint64_t, AttachmentsByKey> ByCLID;
    std::map<std::uint64_t, std::uint64_t> TimeStampByCLID;  // ticks of the last change per CLID
    std::uint64_t GreatestTimeStamp = 0;
  };

  // The rules that apply to the branch. The server-wide object is shared by every branch and
  // replaced whole, never changed in place; the two look-ups point into it.
  struct RulesView {
    std::shared_ptr<const ServerRules> Server;
    const RepositoryRules* ForRepository = nullptr;
    const BranchRules* ForBranch = nullptr;
  };

  Branch();
  ~Branch();
  Branch(const Branch&) = delete;
  Branch& operator=(const Branch&) = delete;

  // Loads the branch from its folder, or starts it empty; a child branch first takes its parent's
  // change lists up to its root CLID. InvalidRepository or InvalidBranch, before any file is
  // touched, when a name cannot be a folder name; InvalidBranch when the parent is not loaded.
  // Files that cannot be read are logged and skipped, as described beside each file.
  TavrinResult Initialize(BranchHost& host, const BranchDesc& desc);

  // ---- Identity and folders ----
  const std::string& Name() const { return name_; }
  const std::string& RepositoryName() const { return repositoryName_; }
  const std::string& ParentBranchName() const { return parentBranchName_; }
  std::uint64_t RootRevisionCLID() const { return rootRevisionCLID_; }
  const std::string& BranchRoot() const { return branchRoot_; }
  const std::string& ChangeListsPath() const { return changeListsPath_; }
  const std::string& ChangeListMetadataPath() const { return changeListMetadataPath_; }
  const std::string& FileOpsPath() const { return fileOpsPath_; }

  // "12/123/12345.json" for CLID 12345, below ChangeListsPath().
  static std::string ChangeListFileRelativePath(std::uint64_t clid);
  // "12/3/12345.json" for CLID 12345, below ChangeListMetadataPath().
  static std::string ChangeListMetadataFileRelativePath(std::uint64_t clid);

  // ---- Change lists ----
  // Any thread: the server worker reads it for the branch information query.
  std::uint64_t LatestCLID() const { return latestCLID_.load(std::memory_order_acquire); }
  const ChangeListMap& ChangeLists() const { return changeLists_; }
  // The change lists of one thousand (CLID div 1000); null when it holds none.
  const ChangeListMap* ChangeListsOfThousand(std::uint64_t thousand) const;

  // Adds the change list to the maps and the file entries; a CLID already held is ignored.
  void AddChangeList(ChangeListPtr cl);

  // ---- Publication in id order ----
  // A submission reserves its change-list id when it starts, and its change list is added when its
  // upload ends, so change lists are added out of id order. Readers ask for the change lists after
  // the last one they know; so that none is ever skipped, they see only the change lists below the
  // lowest id still reserved on the branch. A change list added above that id is held back until
  // the reservation ends: its change list added, or its submission abandoned. Reservations live in
  // memory only: after a restart every stored change list is seen. Repository thread, except
  // PublishedCLID.
  void ReserveChangeListId(std::uint64_t clid);
  // True when change lists that were held back are now seen.
  bool EndChangeListReservation(std::uint64_t clid);
  // The lowest id reserved on the branch; 0 when none.
  std::uint64_t LowestReservedCLID() const { return reserved_.empty() ? 0 : *reserved_.begin(); }
  // The newest change list held when the branch was loaded: one at or below it may have landed
  // below a newer one in an earlier run of the server.
  std::uint64_t LoadedLatestCLID() const { return loadedLatestCLID_; }
  // The change lists above `after` and at or below `upTo` that landed while a newer one was held
  // already (since the branch was loaded), ascending.
  std::vector<std::uint64_t> LateCLIDs(std::uint64_t after, std::uint64_t upTo) const;
  // The newest change list readers see; 0 when none. Any thread.
  std::uint64_t PublishedCLID() const { return publishedCLID_.load(std::memory_order_acquire); }
  // The time stamp of a change list added now under that id: now, but not later than the change
  // list already held above it, so that the time stamps of the change lists keep the order of
  // their ids (a sync to a change list takes every revision stamped at or before it).
  std::uint64_t TimeStampForNewChangeList(std::uint64_t clid, std::uint64_t now) const;

  // Saves the change list's file; with withDigest also keeps the digest of its thousand, which is
  // written whole again from the change lists held only when it is not known to be on disk, or
  // when the change lists saved after it pass one of the lag bounds below (a load reads those from
  // their own files). False when a save failed (nothing is held back: the caller reports it).
  bool SaveChangeList(const ChangeListPtr& cl, bool withDigest);
  // The bounds of a digest's lag: the change lists saved after it, and their operations (or a
  // sixteenth of the operations it lists, when that is more).
  static constexpr std::size_t kDigestLagChangeLists = 64;
  static constexpr std::size_t kDigestLagOperations = 2000;
  // Writes the digest of every thousand that lags behind its change-list files, as at a clean
  // stop. False when one could not be written (a load completes it).
  bool CompactDigests();
  // Files the operations of the change list under their file entries (see Branch.cpp).
  void UpdateFileEntriesFromChangeList(const ChangeListPtr& cl);
  // The entry of the file's folder, creating the missing entries on the way from the root.
  DirectoryEntry* GenerateDirectoryEntriesUpToFile(std::string_view filePath);

  // ---- File and folder entries ----
  const FileEntry* FindFileEntry(std::uint64_t ruid) const;
  const DirectoryEntry* FindDirectoryEntry(std::uint64_t uid) const;
  const DirectoryEntry& RootDirectory() const { return *directoryEntries_.at(0); }
  std::size_t FileEntryCount() const { return fileEntries_.size(); }

  // ---- Pending file operations ----
  // Reads "FileOps/ops.json" into the indexes (nothing when it does not load).
  void PopulateFileOperations();
  // Writes every pending operation, by ascending id, to "FileOps/ops.json".
  bool SaveFileOps();
  // SaveFileOps once the requests already queued for the branch's host have been served (at once
  // when the host keeps no queue), for a change whose answer need not wait for the save: the
  // operations a saved change list carries, retired in memory, are retired again by the next load
  // when the save did not happen. onFailure runs when the save fails.
  void SaveFileOpsAfterQueuedRequests(std::function<void(Branch&)> onFailure);
  const std::map<std::uint64_t, std::shared_ptr<FileOperation>>& FileOperations() const { return fileOps_; }
  // The compact JSON text of a pending operation; null when there is none of that id.
  const std::string* FileOperationJson(std::uint64_t id) const;
  // The pending operations on one file, in the order they were stored; null when none.
  const std::vector<std::shared_ptr<FileOperation>>* FileOperationsOfFile(std::uint64_t ruid) const;
  std::uint64_t FileOpsTimeStamp() const { return fileOpsTimeStamp_; }
  // One above the highest operation id loaded; 1 when none.
  std::uint64_t NextFileOperationId() const { return nextFileOpId_; }

  // ---- Change-list attachments ----
  // Reads every attachment file below "ChangeListMetadata" (see Branch.cpp).
  void LoadChangeListMetadata();
  // Writes the attachment records of one change list and stamps the change. False when the save
  // failed.
  bool SaveChangeListMetadataForCL(std::uint64_t clid);
  // A copy of the attachment records and their time stamps, taken under the metadata lock.
  AttachmentMetadata CopyAttachmentMetadata() const;
  // Runs the change on the attachment records under the metadata lock (BranchAttachments.cpp adds
  // and removes records with it; the change must not call back into the branch).
  void ChangeAttachmentMetadata(const std::function<void(AttachmentMetadata&)>& change);

  // ---- Copies of the server's records ----
  const UserDatabase* GetUserDatabase() const { return userDatabase_.get(); }
  const FileServerDatabase& GetFileServerDatabase() const { return fileServerDatabase_; }
  RulesView Rules() const;
  // Takes a new rules object (null: none) and looks the repository's and the branch's rules up in it.
  void ReplaceRules(std::shared_ptr<const ServerRules> rules);
  // Makes the given database (its indexes built here) the branch's copy; null is ignored.
  void ReplaceUserDatabase(std::unique_ptr<UserDatabase> users);

  // ---- Requests (BranchDispatch.cpp) ----
  // A handler of one request kind; the result it returns is sent as the reply (null: Failed).
  using RequestHandler = std::function<std::shared_ptr<TavrinResult>(Branch& branch, RequestContext& context)>;
  // Serves the request with the handler of its kind, then completes the context with the result;
  // a kind without a handler answers Failed. A result other than Ok is logged.
  void ProcessRequest(RequestContext& context);
  // Adds the handler of a kind that the branch's own table does not serve (submit, pull, queries,
  // attachments are served by the files of those areas). Any thread; registering a kind again
  // replaces its handler.
  static void RegisterRequestHandler(eRequestType kind, RequestHandler handler);

  // The user of that name in the branch's user database; null when unknown.
  const User* FindUser(std::string_view userName) const;
  // Who may use the branch at the wanted level: the server itself (user set to null), or a known
  // user with that level on the branch (user set to it). Ok, InvalidUser, or RequiresReadAccess,
  // RequiresWriteAccess or RequiresSuperUserAccess by the level wanted.
  ResultCode CheckUserAccess(const RequestContext& context, AccessLevel wanted, const User*& user) const;

  // ---- Access (BranchDispatch.cpp) ----
  // Whether one of the groups reaches the wanted level on this branch: the groups "Admin" and
  // "FileServers" always do; otherwise the group's entry in the branch rules decides, and without
  // one its entry in the repository rules (none: NoAccess). Ids that name no group are skipped.
  bool ValidateGroupAccessToThisBranch(const std::vector<std::int32_t>& groupIds, AccessLevel wanted) const;
  // Whether one of the groups reaches the wanted level on one file, named by its RUID or its path.
  // The nearest scope holding an entry for a group decides for that group: the file's rules, the
  // rules of its folder and of each folder above it up to the root, the branch's, then the
  // repository's. A path without a file entry is judged by its folders' rules; no folder entry is
  // created for it.
  bool ValidateGroupAccessToFile(const std::vector<std::int32_t>& groupIds, std::uint64_t ruid,
                                 AccessLevel wanted) const;
  bool ValidateGroupAccessToFile(const std::vector<std::int32_t>& groupIds, std::string_view path,
                                 AccessLevel wanted) const;
  // The decision for one group: file is the file's entry (or null), folderUids the identifiers of
  // its folder and every folder above it, nearest first, ending with the root (0).
  bool ValidateGroupAccessToFile(const UserGroup& group, const FileEntry* file,
                                 std::span<const std::uint64_t> folderUids, AccessLevel wanted) const;
  // What a reader may see of the branch's files: every read that names files (folder listings,
  // change-list pages, pending operations, pulls) passes through it. The user is null for the
  // server's own requests, which read everything. The caller has already checked that the user
  // may read the branch: without folder or file rules that decides for every file.
  class ReadFilter {
   public:
    ReadFilter(const Branch& branch, const User* user);
    // Read on the file: by its entry when the branch has one, else by its path (a file a pending
    // operation adds), whose folders' rules then decide.
    bool MayReadFile(std::uint64_t ruid, std::string_view path = {}) const;
    // Read on the folder: its own rules, then those of the folders above it, the branch's and the
    // repository's.
    bool MayReadFolder(const DirectoryEntry& folder) const;
    // False when every file passes (no folder or file rule can hide one from this reader).
    bool Filters() const { return filters_; }

   private:
    const Branch& branch_;
    const User* user_;
    bool filters_ = false;
  };

  // Write access to the operation's file (SuperUser for an obliterating delete); on refusal one
  // RequiresWriteAccess error for the file is appended.
  bool ValidateUserRightsToFileOperation(const User& user, const FileOperation& op,
                                         std::vector<FileOperationError>& errors) const;

  // ---- Pending file operations (BranchFileOps.cpp) ----
  // Checks one operation of the user against the file's history and the pending operations. False
  // with an error appended on refusal; false without one for a duplicate, which is dropped silently.
  bool ValidateFileOperation(const User& user, const FileOperation& op, std::vector<FileOperationError>& errors) const;
  // Numbers the operation, removes the pending operations it supersedes (their ids appended to
  // removed) and stores it (appended to added), except "unlock" and "revert", which are not kept.
  void PerformFileOperation(const User& user, const std::shared_ptr<FileOperation>& op, FileOperationArray& added,
                            std::vector<std::uint64_t>& removed);
  // Removes one pending operation; false when the id is not pending.
  bool RemoveFileOperationById(std::uint64_t id);
  // Removes every pending operation of the user (a user who left the user database) and saves.
  void RemoveAllFileOperationsFromUser(const std::string& userName);
  // For each operation of a completed submission: removes it from the pending list and tells
  // whether it belongs in the change list ("lock": no; "edit": only a rename or a new content).
  bool CompleteFileOperation(const FileOperation& op, std::uint64_t clid, std::uint64_t timeStamp);
  // Marks the pending list as changed now; the stamp only grows.
  void TouchFileOpsTimeStamp();

 private:
  // Handlers of the branch's own request kinds.
  std::shared_ptr<TavrinResult> OnUpdateUserDatabaseRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnUpdateFileServerDatabaseRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnUpdateServerRulesRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnFileOpRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnRequestFileOpsRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnDeleteFileOpRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnQueryFileOpsChangedRequest(RequestContext& context);
  // The handler of a kind: the branch's own table first, then the registered ones; empty when none.
  static RequestHandler HandlerFor(eRequestType kind);

  // The pending operations as they are kept, for a change that must be undone when its save fails.
  struct PendingSnapshot {
    std::map<std::uint64_t, std::shared_ptr<FileOperation>> Ops;
    std::unordered_map<std::uint64_t, std::string> Json;
    std::unordered_map<std::uint64_t, std::vector<std::shared_ptr<FileOperation>>> ByRUID;
  };
  PendingSnapshot SnapshotPending() const;
  void RestorePending(PendingSnapshot snapshot);
  std::uint64_t NextOperationId();

  TavrinResult LoadFromParentBranch();
  void PopulateChangeListsAndFiles();
  // Loads one thousand folder of "ChangeLists" (see Branch.cpp).
  void LoadThousand(std::int64_t thousand, const std::string& folder);
  // Retires the pending operations that a change list written after the pending list was saved
  // already carries (see Branch.cpp).
  void RetireOperationsCarriedByChangeLists(std::filesystem::file_time_type pendingSavedAt);
  // Writes the digest of the thousand from the change lists held; false when it failed.
  bool WriteDigest(std::uint64_t thousand);
  // Recomputes the newest change list readers see; true when it moved.
  bool UpdatePublishedCLID();
  void Info(const std::string& text) const;
  void Warn(const std::string& text) const;
  void Error(const std::string& text) const;

  BranchHost* host_ = nullptr;
  std::string name_;
  std::string repositoryName_;
  std::string parentBranchName_;
  std::uint64_t rootRevisionCLID_ = 0;

  std::string branchRoot_;
  std::string changeListsPath_;
  std::string changeListMetadataPath_;
  std::string fileOpsPath_;
  const LogManager::AotLog* logger_ = nullptr;

  ChangeListMap changeLists_;
  std::atomic<std::uint64_t> latestCLID_{0};
  std::set<std::uint64_t> reserved_;
  std::atomic<std::uint64_t> publishedCLID_{0};
  std::uint64_t loadedLatestCLID_ = 0;
  bool loaded_ = false;                // set once Initialize has read the stored change lists
  std::set<std::uint64_t> lateCLIDs_;  // added below a newer change list since the load
  std::map<std::uint64_t, ChangeListMap> thousands_;
  // What a thousand's digest holds against its change-list files, by thousand: a thousand without
  // an entry, or not current, gets its digest written at its next save with the digest.
  struct DigestLag {
    bool current = false;  // the digest on disk lists every change list held when it was read or written
    std::size_t listedOperations = 0;
    std::size_t unlistedChangeLists = 0;  // saved after it
    std::size_t unlistedOperations = 0;
  };
  std::map<std::uint64_t, DigestLag> digestLags_;

  std::unordered_map<std::uint64_t, std::unique_ptr<FileEntry>> fileEntries_;
  std::unordered_map<std::uint64_t, std::unique_ptr<DirectoryEntry>> directoryEntries_;

  std::map<std::uint64_t, std::shared_ptr<FileOperation>> fileOps_;
  std::unordered_map<std::uint64_t, std::string> fileOpsJson_;
  std::unordered_map<std::uint64_t, std::vector<std::shared_ptr<FileOperation>>> fileOpsByRUID_;
  std::uint64_t fileOpsTimeStamp_ = 0;
  std::uint64_t nextFileOpId_ = 1;

  mutable std::mutex metadataLock_;
  AttachmentMetadata attachments_;

  std::unique_ptr<UserDatabase> userDatabase_;
  FileServerDatabase fileServerDatabase_;
  mutable std::mutex rulesLock_;
  RulesView rules_;
};

}  // namespace tavrin
