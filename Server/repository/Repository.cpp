/*
 * Serves the requests of one repository, one at a time, on a thread of its own. Initialize loads
 * the branches on the calling thread and then starts that thread; AddRequest queues a context, and
 * the thread takes it, runs it or hands it to its branch, then runs the deferred work that has
 * come due. After the start only the repository thread changes the branches and the description.
 * It does so under branchesLock_, so other threads read them under that lock, while the thread
 * itself looks branches up without it. The queue, its counters and the stop flag are under
 * queueLock_.
 */
#include "Server/repository/Repository.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <future>
#include <system_error>
#include <utility>

#include "Common/Json/JsonUtils.h"
#include "Common/ThreadWorker.h"
#include "Common/base/TavrinStringExtension.h"
#include "Common/files/RelativePath.h"
#include "Common/files/UtilsFiles.h"
#include "Server/RequestContext.h"
#include "TavrinSCM/admin/AdminRequests.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<TavrinResult> Code(ResultCode code, std::optional<std::string> message = std::nullopt) {
  return std::make_shared<TavrinResult>(code, std::move(message));
}

}  // namespace

Repository::Repository() : logger_(&LogManager::GetLogger("[server]")) {}

// A std::thread destroyed while joinable ends the process, so the thread is joined here, while the
// members it uses still exist.
Repository::~Repository() { Shutdown(); }

// Describes a repository with just the main branch, which has no parent and therefore starts from
// change list 0.
RepositoryDesc Repository::NewDescription(const std::string& name) {
  RepositoryDesc desc;
  desc.VersionMajor = 1;
  desc.VersionMinor = 0;
  desc.Name = name;
  BranchDesc main;
  main.Name = std::string(kMainBranch);
  main.RepositoryName = name;
  main.ParentBranchName = std::string(Branch::kNoParent);
  main.RootRevisionCLID = 0;
  desc.Branches = std::vector<BranchDesc>{std::move(main)};
  return desc;
}

void Repository::Info(const std::string& text) const { LogManager::Write(logger_->Name(), LogManager::kInfo, text); }

TavrinResult Repository::Initialize(std::string serverRoot, RepositoryDesc desc,
                                    std::function<std::int64_t()> nextFileOperationId) {
  // The steps up to the folder check start nothing: when the name is refused, no thread exists and
  // a later Shutdown has nothing to join.
  nextFileOpId_ = std::move(nextFileOperationId);
  name_ = desc.Name.value_or(std::string());
  logger_ = &LogManager::GetLogger("[server][" + PrintablePathText(name_) + "]");
  std::string reason;
  const auto folder = PathComponent::Make(name_, &reason);
  if (!folder) {
    return TavrinResult(ResultCode::InvalidRepository,
                        "Repository name '" + PrintablePathText(name_) + "' cannot name a folder: " + reason);
  }
  serverRoot_ = std::move(serverRoot);
  // The trailing slash is needed, because DescriptionPath appends the file name directly.
  repositoryPath_ = RelativePath(*folder).JoinTo(serverRoot_ + std::string(kReposFolder)) + "/";

  std::vector<BranchDesc> branches = desc.Branches.value_or(std::vector<BranchDesc>());
  // The list is emptied and refilled branch by branch below, which drops repeated entries: main,
  // dev, dev becomes main, dev. It also guarantees that Branches holds a value, and the create and
  // delete handlers dereference it without a check.
  desc.Branches = std::vector<BranchDesc>();
  {
    std::lock_guard guard(branchesLock_);
    desc_ = std::move(desc);
  }
  for (const BranchDesc& branch : branches) {
    if (GetBranchByName(branch.Name.value_or(std::string())) != nullptr) {
      logger_->Warn(LogManager::AotLog::Format("Trying to load repository branch {0} more than once, ignoring...",
                                               PrintablePathText(branch.Name.value_or(std::string()))));
      continue;
    }
    TavrinResult loaded = LoadBranch(branch);
    if (!loaded.Succeeded()) {
      // The description keeps the branch, so that it is not lost from the file on the next save.
      logger_->Error("Branch '" + PrintablePathText(branch.Name.value_or(std::string())) +
                     "' was not loaded: " + loaded.ToString());
    }
    std::lock_guard guard(branchesLock_);
    desc_.Branches->push_back(branch);
  }

  {
    std::lock_guard guard(queueLock_);
    // Must come before the thread starts: with the flag still set, the first fetch would return
    // null and the thread would end at once.
    stop_ = false;
  }
  // The thread bears its name by the time Initialize returns.
  std::promise<void> named;
  std::future<void> namedDone = named.get_future();
  // The thread uses the local promise by reference, so Initialize has to wait for its signal
  // before returning.
  thread_ = std::thread([this, &named] {
    SetCurrentThreadName("Tavrin::" + name_);
    named.set_value();
    ThreadUpdate();
  });
  namedDone.wait();
  return TavrinResult(ResultCode::Ok);
}

