// The file-server side of the workspace (FileServerClient.h).
#include "Workspace/transfer/FileServerClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <unordered_set>

#include "Client/TavrinClient.h"
#include "Common/ParallelFor.h"
#include "Common/base/Version.h"
#include "Common/crypto/SelfSignedClientCertificate.h"
#include "Common/files/ConfinedFolder.h"
#include "Common/files/FileCopy.h"
#include "Common/files/FileStreamCombiner.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/net/TlsSessionStore.h"
#include "Common/net/UtilsEndpoints.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/admin/NestedResultRecords.h"
#include "TavrinSCM/fileserver/FileServerAuth.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"
#include "Workspace/WorkspaceFailpoints.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/WorkspaceRequest.h"
#include "Workspace/disk/WorkspaceDisk.h"
#include "Workspace/transfer/TransferJournal.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// Files up to this size whose place is empty are written there at once; they are written whole
// by one writer and checked by it, so a file that fails is gone before anything else runs.
constexpr std::int64_t kInPlaceLimit = 64 * 1024;
// A large pull's landings are made in runs of this many entries, on up to kLandingThreads threads.
constexpr std::size_t kLandingsMadeTogether = 2048;
constexpr std::size_t kLandingThreads = 4;

// Sessions are kept per user and client certificate: a session made with another certificate
// than the one the contract names would be refused by the file server.
std::string SessionOwner(const std::string& user, const std::optional<std::string>& clientSha256) {
  std::string owner = user;
  if (clientSha256 && !IsBlank(*clientSha256)) {
    owner += '\n';
    for (const char c : *clientSha256) owner += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return owner;
}

bool SameThumbprint(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    return upper(x) == upper(y);
  });
}

}  // namespace

PathComponent FileServerClient::TemporaryNameFor(const RelativePath& target) {
  // Short whatever the file's name, and one per file and folder.
  return PathComponent::Checked(".tavrin-" + std::to_string(Utils::GenerateUID(target.str())) + ".pull");
}

// ---- Endpoints ----

std::string FileServerClient::EndpointFor(const std::string& fileServerName) const {
  const WorkspaceDesc settings = host_.Settings();
  for (const auto* preferred : {&settings.PrimaryFS, &settings.SecondaryFS}) {
    if (*preferred && (*preferred)->FSName == fileServerName) return (*preferred)->Endpoint.value_or(std::string());
  }
  if (const auto database = host_.FileServers()) {
    if (const FileServerInfo* info = database->GetFileServerInfo(fileServerName); info && info->Endpoints) {
      for (const auto& endpoint : *info->Endpoints)
        if (endpoint) return *endpoint;
    }
  }
  return std::string();
}

