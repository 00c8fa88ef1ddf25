// Server information queries (the server, a repository, a branch, the file servers) and the
// allocation of server-wide identifiers. Every handler runs on the server worker.
#include "Common/base/TavrinStringExtension.h"
#include "Common/base/Version.h"
#include "Server/TavrinServer.h"
#include "TavrinSCM/admin/AdminRequests.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/admin/ServerQueries.h"

namespace tavrin {

namespace {

// Gives a typed view of the context's request, or null when the request is missing or of another
// type. The context still owns the record, so the pointer must not be kept longer than the request
// lives.
template <class T>
const T* As(const RequestContext& context) {
  return dynamic_cast<const T*>(context.OriginalRequest().get());
}

// Builds a result that carries just a code. Naming TResult makes a failure arrive as the same
// record type as the success, as the branch query does; otherwise it is a plain TavrinResult.
template <class TResult = TavrinResult>
std::shared_ptr<TResult> InformationCode(ResultCode code) {
  return std::make_shared<TResult>(code);
}

}  // namespace

std::shared_ptr<TavrinResult> TavrinServer::OnUserGetServerInfoRequest(RequestContext& context) {
  const User* user = userDatabase_.FindUserById(TavrinStringExtension::TavrinHashCode(context.User()));
  // The server's own requests may come without a stored user, so a missing account is an error
  // only for outside ones.
  if (!user && !context.Internal()) return InformationCode(ResultCode::InvalidUser);
  auto result = std::make_shared<GetServerInfoResult>(ResultCode::Ok);
  result->Name = configuration_.Name;
  result->GUID = configuration_.GUID;
  result->MachineName = machineIdentity_;
  result->Version = Version::Current();
  // The list is created before the loop, so a user who may read no repository gets an empty list
  // and not an absent field.
  result->RepositoryNames.emplace();
  for (const auto& repository : repositories_) {
    if (RequestUserMayRead(context, repository->Name())) result->RepositoryNames->push_back(repository->Name());
  }
  result->RepositoryMaps = repositoryMaps_;
  return result;
}

std::shared_ptr<TavrinResult> TavrinServer::OnUserGetRepositoryInfoRequest(RequestContext& context) {
  const auto* request = As<GetRepositoryInfoRequest>(context);
  // The blank test must stay first, because the name is dereferenced right below.
  if (!request || TavrinRequest::Validation::IsBlank(request->RepositoryName))
    return InformationCode(ResultCode::InvalidParameters);
  auto repository = GetRepositoryByName(*request->RepositoryName);
  if (!repository) return InformationCode(ResultCode::InvalidRepository);
  if (!RequestUserMayRead(context, repository->Name())) return InformationCode(ResultCode::RequiresReadAccess);

  auto result = std::make_shared<GetRepositoryInfoResult>(ResultCode::Ok);
  // The branches the user may read; the others are left out, as unreadable files are.
  result->BranchNames.emplace();
  // The name is moved into the result only after the access test has read it; swapping the two
  // would test an emptied string.
  for (auto& branch : repository->BranchNames()) {
    if (RequestUserMayReadBranch(context, repository->Name(), branch))
      result->BranchNames->push_back(std::move(branch));
  }
  result->SecondaryFileServers.emplace();
  // The key a file server registered with goes only to file servers and the server's own
  // requests; everyone else learns the name.
  const bool withKeys = RequestUserIsFileServer(context);
  // Only file servers that registered their callback connection are reported; backups never.
  if (const auto table = fileServers_->GetFSConnectionsForRepository(repository->Name())) {
    // Gives no link for a file server that has no connection at the moment. With primary "A"
    // offline and secondaries "B" and "C" of which only "C" is connected, the reply has no primary
    // and lists just "C".
    auto linkOf = [this, withKeys](const std::string& name) -> std::optional<FSLink> {
      const auto connection = fileServers_->GetFSConnectionByName(name);
      if (!connection) return std::nullopt;
      FSLink link;
      link.FSName = connection->Name();
      if (withKeys) link.FSKey = connection->Key();
      return link;
    };
    if (!table->Primary.empty()) result->PrimaryFileServer = linkOf(table->Primary);
    for (const auto& secondary : table->Secondaries) {
      if (auto link = linkOf(secondary)) result->SecondaryFileServers->push_back(std::move(*link));
    }
  }
  return result;
}

std::shared_ptr<TavrinResult> TavrinServer::OnUserGetRepositoryBranchInfoRequest(RequestContext& context) {
  using Result = GetRepositoryBranchInfoResult;
  const auto* request = As<GetRepositoryBranchInfoRequest>(context);
  if (!context.Internal() && !userDatabase_.FindUserById(TavrinStringExtension::TavrinHashCode(context.User())))
    return InformationCode<Result>(ResultCode::InvalidUser);
  if (!request) return InformationCode<Result>(ResultCode::InvalidParameters);
  // An absent name becomes an empty one and fails the lookup. An unknown repository is answered
  // InvalidParameters here, whereas the repository query above answers InvalidRepository.
  auto repository = GetRepositoryByName(request->RepositoryName.value_or(std::string()));
  if (!repository) return InformationCode<Result>(ResultCode::InvalidParameters);
  if (!RequestUserMayRead(context, repository->Name())) return InformationCode<Result>(ResultCode::RequiresReadAccess);
  ServerRepository::BranchHead head;
  const std::string branch = request->BranchName.value_or(std::string());
  // Fills the head and tells whether the branch exists. This runs before the branch's own read
  // test, so a user who may read the repository gets InvalidBranch for a missing branch and
  // RequiresReadAccess for a closed one.
  if (!repository->ReadBranchHead(branch, head)) return InformationCode<Result>(ResultCode::InvalidBranch);
  if (!RequestUserMayReadBranch(context, repository->Name(), branch))
    return InformationCode<Result>(ResultCode::RequiresReadAccess);
  return std::make_shared<Result>(ResultCode::Ok, repository->Name(), head.ParentBranchName, head.RootRevisionCLID,
                                  head.LatestCLID);
}

std::shared_ptr<TavrinResult> TavrinServer::OnGetRepositoryFSInfoRequest(RequestContext& context) {
  const auto* request = As<GetRepositoryFSInfoRequest>(context);
  if (!request) return InformationCode(ResultCode::InvalidParameters);
  // The read test of the repository's own information: who may not read it learns nothing of it.
  const auto repository = GetRepositoryByName(request->RepositoryName.value_or(std::string()));
  // The stored spelling of the name is used for the access test when the repository exists. An
  // unknown name is tested as it was sent, so it does not get a different answer before access is
  // settled.
  if (!RequestUserMayRead(context, repository ? repository->Name() : request->RepositoryName.value_or(std::string())))
    return InformationCode(ResultCode::RequiresReadAccess);
  auto result = std::make_shared<GetRepositoryFSInfoResult>(ResultCode::Ok);
  result->RepositoryName = request->RepositoryName;
  // These are the records of the file server database, whether or not the servers are connected,
  // while the repository query above reports live connections.
  result->FileServers = fileServerDatabase_.FetchAllFileServersForRepository(request->RepositoryName.value_or(""));
  return result;
}

std::shared_ptr<TavrinResult> TavrinServer::OnGetFSDatabaseRequest(RequestContext& /*context*/) {
  // Sends the database text the server already holds, the same text the backup data carries, with
  // no new serialization.
  return std::make_shared<GetFSDatabaseResult>(ResultCode::Ok, fileServerDatabaseJson_);
}

std::shared_ptr<TavrinResult> TavrinServer::OnAllocateServerIdRequest(RequestContext& /*context*/) {
  std::uint64_t id = 0;
  // The identifier stays local until the call reports success. On failure the code becomes
  // Exception whatever the inner code was, and the inner message is passed on to explain it.
  TavrinResult allocated = ObtainNextAvailableServerId(id);
  if (!allocated.Succeeded()) {
    // The identifier was not persisted, so it is not handed out.
    auto failed = std::make_shared<AllocateServerIdResult>(ResultCode::Exception);
    failed->Msg = allocated.Msg;
    return failed;
  }
  auto result = std::make_shared<AllocateServerIdResult>(ResultCode::Ok);
  result->Id = id;
  return result;
}

}  // namespace tavrin