TavrinResult Repository::LoadBranch(const BranchDesc& desc) {
  auto branch = std::make_unique<Branch>();
  // The branch joins the list only after it has initialized, so other threads do not find a
  // half-loaded one, and a failure leaves the list as it was.
  TavrinResult result = branch->Initialize(*this, desc);
  if (!result.Succeeded()) return result;
  Info(LogManager::AotLog::Format("Successfully loaded branch {0}", PrintablePathText(branch->Name())));
  std::lock_guard guard(branchesLock_);
  branches_.push_back(std::move(branch));
  return result;
}

// ---- Branch look-ups ----

Branch* Repository::GetBranchByName(std::string_view name) const {
  // Callers turn a missing name into an empty string, which matches no branch. The look-up takes
  // no lock: call it with branchesLock_ held or from the thread that changes the list. The pointer
  // is good only until the branch is deleted.
  if (name.empty()) return nullptr;
  for (const auto& branch : branches_) {
    if (branch->Name() == name) return branch.get();
  }
  return nullptr;
}

const Branch* Repository::FindLoadedBranch(std::string_view name) const { return GetBranchByName(name); }

bool Repository::HasBranch(const std::string& branchName) const {
  std::lock_guard guard(branchesLock_);
  return GetBranchByName(branchName) != nullptr;
}

std::vector<std::string> Repository::BranchNames() const {
  std::lock_guard guard(branchesLock_);
  std::vector<std::string> names;
  names.reserve(branches_.size());
  for (const auto& branch : branches_) names.push_back(branch->Name());
  return names;
}

// Copies the values out under the lock instead of returning the branch, which the repository
// thread may delete once the lock is released. When the branch is unknown, head is left untouched.
bool Repository::ReadBranchHead(const std::string& branchName, BranchHead& head) const {
  std::lock_guard guard(branchesLock_);
  const Branch* branch = GetBranchByName(branchName);
  if (!branch) return false;
  head.ParentBranchName = branch->ParentBranchName();
  head.RootRevisionCLID = branch->RootRevisionCLID();
  head.LatestCLID = branch->PublishedCLID();
  return true;
}

RepositoryDesc Repository::Description() const {
  std::lock_guard guard(branchesLock_);
  return desc_;
}

// Raises both counters above what the loaded branches have used and does not lower them, so one
// pair can be passed through several repositories. With nextServerId at 5 and branches whose
// latest change lists are 41 and 17, it becomes 42 and stays 42.
void Repository::RestoreIdentifiers(std::uint64_t& nextServerId, std::int64_t& nextFileOpId) const {
  std::lock_guard guard(branchesLock_);
  for (const auto& branch : branches_) {
    nextServerId = std::max(nextServerId, branch->LatestCLID() + 1);
    nextFileOpId = std::max(nextFileOpId, static_cast<std::int64_t>(branch->NextFileOperationId()) + 1);
  }
}

// ---- Description ----

std::string Repository::DescriptionPath() const { return repositoryPath_ + name_ + ".json"; }

bool Repository::SaveDescription() {
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(repositoryPath_, ec);
  if (ec) {
    logger_->Error("Cannot create the folder '" + repositoryPath_ + "': " + ec.message());
    return false;
  }
  // Description takes branchesLock_ itself, so callers must have released it. Writing from a copy
  // also keeps the lock free during the disk access.
  const RepositoryDesc copy = Description();
  if (Utils::SerializeAndSaveToFile(copy, DescriptionPath(), std::nullopt, true, Utils::FileSecrecy::OwnerOnly))
    return true;
  logger_->Error("Cannot save the description '" + DescriptionPath() + "'");
  return false;
}

// ---- Queue and thread ----

void Repository::AddRequest(const std::shared_ptr<RequestContext>& context) {
  {
    // The stop flag is tested under the same lock as the push. A request is thus either in the
    // queue before Shutdown empties it or answered below; none can be left behind in between.
    std::lock_guard guard(queueLock_);
    if (!stop_) {
      queue_.push_back(context);
      ++queued_;
      queueWake_.notify_one();
      return;
    }
  }
  AnswerUnserved(context);
}