ResultCode FileServerClient::Connect(const std::string& endpoint, std::uint64_t contractId, bool push,
                                     const std::optional<std::string>& expectedSha256,
                                     const std::optional<std::string>& expectedSha1,
                                     const std::optional<std::string>& clientSha256, TcpConnection::Ptr& connection,
                                     LinkHandlers handlers, std::optional<FileServerLinkAhead> ahead) {
  const LogManager::AotLog* logger = host_.Logger();
  connection.reset();
  // A link opened ahead that this contract cannot take is closed whatever happens below.
  struct CloseUnused {
    std::optional<FileServerLinkAhead>& ahead;
    ~CloseUnused() {
      if (ahead && ahead->link) ahead->link->Close();
    }
  } closeUnused{ahead};
  const bool noSha256 = !expectedSha256 || IsBlank(*expectedSha256);
  const bool noSha1 = !expectedSha1 || IsBlank(*expectedSha1);
  if (noSha256 && noSha1) {
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToConnectToFileServerAt, endpoint);
    return ResultCode::InvalidServerCertificate;
  }
  std::string address;
  int port = -1;
  const TavrinResult resolved = Utils::ResolveEndpointToIPAddress(endpoint, address, port);
  if (!resolved.Succeeded()) {
    DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_FailedToResolveIpAddressAndPortFromEndpoint, endpoint,
                                resolved.Msg.value_or(ResultCodeName(resolved.Code)));
    return ResultCode::CannotResolveHost;
  }
  const std::string user = host_.Settings().Username.value_or(std::string());
  const std::string owner = SessionOwner(user, clientSha256);
  const std::string sessionFile = host_.TlsSessionFile();
  const bool resumable = !sessionFile.empty() && !noSha256;
  auto presentContract = [&](const TcpConnection::Ptr& link) {
    std::shared_ptr<Auth> auth;
    if (push) {
      auto record = std::make_shared<FileServerAuthPush>();
      record->ContractId = contractId;
      auth = record;
    } else {
      auto record = std::make_shared<FileServerAuthPull>();
      record->ContractId = contractId;
      auth = record;
    }
    auth->User = user;
    auth->Token = push ? "push" : "pull";
    auth->ClientVersion = Version::Current();
    return link->SendCommand(auth);
  };
  auto installHandlers = [&](const TcpConnection::Ptr& link) {
    if (handlers.OnCommand)
      link->OnCommandReceived.Set(
          [handler = handlers.OnCommand](const TcpConnection::Ptr&, std::shared_ptr<json::Record> record) {
            handler(std::move(record));
          });
    if (handlers.OnRawData)
      link->OnRawDataReceived.Set(
          [handler = handlers.OnRawData](const TcpConnection::Ptr&, std::vector<std::uint8_t> data) {
            handler(std::move(data));
          });
  };
  // A new session of the link is kept once it has read its first answers (the session comes
  // before them); a resumed one is offered again until it is stale.
  auto noteSessionToKeep = [&](const TcpConnection::Ptr& link) {
    std::erase_if(sessionsToKeep_, [](const SessionToKeep& kept) { return kept.link.expired(); });
    if (resumable && !link->ResumedSession()) sessionsToKeep_.push_back({link, endpoint, owner, *expectedSha256});
  };
  // The link opened ahead, when it went where this contract sends the transfer, pinned to the
  // certificate the contract names, for the same user and client certificate. Nothing went over
  // it yet; the file server hands out nothing before the contract is presented.
  if (ahead && ahead->link && !noSha256 && ahead->endpoint == endpoint && ahead->owner == owner &&
      SameThumbprint(ahead->sha256, *expectedSha256) &&
      std::chrono::steady_clock::now() - ahead->opened < FileServerLinkAhead::kServesFor &&
      !ahead->link->Terminated()) {
    TcpConnection::Ptr link = std::move(ahead->link);
    installHandlers(link);
    if (presentContract(link)) {
      noteSessionToKeep(link);
      connection = std::move(link);
      return ResultCode::Ok;
    }
    // Gone meanwhile (the file server ended an idle link, say): a new one is opened.
    link->Close();
  }
  auto link = TcpConnection::Create(logger, TcpConnectionFrameLimits::FileServerConnection(),
                                    TcpConnectionTimeouts::Default(), false);
  installHandlers(link);
  const X509Certificate certificate = host_.ClientCertificate();
  bool offered = false;
  if (resumable) {
    auto session = TlsSessionStore::Find(sessionFile, endpoint, owner, *expectedSha256);
    offered = !session.empty();
    link->SetSessionToResume(std::move(session));
  }
  if (!link->SetUpAsClientSide(address, port, certificate, false,
                               noSha256 ? std::nullopt : std::optional<std::string>(*expectedSha256),
                               noSha1 ? std::nullopt : std::optional<std::string>(*expectedSha1))) {
    const bool refusedCertificate = link->ServerCertificateValidationFailed();
    link->Close();
    if (offered) TlsSessionStore::Forget(sessionFile, endpoint, owner);
    Utils::InvalidateHostnameIPCache();
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToConnectToFileServerAt, endpoint);
    return refusedCertificate ? ResultCode::InvalidServerCertificate : ResultCode::ConnectionToFileServerFailed;
  }
  if (!presentContract(link)) {
    link->Close();
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedToConnectToFileServerAt, endpoint);
    return ResultCode::ConnectionToFileServerFailed;
  }
  noteSessionToKeep(link);
  connection = std::move(link);
  return ResultCode::Ok;
}

