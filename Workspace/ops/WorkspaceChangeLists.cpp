// Workspace change lists: the default list (id 0) and the lists with server-allocated ids that
// group this workspace's own pending file operations; their requests (create, edit, delete, move
// files between lists, revert a list) and the queries views and other operations use.
//
// Every change is saved at once through the safe save; when the save fails the change is undone in
// memory as well, so what the views show is what the file holds.
#include <algorithm>

#include "Common/text/LocalDateTime.h"
#include "Common/text/Text.h"
#include "Workspace/Workspace.h"

namespace tavrin {

// ---- Events ----

int Workspace::AddWorkspaceCLUpdatedHandler(WorkspaceHandler handler) {
  return AddHandler(kWorkspaceCLUpdated, std::move(handler), nullptr);
}

void Workspace::RaiseWorkspaceCLUpdated() { Raise(kWorkspaceCLUpdated); }

// ---- Saving ----

bool Workspace::ChangeWorkspaceCLs(const std::function<void()>& change) {
  std::vector<std::shared_ptr<WorkspaceCL>> order;
  std::vector<WorkspaceCL> states;
  {
    std::lock_guard guard(workspaceCLLock_);
    order = workspaceCLs_;
    states.reserve(order.size());
    for (const auto& cl : order) states.push_back(cl->CloneMe());
  }
  change();
  if (SaveWorkspaceChangeLists()) return true;
  std::lock_guard guard(workspaceCLLock_);
  workspaceCLs_ = order;
  for (std::size_t i = 0; i < order.size(); ++i) states[i].CopyTo(*order[i]);
  return false;
}

bool Workspace::RemoveInvalidFileOpsFromWorkspaceChangeLists() {
  // Until the tables hold what the server reports, a file without an operation may just not be
  // known yet: nothing is dropped then.
  if (!fileOps_->FileOperationsKnown()) return false;
  bool dropped = false;
  std::lock_guard guard(workspaceCLLock_);
  for (const auto& cl : workspaceCLs_) {
    for (const std::uint64_t wuid : cl->GetCopyOfAllFileWUIDs()) {
      bool valid = false;
      if (GetWorkspaceFileByWUID(wuid)) {
        const auto operations = fileOps_->GetAllFileOpsForWUID(wuid);
        if (operations)
          valid = std::any_of(operations->begin(), operations->end(),
                              [&](const auto& operation) { return fileOps_->IsFileOpFromLocalWorkspace(*operation); });
      }
      if (!valid) {
        cl->RemoveFile(wuid);
        dropped = true;
      }
    }
  }
  return dropped;
}

// ---- Queries ----

std::vector<std::shared_ptr<WorkspaceCL>> Workspace::GetAllWorkspaceCLs() const {
  std::lock_guard guard(workspaceCLLock_);
  return workspaceCLs_;
}

std::shared_ptr<WorkspaceCL> Workspace::GetWorkspaceCL(std::uint64_t id) const {
  std::lock_guard guard(workspaceCLLock_);
  for (const auto& cl : workspaceCLs_)
    if (cl->Id == id) return cl;
  return nullptr;
}

std::shared_ptr<WorkspaceCL> Workspace::GetWorkspaceCLWithStashBinding(const std::string& guid) const {
  std::lock_guard guard(workspaceCLLock_);
  std::shared_ptr<WorkspaceCL> best;
  for (const auto& cl : workspaceCLs_)
    if (cl->StashBinding && *cl->StashBinding == guid && (!best || cl->Timestamp < best->Timestamp)) best = cl;
  return best;
}

std::shared_ptr<WorkspaceCL> Workspace::GetWorkspaceCLContainingFile(std::uint64_t wuid) const {
  std::lock_guard guard(workspaceCLLock_);
  for (const auto& cl : workspaceCLs_)
    if (cl->Contains(wuid)) return cl;
  return nullptr;
}

std::optional<WorkspaceCL> Workspace::CopyWorkspaceCL(std::uint64_t id) const {
  std::lock_guard guard(workspaceCLLock_);
  for (const auto& cl : workspaceCLs_)
    if (cl->Id == id) return cl->CloneMe();
  return std::nullopt;
}

std::optional<WorkspaceCL> Workspace::CopyWorkspaceCLContainingFile(std::uint64_t wuid) const {
  std::lock_guard guard(workspaceCLLock_);
  for (const auto& cl : workspaceCLs_)
    if (cl->Contains(wuid)) return cl->CloneMe();
  return std::nullopt;
}

std::shared_ptr<WorkspaceCL> Workspace::ResolveWorkspaceCL(const std::optional<WorkspaceCL>& named) const {
  return named ? GetWorkspaceCL(named->Id) : nullptr;
}

// ---- Fields the copies carry ----

void Workspace::SetWorkspaceCLDescription(WorkspaceCL& live, const std::optional<std::string>& description) {
  std::lock_guard guard(workspaceCLLock_);
  live.Description = description;
}

void Workspace::SetWorkspaceCLRevisions(WorkspaceCL& live, std::int32_t count,
                                        const std::optional<std::string>& stashGuid) {
  std::lock_guard guard(workspaceCLLock_);
  live.RevisionCount = count;
  live.RevisionStashGUID = stashGuid;
}

// ---- Membership ----

void Workspace::RemoveFileFromWorkspaceCLs(std::uint64_t wuid) {
  std::lock_guard guard(workspaceCLLock_);
  for (const auto& cl : workspaceCLs_) cl->RemoveFile(wuid);
}

void Workspace::AddFileToWorkspaceCL(std::uint64_t wuid, std::uint64_t id) {
  std::lock_guard guard(workspaceCLLock_);
  for (const auto& cl : workspaceCLs_) cl->RemoveFile(wuid);
  for (const auto& cl : workspaceCLs_) {
    if (cl->Id != id) continue;
    cl->AddFile(wuid);
    return;
  }
  if (logger_)
    logger_->Error("The workspace change list " + WorkspaceCL::FormatId(id) + " does not exist: file " +
                   std::to_string(wuid) + " is in no change list.");
}

void Workspace::MoveFilesToWorkspaceCL(std::uint64_t wuid, const WorkspaceCL& changeList) {
  AddFileToWorkspaceCL(wuid, changeList.Id);
}

// ---- Creation ----

std::uint64_t Workspace::FindNewChangeListId() {
  if (!client_) return 0;
  const AllocateServerIdResult result = client_->AllocateServerId();
  if (result.Code != ResultCode::Ok) {
    if (logger_) logger_->Error("No new change-list id from the server: " + ResultCodeName(result.Code));
    return 0;
  }
  return result.Id;
}

std::shared_ptr<WorkspaceCL> Workspace::NewWorkspaceCL(std::uint64_t id, const std::string& description) const {
  auto cl = std::make_shared<WorkspaceCL>();
  cl->Id = id;
  cl->Description = description;
  cl->User = Settings().Username;
  cl->Timestamp = DateTime::UtcNow().Ticks;
  cl->Date = FormatLocalDateTime(cl->Timestamp).value_or(std::string());
  return cl;
}

std::shared_ptr<WorkspaceCL> Workspace::CreateWorkspaceCL(std::uint64_t id, const std::string& description) {
  auto cl = NewWorkspaceCL(id, description);
  const bool saved = ChangeWorkspaceCLs([&] {
    std::lock_guard guard(workspaceCLLock_);
    workspaceCLs_.push_back(cl);
  });
  if (!saved) return nullptr;
  if (id != 0) RaiseWorkspaceCLUpdated();
  return cl;
}

// ---- Requests ----

TavrinResult Workspace::CreateWorkspaceChangeList(RequestCreateWorkspaceCL& request) {
  const std::uint64_t id = FindNewChangeListId();
  if (id == 0) return TavrinResult(ResultCode::ConnectionLost);
  if (!CreateWorkspaceCL(id, request.Description))
    return TavrinResult(ResultCode::Failed, std::string("The workspace change lists could not be saved."));
  return TavrinResult(ResultCode::Ok);
}

void Workspace::EditWorkspaceChangeList(RequestEditWorkspaceCL& request) {
  const auto cl = ResolveWorkspaceCL(request.ChangeList);
  ChangeWorkspaceCLs([&] {
    if (cl && cl->Id != 0) SetWorkspaceCLDescription(*cl, request.Description);
  });
  RaiseWorkspaceCLUpdated();
}

void Workspace::DeleteWorkspaceChangeList(RequestDeleteWorkspaceCL& request) {
  if (!request.ChangeList || request.ChangeList->Id == 0) return;
  const auto cl = GetWorkspaceCL(request.ChangeList->Id);
  if (!cl) return;
  if (request.RevertFiles) {
    RequestRevertWorkspaceCL revert;
    revert.ChangeList = cl->CloneMe();
    revert.UnchangedOnly = false;
    RevertWorkspaceCL(revert);
  }
  ChangeWorkspaceCLs([&] {
    std::lock_guard guard(workspaceCLLock_);
    std::erase(workspaceCLs_, cl);
    std::shared_ptr<WorkspaceCL> defaultList;
    for (const auto& other : workspaceCLs_)
      if (other->Id == 0) defaultList = other;
    for (const std::uint64_t wuid : cl->GetCopyOfAllFileWUIDs()) {
      for (const auto& other : workspaceCLs_) other->RemoveFile(wuid);
      if (defaultList) defaultList->AddFile(wuid);
    }
  });
  if (cl->RevisionStashGUID) {
    RequestDeleteStash stash;
    stash.StashGUID = *cl->RevisionStashGUID;
    stashes_->DeleteStash(stash);
  }
  RaiseWorkspaceCLUpdated();
}

TavrinResult Workspace::MoveFileOpsToWorkspaceCL(RequestMoveFileOpsToWorkspaceCL& request) {
  std::shared_ptr<WorkspaceCL> target;
  if (request.TargetChangeList) {
    target = ResolveWorkspaceCL(request.TargetChangeList);
    if (!target)
      return TavrinResult(ResultCode::InvalidParameters,
                          "The workspace change list " + request.TargetChangeList->Name() + " does not exist.");
  } else {
    const std::uint64_t id = FindNewChangeListId();
    if (id == 0) return TavrinResult(ResultCode::ConnectionLost);
    target = CreateWorkspaceCL(id, request.Description);
    if (!target) return TavrinResult(ResultCode::Failed, std::string("The workspace change lists could not be saved."));
  }
  const bool saved = ChangeWorkspaceCLs([&] {
    if (request.TargetChangeList && target->Id != 0 && !request.Description.empty())
      SetWorkspaceCLDescription(*target, request.Description);
    for (const std::uint64_t wuid : request.FileWUIDs) MoveFilesToWorkspaceCL(wuid, *target);
  });
  Raise(kChangeListsUpdated);
  if (!saved) return TavrinResult(ResultCode::Failed, std::string("The workspace change lists could not be saved."));
  return TavrinResult(ResultCode::Ok);
}

std::shared_ptr<const TavrinResult> Workspace::RevertWorkspaceCL(RequestRevertWorkspaceCL& request) {
  const auto cl = ResolveWorkspaceCL(request.ChangeList);
  if (!cl || cl->GetFileCount() == 0) return std::make_shared<TavrinResult>(ResultCode::Ok);
  const auto wuids = cl->GetCopyOfAllFileWUIDs();
  RequestRevert revert;
  request.Total = static_cast<float>(wuids.size() + 1);
  request.Current = 0;
  for (const std::uint64_t wuid : wuids) {
    const auto file = GetWorkspaceFileByWUID(wuid);
    if (!file) continue;
    if (request.UnchangedOnly) {
      if (!GetAllFileOpsForWUID(wuid)) continue;
      ReconcileWorkspaceFile(*file);
      if (file->Has(kModified)) continue;
    }
    revert.FileWUIDs.push_back(wuid);
    request.Current = request.Current + 1;
  }
  if (revert.FileWUIDs.empty()) return std::make_shared<TavrinResult>(ResultCode::Ok);
  SetWatcherRaisingEvents(false);
  FileOpResult result;
  try {
    result = Revert(revert);
  } catch (...) {
    SetWatcherRaisingEvents(true);
    throw;
  }
  SetWatcherRaisingEvents(true);
  return std::make_shared<FileOpResult>(std::move(result));
}

}  // namespace tavrin