void Repository::AnswerUnserved(const std::shared_ptr<RequestContext>& context) const {
  // Its waiter (a link kept alive by pings, or the server worker) would otherwise wait for ever.
  context->SetResult(
      Code(ResultCode::InvalidRepository, "Repository '" + PrintablePathText(name_) + "' is no longer served."));
}

std::shared_ptr<RequestContext> Repository::FetchNextAvailableRequest() {
  std::unique_lock guard(queueLock_);
  queueWake_.wait(guard, [this] { return stop_ || !queue_.empty(); });
  // A stop wins over requests still in the queue; Shutdown answers those.
  if (stop_) return nullptr;
  auto context = std::move(queue_.front());
  queue_.pop_front();
  // Counts requests handed out, not finished. The thread compares the counter with deferred work
  // only after processing, when the two are the same.
  ++served_;
  return context;
}

bool Repository::AfterQueuedRequests(const std::string& branchName, std::function<void(Branch&)> work) {
  std::uint64_t after = 0;
  {
    std::lock_guard guard(queueLock_);
    // Marks the last request accepted so far. If 7 were queued and the 4th is running, the work
    // gets After 7 and runs once requests 5, 6 and 7 are done, ahead of the 8th. With nothing
    // waiting it runs right after the current request.
    after = queued_;
  }
  // Without a lock on deferred_, this must be called on the repository thread. As queued_ only
  // grows, the entries stay sorted by After, and RunDeferredWork needs to test just the front one.
  deferred_.push_back({after, branchName, std::move(work)});
  return true;
}

void Repository::RunDeferredWork(bool everything) {
  std::uint64_t served = 0;
  {
    std::lock_guard guard(queueLock_);
    served = served_;
  }
  while (!deferred_.empty() && (everything || deferred_.front().After <= served)) {
    // Taken off the list before it runs, because the work may itself defer more and so change the
    // list.
    DeferredWork next = std::move(deferred_.front());
    deferred_.pop_front();
    // Looked up by name at the last moment: the branch may have been deleted since, and its work
    // is then dropped.
    Branch* branch = GetBranchByName(next.BranchName);
    if (!branch) continue;
    // An exception leaving the thread function would end the process, so a failing item is logged
    // and the next one still runs.
    try {
      next.Work(*branch);
    } catch (const std::exception& e) {
      logger_->Error("Deferred work for branch '" + PrintablePathText(next.BranchName) +
                     "' failed: " + LogManager::ExceptionText(e));
    }
  }
}

void Repository::ThreadUpdate() {
  while (auto context = FetchNextAvailableRequest()) {
    const std::string type = context->OriginalRequest() ? RequestClassName(*context->OriginalRequest()) : "null";
    try {
      ProcessRequest(context);
    } catch (const std::exception& e) {
      logger_->Error(LogManager::AotLog::Format(
          "A general exception has occured while processing request of type {0}: {1}", type, std::string(e.what())));
      logger_->Error(LogManager::ExceptionText(e));
      // The requester must get an answer even when the handler threw, or it would keep waiting.
      context->SetResult(Code(ResultCode::Exception, std::string(e.what())));
    } catch (...) {
      logger_->Error(
          LogManager::AotLog::Format("A general exception has occured while processing request of type {0}: {1}", type,
                                     std::string("an error that is not an exception object")));
      context->SetResult(Code(ResultCode::Exception, std::string("Unknown error")));
    }
    // Runs after failed requests too, since they count as served.
    RunDeferredWork(false);
  }
  // A stop leaves nothing deferred undone.
  RunDeferredWork(true);
}

// The order matters: stop accepting, join the thread, compact the digests while no handler can
// change a branch, then answer what is left. Do not call this from the repository thread, which
// cannot join itself.
void Repository::Shutdown() {
  {
    std::lock_guard guard(queueLock_);
    // Set under the lock so that the thread cannot test the flag, miss the change and then sleep
    // through the notification.
    stop_ = true;
  }
  queueWake_.notify_all();
  // False when Initialize never started the thread and on a second call, such as the destructor's
  // after an explicit Shutdown, so the digests are compacted once.
  if (thread_.joinable()) {
    thread_.join();
    // A clean stop leaves every digest complete, so that the next start reads each thousand of
    // change lists from one file.
    std::lock_guard guard(branchesLock_);
    for (const auto& branch : branches_) branch->CompactDigests();
  }
  std::deque<std::shared_ptr<RequestContext>> unserved;
  {
    std::lock_guard guard(queueLock_);
    // Swapped out so that the contexts are answered without holding the lock.
    unserved.swap(queue_);
  }
  for (const auto& context : unserved) AnswerUnserved(context);
}