std::optional<FileServerLinkAhead> FileServerClient::OpenAhead(const std::string& endpoint,
                                                               std::stop_token cancellation) const {
  const std::string sessionFile = host_.TlsSessionFile();
  if (sessionFile.empty() || endpoint.empty()) return std::nullopt;
  // The certificate the link presents: the workspace's, else the process's own.
  const X509Certificate certificate = host_.ClientCertificate();
  const std::string presented =
      certificate ? certificate.Sha256Thumbprint() : SelfSignedClientCertificate::Get().Sha256Thumbprint();
  if (presented.empty()) return std::nullopt;
  FileServerLinkAhead ahead;
  ahead.endpoint = endpoint;
  ahead.owner = SessionOwner(host_.Settings().Username.value_or(std::string()), presented);
  ahead.sha256 = TlsSessionStore::KeptThumbprint(sessionFile, endpoint, ahead.owner);
  if (ahead.sha256.empty()) return std::nullopt;
  std::string address;
  int port = -1;
  if (!Utils::ResolveEndpointToIPAddress(endpoint, address, port).Succeeded()) return std::nullopt;
  auto link = TcpConnection::Create(host_.Logger(), TcpConnectionFrameLimits::FileServerConnection(),
                                    TcpConnectionTimeouts::Default(), false);
  link->SetSessionToResume(TlsSessionStore::Find(sessionFile, endpoint, ahead.owner, ahead.sha256));
  // A link that does not open leaves the contract's own link to try (and to forget a stale session).
  if (!link->SetUpAsClientSide(address, port, certificate, false, ahead.sha256, std::nullopt, cancellation)) {
    link->Close();
    return std::nullopt;
  }
  ahead.link = std::move(link);
  ahead.opened = std::chrono::steady_clock::now();
  return ahead;
}

void FileServerClient::KeepSession(const TcpConnection::Ptr& link) {
  for (auto it = sessionsToKeep_.begin(); it != sessionsToKeep_.end(); ++it) {
    if (it->link.lock() != link) continue;
    const SessionToKeep kept = std::move(*it);
    sessionsToKeep_.erase(it);
    const auto session = link->ResumableSession();
    if (!session.empty() &&
        !TlsSessionStore::Keep(host_.TlsSessionFile(), kept.endpoint, kept.owner, kept.sha256, session))
      if (const auto* logger = host_.Logger()) logger->Warn("TLS session not kept: the file could not be written.");
    return;
  }
}

// ---- Pull session ----

TavrinResult FileServerClient::ReceivePullSession(const RequestPullFilesResult& contract, PullPurpose purpose,
                                                  const ConfinedFolder& folder, std::vector<PulledFile>& files,
                                                  Request& request,
                                                  const std::function<void(std::size_t, std::int64_t)>& placed,
                                                  const std::function<TavrinResult()>& beforeFirstWrite) {
  return PullSession(sessions_, contract, purpose, folder, files, request, placed, beforeFirstWrite).Run();
}

// ---- Pull of file revisions ----

