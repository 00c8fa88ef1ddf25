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
// Thread contract: the handlers, Load and RaiseIdSequence run on the server worker. The registry
// is guarded by its own lock, so the read-only members (GetStashItemByGuid, Stashes, TimeStamp)
// may be called from any thread; the contract and progress tables belong to the worker.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TavrinSCM/Stash.h"
#include "TavrinSCM/StashRequests.h"
#include "TavrinSCM/TavrinResult.h"
#include "TavrinSCM/TransferContracts.h"
#include "TavrinSCM/Users.h"

namespace tavrin {

class RequestContext;
class TavrinServer;

class StashService {
 public:
  // The file server that holds every stash's files.
  static constexpr std::string_view kStashFileServerName = "FS-DEFAULT";
  // Repository and branch names of a stash push contract.
  static constexpr std::string_view kStashContractName = "Stash";

  explicit StashService(TavrinServer& server);
  StashService(const StashService&) = delete;
  StashService& operator=(const StashService&) = delete;

  // ---- Start-up (worker) ----
  // Registers every stash file of "Stashes/" without saving it again; a file that cannot be read,
  // or whose GUID is not its file name, is logged and left alone.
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

  TavrinServer& server_;

  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<StashChangeList>> stashes_;
  std::map<std::string, std::string> stashJson_;
  std::uint64_t timeStamp_ = 0;

  std::map<std::uint64_t, PendingStash> contracts_;  // worker only
  std::map<std::uint64_t, int> progress_;            // worker only: 0 running, 1 succeeded
};

}  // namespace tavrin