void Repository::ProcessRequest(const std::shared_ptr<RequestContext>& context) {
  const auto& request = context->OriginalRequest();
  if (!request) {
    context->SetResult(Code(ResultCode::Failed));
    return;
  }
  // The branch sets the result of these requests itself; for the others it is set at the end of
  // this method.
  if (request->GetRequestBase() == RequestBase::RepositoryBranchRequest) {
    ProcessBranchRequest(*context);
    return;
  }
  std::shared_ptr<TavrinResult> result;
  std::string kind;
  switch (request->GetRequestType()) {
    case eRequestType::CreateBranch:
      kind = "CreateBranch";
      // If the object does not match its declared type, result stays null and the answer is
      // Failed, as for a type not handled here.
      if (const auto* create = dynamic_cast<const CreateBranchRequest*>(request.get())) {
        result = std::make_shared<TavrinResult>(OnCreateBranchRequest(*create, context->User(), context->Internal()));
      }
      break;
    case eRequestType::DeleteBranch:
      kind = "DeleteBranch";
      if (const auto* remove = dynamic_cast<const DeleteBranchRequest*>(request.get())) {
        result = std::make_shared<TavrinResult>(OnDeleteBranchRequest(*remove));
      }
      break;
    default:
      kind = RequestTypeName(request->GetRequestType());
      break;
  }
  if (!result) result = Code(ResultCode::Failed);
  if (!result->Succeeded()) {
    Info(LogManager::AotLog::Format("ProcessRequest FAILED: user='{0}', requestToProcess='{1}'. result='{2}'",
                                    PrintablePathText(context->User()), kind, ResultCodeName(result->Code)));
  }
  context->SetResult(std::move(result));
}

// A branch request goes to its branch, which completes it. The branch must still exist: it may
// have been deleted while the request waited in the queue.
void Repository::ProcessBranchRequest(RequestContext& context) {
  const auto* request = dynamic_cast<const RepositoryBranchRequest*>(context.OriginalRequest().get());
  Branch* branch = request ? GetBranchByName(request->BranchName.value_or(std::string())) : nullptr;
  if (branch == nullptr) {
    context.SetResult(Code(ResultCode::InvalidRepository));
    return;
  }
  branch->ProcessRequest(context);
}

std::uint64_t Repository::ObtainNextFileOperationId() {
  if (!nextFileOpId_) return 0;
  const std::int64_t id = nextFileOpId_();
  // Zero stands for "no id". A negative value must not reach the cast: -1 would turn into
  // 18446744073709551615.
  return id > 0 ? static_cast<std::uint64_t>(id) : 0;
}

// ---- Branch creation and deletion ----