TavrinResult FileServerClient::PullFiles(RepositoryLink& link, std::vector<PullEntry> entries, Request& request,
                                         bool toTemporaryFolder, const std::string& targetFolder) {
  const LogManager::AotLog* logger = host_.Logger();
  if (entries.empty()) {
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_ThereAreNoFilesToPull);
    return TavrinResult(ResultCode::InvalidParameters);
  }
  const bool intoTarget = !IsBlank(targetFolder);
  const bool intoWorkspace = !toTemporaryFolder && !intoTarget;

  // The files the caller may read, each with the size and MD5 its revision records.
  struct Candidate {
    PullEntry Pull;
    std::shared_ptr<WorkspaceFile> File;
    PulledFile Landing;
  };
  OrderedMap<std::uint64_t, std::uint32_t> wanted;
  wanted.reserve(entries.size());
  std::vector<Candidate> candidates;
  // The entries' files, found together.
  std::vector<std::shared_ptr<WorkspaceFile>> entryFiles;
  {
    std::vector<std::uint64_t> wuids;
    wuids.reserve(entries.size());
    std::string name = link.WorkspacePath();
    const std::size_t linkPathSize = name.size();
    for (const auto& entry : entries) {
      name.resize(linkPathSize);
      name += entry.Path;
      wuids.push_back(Utils::GenerateUID(name));
    }
    entryFiles = host_.FilesByWUID(wuids);
  }
  // Each entry's landing is made side by side in runs (an entry's depends on nothing else); what
  // depends on the entries before it (a file asked for twice) and the log follow in order.
  enum class Made : std::uint8_t { NotAPath, NotReadable, UnknownRevision, Landing };
  // Made in place: candidates[i] is entry i's until the pass in order moves it to its place.
  std::vector<Made> made(entries.size(), Made::NotReadable);
  candidates.resize(entries.size());
  std::atomic<bool> outOfMemory{false};
  const std::size_t runs = (entries.size() + kLandingsMadeTogether - 1) / kLandingsMadeTogether;
  ParallelFor(runs, static_cast<unsigned>(std::min<std::size_t>(runs, kLandingThreads)), [&](std::size_t run) {
    try {
      for (std::size_t index = run * kLandingsMadeTogether;
           index < std::min(entries.size(), (run + 1) * kLandingsMadeTogether); ++index) {
        const PullEntry& entry = entries[index];
        const auto path = ConfineWorkspacePath(entry.Path);
        if (!path || path->empty()) {
          made[index] = Made::NotAPath;
          continue;
        }
        const WorkspaceFile* file = entryFiles[index].get();
        if (!file || file->AccessLevel() == 0) continue;
        if (entry.Revision == 0 || entry.Revision > static_cast<std::uint32_t>(file->RevisionCount())) {
          made[index] = Made::UnknownRevision;
          continue;
        }
        PulledFile& landing = candidates[index].Landing;
        const ChangeList::Operation& revision = *file->History()[entry.Revision - 1];
        landing.Size = revision.FS;
        landing.Md5 = revision.MD5;
        landing.Target = *path;
        // A revision pulled to the temporary folder: "<repository path>.<revision>/<file name>".
        if (toTemporaryFolder)
          landing.Target =
              path->Parent() /
              PathComponent::Checked(std::string(path->FileName()) + "." + std::to_string(entry.Revision)) /
              PathComponent::Checked(path->FileName());
        // A file written in place has no temporary file.
        landing.InPlace = intoWorkspace && entry.Absent && revision.FS <= kInPlaceLimit;
        if (!landing.InPlace) landing.Temporary = landing.Target.Parent() / TemporaryNameFor(landing.Target);
        landing.Label = file->Name();
        made[index] = Made::Landing;
      }
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
  });
  if (outOfMemory) throw std::bad_alloc();
  std::size_t kept = 0;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    auto& entry = entries[index];
    if (made[index] == Made::NotAPath) {
      if (logger) logger->Error("Refused to pull '" + PrintablePathText(entry.Path) + "': not a repository path.");
      continue;
    }
    if (made[index] == Made::NotReadable || wanted.contains(entry.RUID)) continue;
    if (made[index] == Made::UnknownRevision) {
      if (logger)
        logger->Error("Refused to pull '" + PrintablePathText(entry.Path) + "' at revision " +
                      std::to_string(entry.Revision) + ": the workspace does not know that revision.");
      continue;
    }
    Candidate& item = candidates[kept];
    if (kept != index) item.Landing = std::move(candidates[index].Landing);
    item.File = std::move(entryFiles[index]);
    wanted.InsertOrAssign(entry.RUID, entry.Revision);
    item.Pull = std::move(entry);
    ++kept;
  }
  candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end());
  if (wanted.empty()) return TavrinResult(ResultCode::Ok);

  request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_RequestingDownloadFilesFromServer),
                                std::nullopt);
  const WorkspaceDesc settings = host_.Settings();
  std::string fileServerName = "FS-DEFAULT";
  if (settings.SecondaryFS && settings.SecondaryFS->FSName)
    fileServerName = *settings.SecondaryFS->FSName;
  else if (settings.PrimaryFS && settings.PrimaryFS->FSName)
    fileServerName = *settings.PrimaryFS->FSName;
  TavrinClient* client = host_.SessionClient();
  if (!client) return TavrinResult(ResultCode::UserNotLoggedIn);

  // Every file the pull may change is in the journal before the first byte lands. The journal
  // lists every candidate (the grant can only leave some out, and a listed file that is not pulled
  // keeps its revision at the next start-up: its place holds no temporary file and no content of
  // the revision). It is made and written on a thread of its own while the contract is asked for;
  // the thread only reads the candidates, which stay as they are until it has been joined. The
  // session writes nothing until it is saved.
  std::optional<TavrinResult> journaled;
  std::thread journalWriter;
  auto awaitJournal = [&] {
    if (journalWriter.joinable()) journalWriter.join();
    return journaled.value_or(TavrinResult(ResultCode::Ok));
  };
  // A journal this pull began, with nothing written after it, goes again on a way out before the
  // session; one that held entries before (a sync's deletions) stays for its owner to remove.
  const bool journalBefore = intoWorkspace && journal_.Present();
  auto giveUp = [&](TavrinResult result) {
    if (awaitJournal().Succeeded() && intoWorkspace && !journalBefore) journal_.Remove();
    return result;
  };
  if (intoWorkspace) {
    auto write = [this, &journaled, &candidates, linkPath = link.WorkspacePath()] {
      try {
        std::vector<TransferJournal::Entry> journal;
        journal.reserve(candidates.size());
        for (const Candidate& candidate : candidates)
          journal.push_back(
              {candidate.File->Name(),
               candidate.Landing.InPlace ? std::string() : linkPath + "/" + candidate.Landing.Temporary.str(),
               static_cast<std::int32_t>(candidate.Pull.Revision), candidate.Landing.InPlace});
        TavrinResult result = journal_.Append(journal);
        journaled =
            result.Succeeded() ? std::move(result) : TavrinResult(ResultCode::FileTransferError, std::move(result.Msg));
      } catch (const std::exception& e) {
        // No memory for the journal or its text: nothing may be written.
        journaled = TavrinResult(ResultCode::FileTransferError, std::string("The transfer journal: ") + e.what());
      }
    };
    try {
      journalWriter = std::thread(write);
    } catch (const std::system_error&) {
      // No thread to be had: written here, before anything else.
      write();
      if (!journaled->Succeeded()) return *journaled;
    }
  }
  // Ends the journal's thread on every way out.
  struct JoinAtExit {
    std::thread& thread;
    ~JoinAtExit() {
      if (thread.joinable()) thread.join();
    }
  } joinAtExit{journalWriter};

  RequestPullFilesResult contract =
      client->RequestPullFiles(link.Repository(), link.Branch(), fileServerName, std::move(wanted));
  // The candidates change below: the journal's thread is done with them first. A journal that
  // could not be written ends the pull here, with nothing written.
  if (TavrinResult written = awaitJournal(); !written.Succeeded()) return written;
  if (contract.Code != ResultCode::Ok) {
    DiagLogExtensions::DiagError(logger, DiagTextId::Workspace_Log_FailedRequestToPullFilesResult, contract.ToString());
    return giveUp(static_cast<const TavrinResult&>(contract));
  }
  if (!contract.FileServerName) contract.FileServerName = fileServerName;
  const UInt64List grantedList = contract.UIDsToRetrieve.value_or(UInt64List());
  // The file server sends the granted files in the order of the grant, which must be the order of
  // the request: anything else would put one file's bytes under another's name. The grant is
  // walked beside the request (each RUID is asked for once): a file it skips was refused.
  std::vector<Candidate> pulled;
  std::vector<std::size_t> refused;
  std::size_t next = 0;
  if (grantedList.size() == candidates.size() &&
      std::equal(candidates.begin(), candidates.end(), grantedList.begin(),
                 [](const Candidate& candidate, std::uint64_t ruid) { return candidate.Pull.RUID == ruid; })) {
    // Every file granted, as it usually is: the candidates are the pull.
    next = grantedList.size();
    pulled = std::move(candidates);
    candidates.clear();
  } else {
    pulled.reserve(grantedList.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (next < grantedList.size() && candidates[i].Pull.RUID == grantedList[next]) {
        ++next;
        pulled.push_back(std::move(candidates[i]));
      } else {
        refused.push_back(i);
      }
    }
  }
  const bool inOrder = next == grantedList.size();
  // A grant out of order fails below; only the files it does not name at all were refused.
  std::unordered_set<std::uint64_t> granted;
  if (!inOrder) granted.insert(grantedList.begin(), grantedList.end());
  for (const std::size_t i : refused)
    if (!granted.contains(candidates[i].Pull.RUID))
      DiagLogExtensions::DiagWarn(
          logger, DiagTextId::Workspace_Log_ThePullRequestForFileWasIgnoredDueToInsufficientAccessPermissions,
          candidates[i].Pull.Path);
  if (!inOrder) {
    if (logger) logger->Error("The pull contract does not grant the requested files in the requested order.");
    return giveUp(TavrinResult(ResultCode::FileTransferError));
  }
  if (pulled.empty()) {
    DiagLogExtensions::DiagInfo(logger, DiagTextId::Workspace_Log_NoFilesToPull);
    return giveUp(TavrinResult(ResultCode::Ok));
  }

  // The root the entries' paths are written below.
  std::string rootFolder;
  if (intoTarget) {
    std::error_code ec;
    std::string target = fs::absolute(fs::path(targetFolder), ec).lexically_normal().generic_string();
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    rootFolder = target + link.WorkspacePath();
  } else if (toTemporaryFolder) {
    rootFolder = host_.MetadataRoot() + "Tmp" + link.WorkspacePath();
  } else {
    rootFolder = host_.WorkspacePath() + link.WorkspacePath();
  }
  std::error_code openError;
  const ConfinedFolder root = ConfinedFolder::Open(rootFolder, true, openError);
  if (!root.IsOpen()) {
    if (logger) logger->Error("Cannot open the folder " + rootFolder + ": " + ConfinedFolder::Describe(openError));
    return giveUp(TavrinResult(ResultCode::FileTransferError));
  }

  std::vector<PulledFile> files;
  files.reserve(pulled.size());
  for (auto& item : pulled) files.push_back(std::move(item.Landing));

  const std::string ignoreFile = host_.IgnoreFilePath(link).substr(host_.WorkspacePath().size());
  bool ignoreFilePulled = false;
  auto placed = [&](std::size_t index, std::int64_t lastWriteTicks) {
    if (!intoWorkspace) return;
    WorkspaceFile& file = *pulled[index].File;
    if (file.Name() == ignoreFile) ignoreFilePulled = true;
    const auto revision = static_cast<std::int32_t>(pulled[index].Pull.Revision);
    host_.SetCurrentRevision(file, revision);
    file.SetFlag(kPresentOnWorkspace, true);
    host_.SetAtLatest(file, revision == file.RevisionCount());
    file.RemoveReconcileHints();
    file.SetFlag(kModified, false);
    file.SetDirty();
    host_.SetLastWriteTicks(file.WUID(), lastWriteTicks);
  };
  TavrinResult outcome = ReceivePullSession(contract, PullPurpose::Revisions, root, files, request, placed,
                                            intoWorkspace ? std::function<TavrinResult()>(awaitJournal) : nullptr);
  // A journal that could not be written is the cause, whatever else the session met: it wrote
  // nothing.
  if (TavrinResult written = awaitJournal(); !written.Succeeded()) return written;
  if (intoWorkspace) {
    WorkspaceFailpoints::Hit(WorkspaceFailpoints::kPullBeforeRevisionsSave);
    host_.SaveFileRevisions();
    journal_.Remove();
    if (ignoreFilePulled) host_.IgnoreFilePulled(host_.IgnoreFilePath(link));
  }
  return outcome;
}

