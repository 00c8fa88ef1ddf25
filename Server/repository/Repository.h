#pragma once
// Repository: one repository of the server, with its description file, its branches and the
// thread ("Tavrin::<name>") on which every request for the repository and its branches runs, one
// at a time, in arrival order.
//
// Storage, below "<server root>Repos/<name>/":
//   <name>.json         the RepositoryDesc, written with the safe save
//   Branches/<branch>/  one branch (see Branch.h)
//
// Thread contract: Initialize runs before the thread starts; afterwards the branches are changed
// on the repository's thread only. The branch list itself is guarded by a lock, so that the
// server worker may ask for branch names (HasBranch, BranchNames) and the identifiers at any time.
// AddRequest may be called from any thread. Shutdown joins the thread; requests still queued, and
// any that arrive later, are answered InvalidRepository.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/base/TavrinResult.h"
#include "Server/repository/Branch.h"
#include "Server/repository/ServerRepository.h"
#include "TavrinSCM/repository/BranchRequests.h"
#include "TavrinSCM/repository/RepositoryRecords.h"

namespace tavrin {

class Repository final : public ServerRepository, public BranchHost {
 public:
  // The name of the branch every repository starts with, which cannot be deleted.
  static constexpr std::string_view kMainBranch = "main";
  static constexpr std::string_view kReposFolder = "Repos";

  Repository();
  ~Repository() override;
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // The description of a new repository: branch "main" with no parent, at CLID 0.
  static RepositoryDesc NewDescription(const std::string& name);

  // Checks the name (it becomes a folder name: InvalidRepository before any file is touched),
  // loads every branch of the description in order and starts the thread. serverRoot is the
  // server's storage folder with a trailing "/". Branches that fail to load are logged and left out.
  // nextFileOperationId hands out the server-wide file-operation ids (none: each branch numbers
  // its own).
  TavrinResult Initialize(std::string serverRoot, RepositoryDesc desc,
                          std::function<std::int64_t()> nextFileOperationId = {});

  // ---- ServerRepository ----
  const std::string& Name() const override { return name_; }
  bool HasBranch(const std::string& branchName) const override;
  std::vector<std::string> BranchNames() const override;
  bool ReadBranchHead(const std::string& branchName, BranchHead& head) const override;
  void AddRequest(const std::shared_ptr<RequestContext>& context) override;
  void RestoreIdentifiers(std::uint64_t& nextServerId, std::int64_t& nextFileOpId) const override;
  void Shutdown() override;

  // ---- BranchHost ----
  std::string ServerRoot() const override { return serverRoot_; }
  const Branch* FindLoadedBranch(std::string_view name) const override;
  std::uint64_t ObtainNextFileOperationId() override;
  // Repository thread only.
  bool AfterQueuedRequests(const std::string& branchName, std::function<void(Branch&)> work) override;

  // The branch of that exact name (letter case counts); null when none or the name is empty.
  // Repository thread (or before the thread starts).
  Branch* GetBranchByName(std::string_view name) const;

  // "<server root>Repos/<name>/", and the description file in it.
  const std::string& RepositoryPath() const { return repositoryPath_; }
  std::string DescriptionPath() const;
  // A copy of the description, under the branch lock.
  RepositoryDesc Description() const;

  // Creates the folder when missing and safe-saves the description. False (logged) on failure.
  bool SaveDescription();

  // Handlers of the repository's own requests (repository thread). The user is the one the
  // request runs as; internal requests pass the access check.
  TavrinResult OnCreateBranchRequest(const CreateBranchRequest& request, const std::string& user, bool internal);
  TavrinResult OnDeleteBranchRequest(const DeleteBranchRequest& request);

 private:
  TavrinResult LoadBranch(const BranchDesc& desc);
  void ThreadUpdate();
  std::shared_ptr<RequestContext> FetchNextAvailableRequest();
  void ProcessRequest(const std::shared_ptr<RequestContext>& context);
  void ProcessBranchRequest(RequestContext& context);
  // Runs the deferred work whose requests ahead have been served (all of it with everything).
  void RunDeferredWork(bool everything);
  void Info(const std::string& text) const;
  // Answers a request that reached the repository after its thread stopped, or was still queued.
  void AnswerUnserved(const std::shared_ptr<RequestContext>& context) const;

  std::string name_;
  std::string serverRoot_;
  std::function<std::int64_t()> nextFileOpId_;
  std::string repositoryPath_;
  const LogManager::AotLog* logger_ = nullptr;

  // The branch list and the description; written on the repository thread under this lock.
  mutable std::mutex branchesLock_;
  RepositoryDesc desc_;
  std::vector<std::unique_ptr<Branch>> branches_;

  std::mutex queueLock_;
  std::condition_variable queueWake_;
  std::deque<std::shared_ptr<RequestContext>> queue_;
  bool stop_ = false;         // under queueLock_
  std::uint64_t queued_ = 0;  // requests ever queued, under queueLock_
  std::uint64_t served_ = 0;  // requests ever taken from the queue, under queueLock_
  // Work deferred by AfterQueuedRequests, each with the count of requests to serve before it, in
  // that order (repository thread only).
  struct DeferredWork {
    std::uint64_t After = 0;
    std::string BranchName;
    std::function<void(Branch&)> Work;
  };
  std::deque<DeferredWork> deferred_;
  std::thread thread_;
};

}  // namespace tavrin