TavrinResult Repository::OnCreateBranchRequest(const CreateBranchRequest& request, const std::string& user,
                                               bool internal) {
  const std::string parentName = request.BranchName.value_or(std::string());
  const std::string newName = request.NewBranchName.value_or(std::string());
  Branch* parent = GetBranchByName(parentName);
  if (parent == nullptr) return TavrinResult(ResultCode::InvalidBranch);
  if (GetBranchByName(newName) != nullptr) return TavrinResult(ResultCode::BranchAlreadyExists);
  // The look-up above finds nothing for an empty name, so it needs a test of its own.
  if (newName.empty()) return TavrinResult(ResultCode::InvalidBranch);
  {
    // A branch that failed to load keeps its place in the description, and its name with it.
    std::lock_guard guard(branchesLock_);
    for (const BranchDesc& known : *desc_.Branches) {
      if (known.Name == newName) return TavrinResult(ResultCode::BranchAlreadyExists);
    }
  }
  std::string reason;
  if (!PathComponent::Make(newName, &reason)) {
    return TavrinResult(ResultCode::InvalidBranch,
                        "Branch name '" + PrintablePathText(newName) + "' cannot name a folder: " + reason);
  }

  // A new branch exposes the parent's content: the user needs write access to the parent.
  if (!internal) {
    // A missing user database and an unknown user get the same answer, InvalidUser.
    const UserDatabase* users = parent->GetUserDatabase();
    const User* found = users ? users->FindUserById(TavrinStringExtension::TavrinHashCode(user)) : nullptr;
    if (found == nullptr) return TavrinResult(ResultCode::InvalidUser);
    if (!parent->ValidateGroupAccessToThisBranch(found->GroupIds.value_or(std::vector<std::int32_t>()),
                                                 AccessLevel::Write)) {
      return TavrinResult(ResultCode::RequiresWriteAccess);
    }
  }

  // The new branch takes the parent's change lists up to its root once, now: a change list of the
  // parent below the root that is still being submitted would never reach it.
  if (const std::uint64_t inFlight = parent->LowestReservedCLID(); inFlight != 0 && inFlight <= request.CLID) {
    return TavrinResult(ResultCode::InvalidParameters,
                        "Change list " + std::to_string(inFlight) + " of branch '" + PrintablePathText(parentName) +
                            "' is still being submitted; until it lands a branch can start at change list " +
                            std::to_string(parent->PublishedCLID()) + " at the latest.");
  }

  BranchDesc desc;
  desc.Name = newName;
  desc.RepositoryName = name_;
  desc.ParentBranchName = parentName;
  desc.RootRevisionCLID = request.CLID;
  // Loaded before it is entered in the description, so a failed load needs no undoing.
  TavrinResult loaded = LoadBranch(desc);
  if (!loaded.Succeeded()) return loaded;
  {
    std::lock_guard guard(branchesLock_);
    desc_.Branches->push_back(desc);
  }
  if (!SaveDescription()) {
    // Without the description the branch would vanish at the next start: take it back.
    std::lock_guard guard(branchesLock_);
    // Removing the last elements is right because this call appended both and no other thread
    // changes these lists.
    desc_.Branches->pop_back();
    branches_.pop_back();
    return TavrinResult(ResultCode::Failed, "The description of repository '" + PrintablePathText(name_) +
                                                "' could not be saved; the branch was not created.");
  }
  return TavrinResult(ResultCode::Ok);
}

TavrinResult Repository::OnDeleteBranchRequest(const DeleteBranchRequest& request) {
  const std::string name = request.BranchName.value_or(std::string());
  Branch* branch = GetBranchByName(name);
  if (branch == nullptr) return TavrinResult(ResultCode::InvalidBranch);
  if (name == kMainBranch) return TavrinResult(ResultCode::BranchCannotBeDeleted);
  // Children refer to their parent by name and would be left pointing at a branch that is gone.
  for (const auto& other : branches_) {
    if (other->ParentBranchName() == name) return TavrinResult(ResultCode::BranchHasChildBranches);
  }
  // Keeps the branch alive outside the list until the description is saved, so that a failed save
  // can put it back. On success it is destroyed when the method returns, after the lock is
  // released.
  std::unique_ptr<Branch> removed;
  BranchDesc removedDesc;
  std::size_t descIndex = 0;
  bool hadDesc = false;
  {
    std::lock_guard guard(branchesLock_);
    auto it = std::find_if(branches_.begin(), branches_.end(), [&](const auto& b) { return b.get() == branch; });
    removed = std::move(*it);
    branches_.erase(it);
    auto& descs = *desc_.Branches;
    auto d = std::find_if(descs.begin(), descs.end(), [&](const BranchDesc& b) { return b.Name == name; });
    if (d != descs.end()) {
      hadDesc = true;
      // Remembers the place for the undo: with main, dev, test, deleting dev notes index 1, and a
      // failed save inserts it there again.
      descIndex = static_cast<std::size_t>(d - descs.begin());
      removedDesc = *d;
      descs.erase(d);
    }
  }
  if (!SaveDescription()) {
    // The branch stays, in memory and on disk, as the description still names it.
    std::lock_guard guard(branchesLock_);
    // The branch returns to the end of the loaded list, so its order may differ from the
    // description's; look-ups go by name and do not depend on it.
    branches_.push_back(std::move(removed));
    if (hadDesc) desc_.Branches->insert(desc_.Branches->begin() + static_cast<std::ptrdiff_t>(descIndex), removedDesc);
    return TavrinResult(ResultCode::Failed, "The description of repository '" + PrintablePathText(name_) +
                                                "' could not be saved; the branch was not deleted.");
  }
  return TavrinResult(ResultCode::Ok);
}

}  // namespace tavrin