// ---- Copies from the engine's own folders into the workspace ----

TavrinResult FileServerClient::CopyIntoWorkspace(const ConfinedFolder& source, const std::vector<RelativePath>& files,
                                                 const std::function<void(std::size_t, bool)>& each) {
  const std::string& workspacePath = host_.WorkspacePath();
  std::vector<TransferJournal::Entry> journal;
  for (const auto& file : files) {
    if (file.empty()) return TavrinResult(ResultCode::Failed, std::string("/: not a file of the workspace"));
    // Revision -1: the next start-up only removes the temporary file; the content is the copy's.
    journal.push_back({"/" + file.str(), "/" + (file.Parent() / TemporaryNameFor(file)).str(), -1});
  }
  if (TavrinResult appended = journal_.Append(journal); !appended.Succeeded()) return appended;
  std::error_code error;
  const ConfinedFolder root = ConfinedFolder::Open(workspacePath, false, error);
  if (!root.IsOpen()) {
    journal_.Remove();
    return TavrinResult(ResultCode::Failed, workspacePath + ": " + ConfinedFolder::Describe(error));
  }
  TavrinResult outcome(ResultCode::Ok);
  for (std::size_t index = 0; outcome.Succeeded() && index < files.size(); ++index) {
    const RelativePath& file = files[index];
    UniqueFd from = source.IsOpen() ? source.OpenBeneath(file, O_RDONLY | O_NOFOLLOW, 0, error) : UniqueFd();
    if (!from && (!source.IsOpen() || error == std::errc::no_such_file_or_directory)) {
      if (each) each(index, false);
      continue;
    }
    if (each) each(index, true);
    UniqueFd folder = from ? root.OpenFolder(file.Parent(), true, error) : UniqueFd();
    std::int64_t size = 0;
    UInt128 md5 = 0;
    std::string reason;
    if (!folder) {
      reason = ConfinedFolder::Describe(error);
    } else if (ReplaceFileInFolder(folder.Get(), std::string(file.FileName()), TemporaryNameFor(file).str(), from.Get(),
                                   size, md5, reason,
                                   [] { WorkspaceFailpoints::Hit(WorkspaceFailpoints::kCopyBeforeFileReplaced); })) {
      continue;
    }
    outcome = TavrinResult(ResultCode::Failed, "/" + file.str() + ": " + reason);
  }
  journal_.Remove();
  return outcome;
}

}  // namespace tavrin
