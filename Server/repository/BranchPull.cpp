#include "Server/repository/BranchPull.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "Common/ParallelFor.h"
#include "Common/crypto/Base64.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/RelativePath.h"
#include "Common/files/UtilsPaths.h"
#include "Server/RequestContext.h"
#include "Server/TavrinServer.h"
#include "Server/repository/Branch.h"
#include "Server/repository/FileEntry.h"
#include "Server/transfer/AttachmentTransfer.h"
#include "Server/transfer/ServerSubmit.h"
#include "TavrinSCM/admin/NestedResultRecords.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"
#include "TavrinSCM/fileserver/TransferContracts.h"
#include "TavrinSCM/repository/BranchRequests.h"

namespace tavrin::branchpull {

namespace {

// A pull's files are looked at in runs of this many, on up to kLookThreads threads.
constexpr std::size_t kLookRun = 512;
constexpr unsigned kLookThreads = 4;

const LogManager::AotLog& PullLoggerOf(const Branch& branch) {
  return LogManager::GetLogger("[server][" + PrintablePathText(branch.RepositoryName()) + "]");
}

// Who may read the branch: the server itself, or a known user with Read on the branch. Ok,
// InvalidUser or RequiresReadAccess; user is set for a user.
ResultCode CheckReader(const Branch& branch, const RequestContext& context, const User*& user) {
  return branch.CheckUserAccess(context, AccessLevel::Read, user);
}

// Runs another branch request of the same caller and gives its result.
std::shared_ptr<TavrinResult> RunNested(Branch& branch, const RequestContext& context,
                                        std::shared_ptr<TavrinRequest> request) {
  auto nested = context.Internal()
                    ? RequestContext::ForServer(std::move(request))
                    : RequestContext::ForConnection(context.User(), std::move(request), nullptr, nullptr);
  branch.ProcessRequest(*nested);
  return nested->Result();
}

bool IsDelete(const ChangeList::Operation& op) { return op.Op == FileOperationNames::Delete; }

// The change list as the reader may see it: a copy without the operations on files it may not
// read (their paths, sizes and digests stay on the server); the stored change list itself when
// nothing is hidden.
std::shared_ptr<ChangeList> ReadableView(const Branch::ReadFilter& filter,
                                         const std::shared_ptr<ChangeList>& changeList) {
  if (!changeList || !changeList->O) return changeList;
  const auto& ops = *changeList->O;
  const bool hides =
      std::any_of(ops.begin(), ops.end(), [&](const auto& op) { return op && !filter.MayReadFile(op->RUID); });
  if (!hides) return changeList;
  auto view = std::make_shared<ChangeList>(*changeList);
  std::erase_if(*view->O, [&](const auto& op) { return op && !filter.MayReadFile(op->RUID); });
  return view;
}

}  // namespace

void RegisterBranchHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    Branch::RegisterRequestHandler(eRequestType::RequestChangeLists, &OnRequestChangeListsRequest);
    Branch::RegisterRequestHandler(eRequestType::GetDirectoryInfo, &OnRequestDirectoryInfoRequest);
    Branch::RegisterRequestHandler(eRequestType::RefreshWorkspaceRepositoryBranch,
                                   &OnRefreshWorkspaceRepositoryBranchRequest);
    Branch::RegisterRequestHandler(eRequestType::RequestPullFiles,
                                   [](Branch& branch, RequestContext& context) -> std::shared_ptr<TavrinResult> {
                                     // The server of the branch is the one whose submit service serves the branch's
                                     // folder.
                                     auto service = SubmitService::ForBranch(branch);
                                     if (!service) return std::make_shared<RequestPullFilesResult>(ResultCode::Failed);
                                     return OnRequestPullFilesRequest(service->Server(), branch, context);
                                   });
  });
}

// ---- Change lists -------------------------------------------------------------------------------

