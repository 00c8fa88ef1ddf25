// Repositories on the server: loading them at start-up, creating a repository with its first
// branch, deleting a branch for an administrator, and pushing the rules to the branches.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "Common/base/TavrinStringExtension.h"
#include "Common/files/RelativePath.h"
#include "Server/TavrinServer.h"
#include "Server/repository/Repository.h"
#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/admin/AdminRequests.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"
#include "TavrinSCM/repository/BranchRequests.h"

namespace tavrin {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<TavrinResult> Result(ResultCode code, std::optional<std::string> message = std::nullopt) {
  return std::make_shared<TavrinResult>(code, std::move(message));
}

void WriteInfo(const LogManager::AotLog* logger, const std::string& text) {
  LogManager::Write(logger->Name(), LogManager::kInfo, text);
}

}  // namespace

std::shared_ptr<ServerRepository> TavrinServer::GetRepositoryByName(const std::string& name) const {
  return FindRepository(name);
}

// Works in two passes: it gathers the folder names under the repositories folder, sorts them, then
// loads each one whose description names that same folder. A folder that fails a check is passed
// over, and the rest still load.
void TavrinServer::LoadRepositories() {
  const std::string repos = storage_.Root() + std::string(Repository::kReposFolder);
  std::error_code ec;
  // A storage root without this folder counts as a server with no repositories, so the load ends
  // without a log entry.
  if (!fs::is_directory(repos, ec)) return;
  std::vector<std::string> folders;
  // The error_code overloads keep a listing error from throwing. The loop ends at the first error,
  // and the folders found up to then are still loaded.
  for (fs::directory_iterator it(repos, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) folders.push_back(it->path().filename().string());
  }
  if (ec) logger_->Error("Cannot list the repositories in '" + repos + "': " + ec.message());
  // Folder names sort as bytes, so the load order does not depend on the file system.
  std::sort(folders.begin(), folders.end());
  for (const std::string& folder : folders) {
    const auto component = PathComponent::Make(folder);
    if (!component) continue;
    // With folder "Game" this is the file Game/Game.json below the repositories folder. The name
    // goes through PathComponent first, so only a name accepted as a single path part is joined.
    const std::string path = RelativePath(*component).JoinTo(repos) + "/" + folder + ".json";
    auto desc = storage_.Load<RepositoryDesc>(path);
    // Name is optional, and an absent one compares unequal to any folder name. A folder that was
    // copied or renamed by hand is therefore skipped, because its description still carries the
    // old name.
    if (!desc || desc->Name != folder) {
      logger_->Warn("The folder '" + PrintablePathText(folder) + "' holds no description of that repository; skipped.");
      continue;
    }
    // The result is dropped on purpose: the callee logs its own failures, and one repository that
    // does not start must not keep the others from loading.
    LoadRepositoryByName(*desc);
  }
}

// Starts one repository and adds it to repositories_ only once Initialize has succeeded, so a
// failed one is never found by name. A name that is already loaded is refused and the running
// repository stays as it is.
TavrinResult TavrinServer::LoadRepositoryByName(const RepositoryDesc& desc) {
  const std::string name = desc.Name.value_or(std::string());
  if (GetRepositoryByName(name)) {
    logger_->Error(LogManager::AotLog::Format("Trying to load repository {0} more than once, ignoring...",
                                              PrintablePathText(name)));
    return TavrinResult(ResultCode::RepositoryAlreadyExists);
  }
  auto repository = std::make_shared<Repository>();
  TavrinResult started =
      repository->Initialize(storage_.Root(), desc, [this] { return ObtainNextAvailableFileOpId(); });
  if (!started.Succeeded()) {
    logger_->Error("Repository '" + PrintablePathText(name) + "' was not loaded: " + started.ToString());
    return started;
  }
  repositories_.push_back(repository);
  WriteInfo(logger_, LogManager::AotLog::Format("Successfully loaded repository {0}", PrintablePathText(name)));
  return started;
}

