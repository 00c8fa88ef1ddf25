#pragma once
// StashService: the stashes a server keeps for its users. A stash's record lives in
// "<root>Stashes/<GUID>.json" (safe save) and its changed files on the default file server
// "FS-DEFAULT", uploaded under a push contract. A stash is registered only once its upload has
// completed; submitting again under a stash's GUID makes a new revision with a new GUID and id
// that keeps the earlier one in PreviousRevisions (or drops it when asked to replace it).
//
// Access: a user owns a stash when its Owners hold the user's id or one of the user's group ids,
// views it likewise through Reviewers; only the creator (User) may delete it. The creator is
// always the logged-in user who submitted it, whatever name the submitted record carries.
//
// A stash's files come back under a pull contract on "FS-DEFAULT" for the files of one revision
// that the caller may read in their branches; the check runs on each branch's repository thread.
//
// Attachments (ServerStashAttachments.cpp): a stash carries a list of attached files, kept in
// "<root>Stashes/Attachments/<GUID>.json" (safe save) and uploaded to and pulled from "FS-DEFAULT"
// like a stash's files. Owners add and delete them, owners and viewers list and pull them. A name
// is in flight from the registration of its push contract until the file server reports the end
// of the upload; a new revision of a stash (a new GUID) starts without attachments.
//
// Thread contract: the handlers, Load and RaiseIdSequence run on the server worker. The registry
// is guarded by its own lock, the attachment lists by theirs, so the read-only members
// (GetStashItemByGuid, Stashes, TimeStamp, StashAttachmentsMetadata) may be called from any
// thread; the contract, upload and progress tables belong to the worker.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Common/base/TavrinResult.h"
#include "TavrinSCM/admin/Users.h"
#include "TavrinSCM/fileserver/TransferContracts.h"
#include "TavrinSCM/repository/ChangeList.h"
#include "TavrinSCM/repository/Stash.h"
#include "TavrinSCM/repository/StashRequests.h"

namespace tavrin {

class RequestContext;
class TavrinServer;

class StashService {
 public:
  // The file server that holds every stash's files.
  static constexpr std::string_view kStashFileServerName = "FS-DEFAULT";
  // Repository and branch names of a stash push contract.
  static constexpr std::string_view kStashContractName = "Stash";
  // Repository and branch names of a stash pull contract.
  static constexpr std::string_view kStashPullContractName = "stash";

  explicit StashService(TavrinServer& server);
  StashService(const StashService&) = delete;
  StashService& operator=(const StashService&) = delete;

  // ---- Start-up (worker) ----
  // Registers every stash file of "Stashes/" without saving it again; a file that cannot be read,
  // or whose GUID is not its file name, is logged and left alone. Then reads the attachment lists.
  void Load();
  // Raises `next` above the id of every stash and every one of its previous revisions.
  void RaiseIdSequence(std::uint64_t& next) const;

  // ---- Handlers (worker) ----
  std::shared_ptr<TavrinResult> OnSubmitStashRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnQuerySubmitStashProgressRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnStashFileTransferContractCompleted(RequestContext& context);
  std::shared_ptr<TavrinResult> OnEditStashRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnQueryStashChangedRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnQueryStashRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnDeleteStashRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnRequestPullStashRequest(RequestContext& context);

  // ---- Attachments (worker; ServerStashAttachments.cpp) ----
  std::shared_ptr<TavrinResult> OnRequestStashAttachmentsRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnSubmitStashAttachmentRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnRequestPullStashAttachmentRequest(RequestContext& context);
  std::shared_ptr<TavrinResult> OnDeleteStashAttachmentRequest(RequestContext& context);
  // Reads every "Stashes/Attachments/<GUID>.json": keys normalised, records whose key is not a
  // valid one dropped, a blank original name taken from the key. A list whose stash is not
  // registered is kept, but no request reaches it (each names a registered stash).
  void LoadStashAttachments();
  // The attachment lists, by stash GUID (a copy).
  ChangeListAttachmentMetadata StashAttachmentsMetadata() const;