std::shared_ptr<TavrinResult> OnRequestChangeListsRequest(Branch& branch, RequestContext& context) {
  const auto* request = dynamic_cast<const RequestChangeListsRequest*>(context.OriginalRequest().get());
  if (!request) return std::make_shared<RequestChangeListsResult>(ResultCode::Failed);
  const User* user = nullptr;
  if (ResultCode refused = CheckReader(branch, context, user); refused != ResultCode::Ok)
    return std::make_shared<RequestChangeListsResult>(refused);

  const Branch::ChangeListMap& all = branch.ChangeLists();
  const std::uint64_t latest = all.empty() ? 0 : all.rbegin()->first;
  const std::uint64_t start = request->StartCLID;
  // The start must be a change list the branch holds (its own or inherited), or 0.
  if (start > latest || (start != 0 && !all.contains(start)))
    return std::make_shared<RequestChangeListsResult>(ResultCode::InvalidParameters);

  const std::uint64_t published = branch.PublishedCLID();
  ChangeListArray page;
  const Branch::ReadFilter filter(branch, user);
  auto take = [&](const Branch::ChangeListPtr& changeList) {
    page.push_back(filter.Filters() ? ReadableView(filter, changeList) : changeList);
  };
  if (!request->SettledCLID) {
    // A reader that pages by the last change list it got sees only those below the lowest id
    // still uploading: one held back behind it would otherwise be skipped once it lands.
    for (auto it = all.upper_bound(start);
         it != all.end() && it->first <= published && page.size() < kChangeListsPerPage; ++it)
      take(it->second);
    return std::make_shared<RequestChangeListsResult>(ResultCode::Ok, std::move(page),
                                                      static_cast<std::int32_t>(published));
  }

  // A reader that keeps its settled point is given every change list as it lands. It holds every
  // change list at or below `settled`, and those up to `start` that had landed when it read them:
  // what it may lack up to `start` landed since below a newer one (or, before this server started,
  // at any id it loaded), and comes first.
  const std::uint64_t settled = std::min(*request->SettledCLID, start);
  if (settled != 0 && !all.contains(settled))
    return std::make_shared<RequestChangeListsResult>(ResultCode::InvalidParameters);
  std::uint64_t covered = start;  // once the page is held, the reader holds every change list up to here
  bool filled = false;
  if (settled < start) {
    const std::uint64_t loaded = branch.LoadedLatestCLID();
    std::vector<std::uint64_t> behind;
    for (auto it = all.upper_bound(settled); it != all.end() && it->first <= std::min(start, loaded); ++it)
      behind.push_back(it->first);
    for (std::uint64_t clid : branch.LateCLIDs(std::max(settled, loaded), start)) behind.push_back(clid);
    for (std::size_t i = 0; i < behind.size(); ++i) {
      if (page.size() == kChangeListsPerPage) {
        covered = behind[i - 1];
        filled = true;
        break;
      }
      take(all.at(behind[i]));
    }
  }
  if (!filled) {
    for (auto it = all.upper_bound(start); it != all.end() && page.size() < kChangeListsPerPage; ++it) {
      take(it->second);
      covered = it->first;
    }
  }
  auto result =
      std::make_shared<RequestChangeListsResult>(ResultCode::Ok, std::move(page), static_cast<std::int32_t>(latest));
  result->SettledCLID = std::min(published, covered);
  return result;
}

// ---- Folder listing -----------------------------------------------------------------------------