// Refreshes the serialized rules, then queues one update per branch on its repository's thread.
// Nothing is awaited, so branches may still work with the former rules when this returns.
void TavrinServer::ApplyServerRulesToAllRepositoryBranches() {
  serverRulesJson_ = Utils::SerializeJson(serverRules_, true);
  // One snapshot shared by every branch: the server goes on changing its own object.
  auto snapshot = std::make_shared<ServerRules>(serverRules_);
  for (const auto& repository : repositories_) {
    for (const auto& branch : repository->BranchNames()) {
      auto update = std::make_shared<UpdateServerRulesRequest>(snapshot);
      update->RepositoryName = repository->Name();
      update->BranchName = branch;
      repository->AddRequest(RequestContext::ForServer(update));
    }
  }
  RaiseEventOnFileServers(FileServerEventNames::RulesChanged);
}

// Everything that can refuse the request comes before the repository joins repositories_. After
// that point nothing is rolled back: later failures are logged or reported while the repository
// stays loaded.
std::shared_ptr<TavrinResult> TavrinServer::OnCreateRepositoryRequest(RequestContext& context) {
  const auto* request = dynamic_cast<const CreateRepositoryRequest*>(context.OriginalRequest().get());
  // The access check comes first, so a caller without admin rights gets AdminError whatever the
  // request holds and cannot learn which names exist.
  if (!ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal()))
    return Result(ResultCode::AdminError);
  if (!request) return Result(ResultCode::InvalidParameters);
  const std::string name = request->RepositoryName.value_or(std::string());
  if (GetRepositoryByName(name)) return Result(ResultCode::RepositoryAlreadyExists);
  // The name becomes a folder name: refuse it before anything is written.
  std::string reason;
  if (!PathComponent::Make(name, &reason)) {
    return Result(ResultCode::InvalidParameters,
                  "Repository name '" + PrintablePathText(name) + "' cannot name a folder: " + reason);
  }

  auto repository = std::make_shared<Repository>();
  TavrinResult started = repository->Initialize(storage_.Root(), Repository::NewDescription(name),
                                                [this] { return ObtainNextAvailableFileOpId(); });
  if (!started.Succeeded()) return Result(started.Code, started.Msg);
  if (!repository->SaveDescription()) {
    // Initialize has already started the thread, so it must be ended here before the only
    // reference to the repository goes away.
    repository->Shutdown();
    return Result(ResultCode::Failed, "The description of repository '" + PrintablePathText(name) +
                                          "' could not be saved; the repository was not created.");
  }
  repositories_.push_back(repository);
  bool saved = SaveConfiguration();

  // Repository "Game" gets the map "Game-main", with a single entry that places its main branch at
  // "/".
  const std::string mapName = name + "-" + std::string(Repository::kMainBranch);
  if (repositoryMaps_.contains(mapName)) {
    // An administrator's map of that name is kept as it is.
    logger_->Warn("The repository map '" + PrintablePathText(mapName) + "' exists already and is kept.");
  } else {
    RepositoryMap map(mapName);
    RepositoryMap::Entry entry;
    entry.WorkspacePath = "/";
    entry.Repository = name;
    entry.Branch = std::string(Repository::kMainBranch);
    map.Entries->push_back(entry);
    repositoryMaps_.InsertOrAssign(mapName, std::move(map));
    // The save stands left of && so that it runs even when saving the configuration failed; saved
    // stays false after either failure.
    saved = SaveRepositoryMaps() && saved;
  }
  WriteInfo(logger_, LogManager::AotLog::Format("User '{0}' created repository '{1}'", PrintableName(context.User()),
                                                PrintablePathText(name)));
  // The default file server becomes the repository's primary file server.
  TavrinResult bound = BindDefaultFileServerToRepository(context, name);
  if (!bound.Succeeded()) {
    logger_->Error("The default file server was not bound to repository '" + PrintablePathText(name) +
                   "': " + bound.ToString());
  }
  RaiseEventOnFileServers(FileServerEventNames::RepositoryCreated);
  if (!saved) return Result(ResultCode::Failed, std::string("The change could not be saved on the server."));
  return Result(ResultCode::Ok);
}