  // ---- Registry ----
  // Registers a stash (an id is allocated first when saving one without); with save, writes its
  // file. A GUID already registered, one that is not a safe file name, or a failed save: Failed,
  // and nothing stays registered.
  TavrinResult AddStashItem(const std::shared_ptr<StashChangeList>& stash, bool save);
  std::shared_ptr<const StashChangeList> GetStashItemByGuid(const std::string& guid) const;
  // Unregisters the stash and deletes its file and attachment list (failures are logged).
  void DeleteStashItem(const std::string& guid);
  // Copies of every registered stash, by GUID.
  std::vector<std::shared_ptr<const StashChangeList>> Stashes() const;
  // UTC ticks of the latest change of any stash.
  std::uint64_t TimeStamp() const;

  static bool DoesUserHaveOwnerAccessToStash(const User& user, const StashChangeList& stash);
  static bool DoesUserHaveViewerAccessToStash(const User& user, const StashChangeList& stash);

  void RemoveAllStashFTContractsFromUser(const std::string& userName);
  void RemoveStashFTContractById(std::uint64_t contractId);

 private:
  // One stash-attachment upload whose push contract the file server accepted.
  struct AttachmentUpload {
    std::string StashGuid;
    ChangeListAttachment Record;
    std::string InFlight;  // "<stash GUID>:<key>"
    std::string FSName;    // the file server the contract went to
  };
  using AttachmentsByKey = std::map<std::string, ChangeListAttachment>;

  struct PendingStash {
    FileServerPushContractRequest Contract;
    std::shared_ptr<StashChangeList> Stash;  // the stash as it will be registered
    bool ReplaceExistingStash = false;
  };

  const User* FindUser(const std::string& name) const;
  // "<root>Stashes/<GUID>.json" (or the attachment list), or nothing when the GUID is not one safe
  // file name.
  std::optional<std::string> StashFilePath(const std::string& guid) const;
  std::optional<std::string> AttachmentListPath(const std::string& guid) const;
  std::shared_ptr<TavrinResult> CompleteContract(std::uint64_t contractId, const std::string& stashId,
                                                 ResultCode resultCode, const std::string& reporter,
                                                 bool fromFileServer);
  void Touch();  // under lock_
  // The caller's user and the registered stash a stash-attachment request names, checked for owner
  // (or, with viewing, owner or viewer) access. Ok or the answer's code.
  ResultCode CheckAttachmentAccess(RequestContext& context, const std::optional<std::string>& guid, bool viewing,
                                   const User*& user, std::shared_ptr<const StashChangeList>& stash) const;
  // Writes the stash's attachment list as it will be after the change (safe save); the caller
  // takes it into the table only when saved. False with the reason logged.
  bool SaveStashAttachmentsForStash(const std::string& guid, const AttachmentsByKey& records);
  std::shared_ptr<TavrinResult> CompleteAttachmentUpload(std::uint64_t contractId, ResultCode resultCode,
                                                         const std::optional<FileDigestMap>& md5s,
                                                         const std::string& reporter);
  void ForgetStashAttachments(const std::string& guid);

  TavrinServer& server_;

  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<StashChangeList>> stashes_;
  std::map<std::string, std::string> stashJson_;
  std::uint64_t timeStamp_ = 0;

  std::map<std::uint64_t, PendingStash> contracts_;  // worker only
  std::map<std::uint64_t, int> progress_;            // worker only: 0 running, 1 succeeded

  mutable std::mutex attachmentLock_;
  std::map<std::string, AttachmentsByKey> attachments_;  // by stash GUID

  std::mutex uploadLock_;
  std::set<std::string> uploadsInFlight_;                        // "<stash GUID>:<key>"
  std::map<std::uint64_t, AttachmentUpload> attachmentUploads_;  // by contract id
};

}  // namespace tavrin