std::shared_ptr<TavrinResult> OnRequestDirectoryInfoRequest(Branch& branch, RequestContext& context) {
  const auto* request = dynamic_cast<const GetDirectoryInfoRequest*>(context.OriginalRequest().get());
  if (!request) return std::make_shared<GetDirectoryInfoResult>(ResultCode::Failed);
  const User* user = nullptr;
  if (ResultCode refused = CheckReader(branch, context, user); refused != ResultCode::Ok)
    return std::make_shared<GetDirectoryInfoResult>(refused, std::nullopt, std::nullopt);
  const DirectoryEntry* folder = branch.FindDirectoryEntry(request->DirectoryUID);
  if (folder == nullptr)
    return std::make_shared<GetDirectoryInfoResult>(ResultCode::InvalidParameters, std::nullopt, std::nullopt);
  // A folder the reader may not read is listed as if it were empty; what it may not read in a
  // readable folder is left out, as a pull leaves it out.
  const Branch::ReadFilter filter(branch, user);
  StringList folders;
  StringList files;
  if (!filter.MayReadFolder(*folder))
    return std::make_shared<GetDirectoryInfoResult>(ResultCode::Ok, std::move(folders), std::move(files));
  folders.reserve(folder->SubDirectories.size());
  for (const DirectoryEntry* sub : folder->SubDirectories) {
    if (filter.MayReadFolder(*sub)) folders.push_back(sub->Path);
  }
  files.reserve(folder->Files.size());
  for (const FileEntry* file : folder->Files) {
    if (filter.MayReadFile(file->RUID())) files.push_back(file->Name());
  }
  return std::make_shared<GetDirectoryInfoResult>(ResultCode::Ok, std::move(folders), std::move(files));
}

// ---- Refresh of one branch ----------------------------------------------------------------------

std::shared_ptr<TavrinResult> OnRefreshWorkspaceRepositoryBranchRequest(Branch& branch, RequestContext& context) {
  const auto* request = dynamic_cast<const RefreshWorkspaceRepositoryBranchRequest*>(context.OriginalRequest().get());
  if (!request) return std::make_shared<RefreshWorkspaceRepositoryBranchResult>(ResultCode::Failed);
  auto result = std::make_shared<RefreshWorkspaceRepositoryBranchResult>(ResultCode::Ok);

  auto pageRequest =
      std::make_shared<RequestChangeListsRequest>(request->RepositoryName, request->BranchName, request->StartCLID);
  pageRequest->SettledCLID = request->SettledCLID;
  auto changeLists = std::dynamic_pointer_cast<RequestChangeListsResult>(RunNested(branch, context, pageRequest));
  if (!changeLists || changeLists->Code != ResultCode::Ok) {
    result->Code = changeLists ? changeLists->Code : ResultCode::Failed;
    return result;
  }
  const auto& listed = changeLists->ChangeLists;
  result->HasMoreChangeLists = listed && !listed->empty() && listed->back() &&
                               listed->back()->Id < static_cast<std::uint64_t>(changeLists->HigherCLID);
  result->ChangeLists = std::move(*changeLists);

  auto changed = std::dynamic_pointer_cast<QueryFileOpsChangedResult>(
      RunNested(branch, context,
                std::make_shared<QueryFileOpsChangedRequest>(request->RepositoryName, request->BranchName,
                                                             request->FileOpsTimeStamp)));
  if (!changed || changed->Code != ResultCode::Ok) {
    result->Code = changed ? changed->Code : ResultCode::Failed;
    return result;
  }
  result->FileOpsTimeStamp = changed->TimeStamp;
  if (changed->TimeStamp == request->FileOpsTimeStamp) return result;

  auto ops = std::dynamic_pointer_cast<RequestFileOpsResult>(RunNested(
      branch, context,
      std::make_shared<RequestFileOpsRequest>(request->RepositoryName, request->BranchName, request->KnownFileOpIDs)));
  if (!ops) {
    result->Code = ResultCode::Failed;
    return result;
  }
  result->Code = ops->Code;
  result->FileOperations = std::move(*ops);
  return result;
}

// ---- Pull contracts -----------------------------------------------------------------------------