// Removes the branch on the repository's thread first, and only after that succeeds cleans up what
// refers to it: folder, rules, then repository maps.
std::shared_ptr<TavrinResult> TavrinServer::OnDeleteRepositoryBranchRequest(RequestContext& context) {
  const auto* request = dynamic_cast<const DeleteRepositoryBranchRequest*>(context.OriginalRequest().get());
  if (!ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal()))
    return Result(ResultCode::AdminError);
  if (!request) return Result(ResultCode::InvalidParameters);
  auto repository = GetRepositoryByName(request->RepositoryName.value_or(std::string()));
  if (!repository) return Result(ResultCode::InvalidRepository);
  const std::string branchName = request->BranchName.value_or(std::string());

  auto remove = std::make_shared<DeleteBranchRequest>(repository->Name(), branchName);
  // The inner request runs as the same caller, and an internal one stays internal.
  auto inner = context.Internal() ? RequestContext::ForServer(remove)
                                  : RequestContext::ForConnection(context.User(), remove, nullptr, nullptr);
  repository->AddRequest(inner);
  // Blocks until the repository's thread has answered, so this handler must not run on that
  // thread: it would wait for itself.
  auto result = inner->WaitForResult();
  if (!result) return Result(ResultCode::Failed);
  // A refusal is handed back unchanged, with files, rules and maps untouched.
  if (!result->Succeeded()) return result;

  // The branch is gone from the repository; its folder follows. The names were checked as folder
  // names when the branch loaded.
  const auto repositoryFolder = PathComponent::Make(repository->Name());
  const auto branchFolder = PathComponent::Make(branchName);
  if (repositoryFolder && branchFolder) {
    const std::string folder = (RelativePath(*repositoryFolder) / PathComponent::Checked("Branches") / *branchFolder)
                                   .JoinTo(storage_.Root() + std::string(Repository::kReposFolder));
    std::error_code ec;
    if (fs::exists(folder, ec)) fs::remove_all(folder, ec);
    // A folder that does not exist leaves ec clear. A failed removal is only logged, since the
    // branch is already gone from the repository and the remaining cleanup must still run.
    if (ec) {
      logger_->Error(LogManager::AotLog::Format("Error while attempting to delete branch files '{0}/{1}': {2}",
                                                PrintablePathText(repository->Name()), PrintablePathText(branchName),
                                                ec.message()));
    }
  }

  // Rules are keyed by the hash of the name, so both lookups must use the same hash function that
  // stored them.
  if (serverRules_.Repositories) {
    if (RepositoryRules* rules =
            serverRules_.Repositories->Find(TavrinStringExtension::TavrinHashCode(repository->Name()));
        rules && rules->Branches) {
      rules->Branches->erase(TavrinStringExtension::TavrinHashCode(branchName));
    }
  }
  bool saved = SaveRules();
  ApplyServerRulesToAllRepositoryBranches();

  bool mapsChanged = false;
  std::vector<std::string> emptied;
  for (auto& [mapName, map] : repositoryMaps_) {
    if (!map.Entries) continue;
    auto& entries = *map.Entries;
    const auto before = entries.size();
    // Deleting "dev" of "Game" turns a map of Game/main and Game/dev into one entry, while a map
    // holding just Game/dev becomes empty and is dropped below. Null entries are kept.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const std::optional<RepositoryMap::Entry>& e) {
                                   return e && e->Repository == repository->Name() && e->Branch == branchName;
                                 }),
                  entries.end());
    if (entries.size() != before) mapsChanged = true;
    if (entries.empty()) emptied.push_back(mapName);
  }
  // The names were collected first because erasing maps inside the loop above would change the
  // container while it is being walked.
  for (const auto& mapName : emptied) {
    repositoryMaps_.erase(mapName);
    mapsChanged = true;
  }
  if (mapsChanged) saved = SaveRepositoryMaps() && saved;
  if (!saved) return Result(ResultCode::Failed, std::string("The change could not be saved on the server."));
  return Result(ResultCode::Ok);
}

}  // namespace tavrin