std::shared_ptr<TavrinResult> OnRequestPullFilesRequest(TavrinServer& server, Branch& branch, RequestContext& context) {
  const auto* request = dynamic_cast<const RequestPullFilesRequest*>(context.OriginalRequest().get());
  if (!request) return std::make_shared<RequestPullFilesResult>(ResultCode::Failed);
  if (!request->FilesAndRevisions || request->FilesAndRevisions->empty())
    return std::make_shared<RequestPullFilesResult>(ResultCode::InvalidParameters);
  const User* user = nullptr;
  if (ResultCode refused = CheckReader(branch, context, user); refused != ResultCode::Ok)
    return std::make_shared<RequestPullFilesResult>(refused);

  // The file server must serve the repository as primary or secondary and be connected.
  const std::string fsName = request->FileServerName.value_or("");
  bool bound = false;
  if (const auto* bindings = branch.GetFileServerDatabase().GetFileServerRepositoryBindings(branch.RepositoryName())) {
    if (bindings->AccessPerFS) {
      if (const FileServerAccess* access = bindings->AccessPerFS->Find(fsName))
        bound = *access == FileServerAccess::Primary || *access == FileServerAccess::Secondary;
    }
  }
  auto fileServer = bound ? server.FileServers().GetFSConnectionByName(fsName) : nullptr;
  if (!fileServer || !fileServer->LinkOpen())
    return std::make_shared<RequestPullFilesResult>(ResultCode::FileServerNotAvailable);

  auto contract = std::make_shared<FileServerPullContractRequest>();
  contract->Id = server.GetNextAvailableFileTransferContractId();
  contract->Username = user ? user->Name.value_or(context.User()) : context.User();
  contract->ServerName = server.ServerName();
  contract->Repository = branch.RepositoryName();
  contract->Branch = branch.Name();
  contract->StashId = std::nullopt;
  contract->TransferKey = Crypto::GenerateTavrinKey(Base64::Encode(Crypto::GenerateIV()));

  // What each asked file comes to. A large pull's files are looked at in runs on a few threads
  // at once; the branch's thread waits for them, so nothing changes the branch meanwhile.
  struct Look {
    enum Kind : std::uint8_t { kInvalid, kIgnored, kDenied, kGranted };
    Kind kind = kInvalid;
    std::uint64_t depotId = 0;
    std::uint64_t ownerId = 0;  // the change list that holds the revision (0: none)
  };
  const auto& asked = *request->FilesAndRevisions;
  std::vector<Look> looks(asked.size());
  const Branch::RulesView rules = branch.Rules();
  // Without folder or file rules the reader's right to the branch, checked above, decides for
  // every file.
  const Branch::ReadFilter filter(branch, user);
  const std::string depotPrefix = server.ServerName() + "/Repos/" + branch.RepositoryName() + "/";
  // The change list that holds the revisions a run looks at, as last found: the files of a large
  // pull mostly come from one change list, whose reference count every thread would otherwise
  // move twice per file.
  struct Owner {
    std::weak_ptr<ChangeList> held;
    std::shared_ptr<ChangeList> changeList;
  };
  auto look = [&](std::size_t i, Owner& last) {
    const auto& [ruid, revision] = *(asked.begin() + static_cast<std::ptrdiff_t>(i));
    Look& out = looks[i];
    const FileEntry* file = branch.FindFileEntry(ruid);
    if (file == nullptr || revision == 0 || revision > static_cast<std::uint32_t>(file->NumOperations())) return;
    const auto& op = file->Operations()[revision - 1];
    if (!op || IsDelete(*op)) return;

    const std::int32_t kept = rules.ForBranch ? rules.ForBranch->GetMaximumNumberOfRevisionsAvailableForFile(ruid)
                                              : FileRules::NoRevisionLimit;
    if (kept != FileRules::NoRevisionLimit &&
        static_cast<std::int64_t>(file->NumOperations()) - static_cast<std::int64_t>(revision) >= kept) {
      out.kind = Look::kIgnored;
      return;
    }
    if (!filter.MayReadFile(ruid)) {
      out.kind = Look::kDenied;
      return;
    }
    // The revision lies in the depot under the branch that submitted it (the parent, for one
    // inherited) and under the name it was submitted with, which a later rename does not change.
    if (op->OwnerChangeList.owner_before(last.held) || last.held.owner_before(op->OwnerChangeList)) {
      last.held = op->OwnerChangeList;
      last.changeList = last.held.lock();
    }
    const std::shared_ptr<ChangeList>& owner = last.changeList;
    const std::string owningBranch = owner && owner->B ? std::string(*owner->B) : branch.Name();
    const std::string name = op->F.value_or(file->Name());
    const std::string depotText = depotPrefix + owningBranch + name + "," + std::to_string(revision);
    out.depotId = Utils::GenerateUID(Utils::ToLowerInvariant(depotText));
    out.ownerId = owner ? owner->Id : 0;
    out.kind = Look::kGranted;
  };
  const std::size_t runs = (looks.size() + kLookRun - 1) / kLookRun;
  std::atomic<bool> failed{false};
  ParallelFor(runs, static_cast<unsigned>(std::min<std::size_t>(runs, kLookThreads)), [&](std::size_t run) {
    try {
      Owner last;
      for (std::size_t i = run * kLookRun; i < std::min(looks.size(), (run + 1) * kLookRun); ++i) look(i, last);
    } catch (const std::exception&) {
      failed = true;  // no memory for a path
    }
  });
  if (failed) return std::make_shared<RequestPullFilesResult>(ResultCode::Failed);

  UInt64List granted;
  UInt64List ignored;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    const Look& found = looks[i];
    const std::uint64_t ruid = (asked.begin() + static_cast<std::ptrdiff_t>(i))->first;
    switch (found.kind) {
      case Look::kInvalid:
        return std::make_shared<RequestPullFilesResult>(ResultCode::InvalidParameters);
      case Look::kIgnored:
        ignored.push_back(ruid);
        break;
      case Look::kDenied:
        break;
      case Look::kGranted:
        granted.push_back(ruid);
        contract->Files->push_back(found.depotId);
        contract->RequiredCLID = std::max(contract->RequiredCLID, found.ownerId);
        break;
    }
  }

  SetContractThumbprints(*contract, context, *fileServer);

  const auto answer = SendPullContract(*fileServer, contract, PullLoggerOf(branch));
  if (answer == nullptr) return std::make_shared<RequestPullFilesResult>(ResultCode::FileServerNotAvailable);
  if (answer->Code != ResultCode::Ok) {
    PullLoggerOf(branch).ErrorFormat(
        "Failed to register the file transfer contract with the file server {0}. Error={1}", fsName,
        ResultCodeName(answer->Code) + ": " + answer->Msg.value_or(""));
    return std::make_shared<RequestPullFilesResult>(ResultCode::Failed);
  }

  auto result = std::make_shared<RequestPullFilesResult>(ResultCode::Ok, contract->Id, std::move(granted), fsName);
  result->RUIDsIgnored = std::move(ignored);
  SetPullCredentials(*result, *contract);
  return result;
}

void SetContractThumbprints(FileServerPullContractRequest& contract, RequestContext& context,
                            const FileServerConnection& fileServer) {
  if (context.Connection()) {
    if (const X509Certificate client = context.Connection()->RemoteCertificate()) {
      contract.ClientCertificateThumbprint = client.Sha1Thumbprint();
      contract.ClientCertificateSha256Thumbprint = client.Sha256Thumbprint();
    }
  }
  if (const X509Certificate fs = fileServer.Link()->RemoteCertificate()) {
    contract.FileServerCertificateThumbprint = fs.Sha1Thumbprint();
    contract.FileServerCertificateSha256Thumbprint = fs.Sha256Thumbprint();
  }
}

void SetPullCredentials(RequestPullFilesResult& result, const FileServerPullContractRequest& contract) {
  // The key the file server registered with stays between the two: no client reads it (a pull is
  // authenticated by the contract id and the client's certificate), so the reply carries none.
  result.TransferKey = contract.TransferKey;
  result.ClientCertificateThumbprint = contract.ClientCertificateThumbprint;
  result.ClientCertificateSha256Thumbprint = contract.ClientCertificateSha256Thumbprint;
  result.FileServerCertificateThumbprint = contract.FileServerCertificateThumbprint;
  result.FileServerCertificateSha256Thumbprint = contract.FileServerCertificateSha256Thumbprint;
}

}  // namespace tavrin::branchpull
