// The file-server side of the workspace: which endpoint serves a file server, the TLS link to it
// under a transfer contract, the pull session in blocks that every pull shares (file revisions,
// stash files, attachments), and the pull of file revisions.
//
// A pull never writes over a file in place: each file is written under a temporary name beside
// its target, checked against the size and MD5 it must have, and only then moved over the target.
// A small file whose place was empty when the sync looked is written at its target straight away
// (one create instead of a create and a rename) and removed again when it fails its check. Before
// the first block arrives, the files the pull may change are written to the transfer journal; a
// process that ends in the middle leaves the journal behind, and the next start-up removes the
// temporary files, removes the files written in place that are not whole, and sets each listed
// file to the revision its disk content holds (TransferJournal.h), so the model never disagrees
// with the disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "Common/base/Version.h"
#include "Common/files/ConfinedFolder.h"
#include "Common/files/FileCopy.h"
#include "Common/files/FileStreamCombiner.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/net/UtilsEndpoints.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/admin/NestedResultRecords.h"
#include "TavrinSCM/fileserver/FileServerAuth.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"
#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceFailpoints.h"
#include "Workspace/transfer/TransferJournal.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr auto kRevisionReplyWait = std::chrono::milliseconds(60000);
// Stash files and attachments are fetched with a shorter wait for each block.
constexpr auto kStashReplyWait = std::chrono::milliseconds(10000);
constexpr auto kWaitForFSPause = std::chrono::milliseconds(500);

std::string ErrnoText(int error) { return std::strerror(error); }

// Files up to this size whose place is empty are written there at once; they are written whole
// by one writer and checked by it, so a file that fails is gone before anything else runs.
constexpr std::int64_t kInPlaceLimit = 64 * 1024;

}  // namespace

// The state of one pull session: its files, where they land, and what the link last delivered.
struct Workspace::PullRun {
  Request* Owner = nullptr;
  PullPurpose Purpose = PullPurpose::Revisions;
  std::string Endpoint;
  std::string FileServerName;
  const ConfinedFolder* Root = nullptr;
  std::vector<PulledFile>* Files = nullptr;
  std::function<void(std::size_t, std::int64_t)> Placed;
  std::string Status;  // the receiving status, made once
  std::size_t Settled = 0;
  std::size_t Completed = 0;  // files settled and in place
  std::size_t Failed = 0;     // files refused by the size and MD5 check or not moved in
  // A file written whole is checked and moved over its target by the writer that wrote it; the
  // worker then records it, in order. Indexed like Files.
  struct Placement {
    std::atomic<bool> Placed{false};
    std::int64_t LastWriteTicks = 0;  // written before Placed is set
    // A file written in place that failed its check, removed by its writer (with the size it had).
    std::atomic<bool> Removed{false};
    std::int64_t RemovedSize = 0;  // written before Removed is set
  };
  std::unique_ptr<Placement[]> Placements;
  std::unordered_map<std::string_view, std::size_t> ByWritten;  // each file's index by the path it is written at
  // Last: the combiner's writers are gone before anything they use.
  FileStreamCombiner Combiner;

  // What the link's read thread delivers.
  struct Inbox {
    std::mutex Lock;
    std::condition_variable Arrived;
    std::shared_ptr<json::Record> Reply;
    bool ReplyArrived = false;
    std::optional<std::vector<std::uint8_t>> Data;
  };
  std::shared_ptr<Inbox> Box = std::make_shared<Inbox>();

  std::string ReceivingStatus() const {
    return Purpose == PullPurpose::Attachment
               ? Text::Get(UserTextId::Workspace_Status_ReceivingAttachmentFromEndpoint, Endpoint)
               : Text::Get(UserTextId::Workspace_Status_ReceivingFilesFromEndpoint, Endpoint, FileServerName);
  }
};

namespace {

// Where the pull writes the file: its target when in place, else its temporary file.
const RelativePath& WrittenPath(const Workspace::PulledFile& file) {
  return file.InPlace ? file.Target : file.Temporary;
}

}  // namespace

PathComponent Workspace::TemporaryNameFor(const RelativePath& target) {
  // Short whatever the file's name, and one per file and folder.
  return PathComponent::Checked(".tavrin-" + std::to_string(Utils::GenerateUID(target.str())) + ".pull");
}

// ---- Endpoints ----

bool Workspace::SetFSPreferredEndpoints(const std::optional<WorkspaceDesc::PreferredEndpoint>& primary,
                                        const std::optional<WorkspaceDesc::PreferredEndpoint>& secondary) {
  return ExecuteActionInGlobalMutex([&] {
    {
      std::lock_guard guard(settingsLock_);
      settings_.PrimaryFS = primary;
      settings_.SecondaryFS = secondary;
    }
    Save();
  });
}

std::string Workspace::GetEndpointForFileServer(const std::string& fileServerName) const {
  const WorkspaceDesc settings = Settings();
  for (const auto* preferred : {&settings.PrimaryFS, &settings.SecondaryFS}) {
    if (*preferred && (*preferred)->FSName == fileServerName) return (*preferred)->Endpoint.value_or(std::string());
  }
  if (const auto database = GetFileServerDatabase()) {
    if (const FileServerInfo* info = database->GetFileServerInfo(fileServerName); info && info->Endpoints) {
      for (const auto& endpoint : *info->Endpoints)
        if (endpoint) return *endpoint;
    }
  }
  return std::string();
}

ResultCode Workspace::ConnectToFSEndpoint(const std::string& endpoint, std::uint64_t contractId, bool push,
                                          const std::optional<std::string>& expectedSha256,
                                          const std::optional<std::string>& expectedSha1,
                                          TcpConnection::Ptr& connection, FSLinkHandlers handlers) {
  connection.reset();
  const bool noSha256 = !expectedSha256 || IsBlank(*expectedSha256);
  const bool noSha1 = !expectedSha1 || IsBlank(*expectedSha1);
  if (noSha256 && noSha1) {
    DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FailedToConnectToFileServerAt, endpoint);
    return ResultCode::InvalidServerCertificate;
  }
  std::string address;
  int port = -1;
  const TavrinResult resolved = Utils::ResolveEndpointToIPAddress(endpoint, address, port);
  if (!resolved.Succeeded()) {
    DiagLogExtensions::DiagInfo(logger_, DiagTextId::Workspace_Log_FailedToResolveIpAddressAndPortFromEndpoint,
                                endpoint, resolved.Msg.value_or(ResultCodeName(resolved.Code)));
    return ResultCode::CannotResolveHost;
  }
  auto link = TcpConnection::Create(logger_, TcpConnectionFrameLimits::FileServerConnection(),
                                    TcpConnectionTimeouts::Default(), false);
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
  X509Certificate certificate;
  {
    std::lock_guard guard(settingsLock_);
    certificate = params_.ClientCertificate;
  }
  if (!link->SetUpAsClientSide(address, port, certificate, false,
                               noSha256 ? std::nullopt : std::optional<std::string>(*expectedSha256),
                               noSha1 ? std::nullopt : std::optional<std::string>(*expectedSha1))) {
    const bool refusedCertificate = link->ServerCertificateValidationFailed();
    link->Close();
    Utils::InvalidateHostnameIPCache();
    DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FailedToConnectToFileServerAt, endpoint);
    return refusedCertificate ? ResultCode::InvalidServerCertificate : ResultCode::ConnectionToFileServerFailed;
  }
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
  auth->User = Settings().Username;
  auth->Token = push ? "push" : "pull";
  auth->ClientVersion = Version::Current();
  if (!link->SendCommand(auth)) {
    link->Close();
    DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FailedToConnectToFileServerAt, endpoint);
    return ResultCode::ConnectionToFileServerFailed;
  }
  connection = std::move(link);
  return ResultCode::Ok;
}

// ---- Pull session ----

TavrinResult Workspace::ReceivePullSession(const RequestPullFilesResult& contract, PullPurpose purpose,
                                           const ConfinedFolder& folder, std::vector<PulledFile>& files,
                                           Request& request,
                                           const std::function<void(std::size_t, std::int64_t)>& placed) {
  PullRun run;
  run.Owner = &request;
  run.Purpose = purpose;
  run.Root = &folder;
  run.Files = &files;
  run.Placed = placed;
  run.FileServerName = contract.FileServerName.value_or(std::string());
  run.Endpoint = GetEndpointForFileServer(run.FileServerName);
  const bool revisions = purpose == PullPurpose::Revisions;
  request.OverrideStatusMessage(true,
                                revisions ? Text::Get(UserTextId::Workspace_Status_ConnectingToEndpoint, run.Endpoint)
                                          : Text::Get(UserTextId::Workspace_Status_ConnectingToFileServer),
                                std::nullopt);
  auto box = run.Box;
  FSLinkHandlers handlers;
  handlers.OnCommand = [box](std::shared_ptr<json::Record> record) {
    std::lock_guard guard(box->Lock);
    box->Reply = std::dynamic_pointer_cast<PullFileTransferBlockResult>(record) ? std::move(record) : nullptr;
    box->ReplyArrived = true;
    box->Arrived.notify_all();
  };
  handlers.OnRawData = [box](std::vector<std::uint8_t> data) {
    std::lock_guard guard(box->Lock);
    box->Data = std::move(data);
    box->Arrived.notify_all();
  };
  TcpConnection::Ptr connection;
  const ResultCode connected =
      ConnectToFSEndpoint(run.Endpoint, contract.SessionId, false, contract.FileServerCertificateSha256Thumbprint,
                          contract.FileServerCertificateThumbprint, connection, handlers);
  if (connected != ResultCode::Ok) return TavrinResult(connected);
  request.SetConnection(connection);
  if (purpose == PullPurpose::StashFiles)
    request.OverrideTitle(Text::Get(UserTextId::Workspace_Title_RetrieveStashFilesEndpoint, run.Endpoint));
  else if (purpose == PullPurpose::Attachment)
    request.OverrideTitle(Text::Get(UserTextId::Workspace_Title_RetrieveAttachmentEndpoint, run.Endpoint));
  const auto replyWait = revisions ? kRevisionReplyWait : kStashReplyWait;

  run.Status = run.ReceivingStatus();
  run.Placements = std::make_unique<PullRun::Placement[]>(files.size());
  run.ByWritten.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) run.ByWritten.emplace(WrittenPath(files[i]).str(), i);
  run.Combiner.SetWholeFileWrittenCallback(
      [&run](const std::string& path, int folder, const std::string& name, const struct stat& info, UInt128 md5) {
        const auto found = run.ByWritten.find(path);
        if (found == run.ByWritten.end()) return;
        const PulledFile& entry = (*run.Files)[found->second];
        PullRun::Placement& placement = run.Placements[found->second];
        if (entry.InPlace) WorkspaceFailpoints::Hit(WorkspaceFailpoints::kPullAfterFileWrittenInPlace);
        // A file that fails the check is refused, with its reason, by the worker in order; one
        // written in place goes at once.
        if (info.st_size != entry.Size || (entry.CheckMd5 && md5 != entry.Md5)) {
          if (entry.InPlace && ::unlinkat(folder, name.c_str(), 0) == 0) {
            placement.RemovedSize = info.st_size;
            placement.Removed.store(true, std::memory_order_release);
          }
          return;
        }
        const std::string target(entry.Target.FileName());
        if (!entry.InPlace && ::renameat(folder, name.c_str(), folder, target.c_str()) != 0) return;
        placement.LastWriteTicks = TicksFromTimespec(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
        placement.Placed.store(true, std::memory_order_release);
      });
  run.Combiner.Initialize(folder.Path() + "/", true, logger_);
  request.OverrideStatusMessage(true, run.Status, "[0/" + std::to_string(files.size()) + "]");
  request.Current = 0;
  request.Total = static_cast<float>(files.size());

  ResultCode outcome = ResultCode::Ok;
  std::size_t cursor = 0;
  bool anyBlock = false;
  bool ended = false;
  // The session is given up: cancelled by the user, or the files could not be written here.
  auto givenUp = [&] { return request.Cancel || run.Combiner.Status() == FileStreamStatus::Failed; };
  for (bool lastPass = false; !ended;) {
    if (run.Combiner.Status() == FileStreamStatus::Failed && !lastPass) {
      run.Combiner.CancelAndWaitForCompletion();
      lastPass = true;
    }
    // A cancel before the first block: the file server has nothing to end, the link goes.
    if (givenUp() && !anyBlock) break;
    {
      std::lock_guard guard(box->Lock);
      box->Reply.reset();
      box->ReplyArrived = false;
      box->Data.reset();
    }
    if (!connection->SendCommand(std::make_shared<PullFileTransferBlockRequest>(contract.SessionId, givenUp()))) {
      outcome = ResultCode::ConnectionToFileServerFailed;
      break;
    }
    std::shared_ptr<PullFileTransferBlockResult> reply;
    {
      std::unique_lock lock(box->Lock);
      box->Arrived.wait_for(lock, replyWait, [&] { return box->ReplyArrived || connection->Terminated(); });
      reply = std::dynamic_pointer_cast<PullFileTransferBlockResult>(box->Reply);
    }
    if (!reply) {
      outcome = ResultCode::Timeout;
      break;
    }
    if (reply->Code == ResultCode::FileTransferWaitForFS) {
      request.OverrideStatusMessage(true,
                                    Text::Get(UserTextId::Workspace_Status_WaitingForFileServerPercent,
                                              static_cast<std::int32_t>(reply->WaitForFSProgress * 100)),
                                    std::nullopt);
      std::this_thread::sleep_for(kWaitForFSPause);
      continue;
    }
    if (reply->Code != ResultCode::Ok) {
      outcome = reply->Code;
      break;
    }
    std::optional<std::vector<std::uint8_t>> data;
    {
      std::unique_lock lock(box->Lock);
      box->Arrived.wait_for(lock, replyWait, [&] { return box->Data.has_value() || connection->Terminated(); });
      data = std::move(box->Data);
    }
    if (!data) {
      outcome = ResultCode::FileTransferError;
      break;
    }
    anyBlock = true;
    FileStreamBlock block;
    block.BlockId = reply->BlockId;
    block.Segments = reply->Segments ? std::move(*reply->Segments) : FileStreamBlock::SegmentList();
    bool fits = true;
    for (auto& segment : *block.Segments) {
      if (!segment || cursor >= files.size()) {
        fits = false;
        break;
      }
      // The file server names its own files; each piece lands where its entry is written.
      const std::string name = WrittenPath(files[cursor]).str();
      segment->F = name;
      segment->FWR = name;
      if (segment->I == segment->C) ++cursor;
    }
    if (!fits) {
      if (logger_) logger_->Error("The file server sent more files than the pull contract holds.");
      outcome = ResultCode::FileTransferError;
      break;
    }
    block.DataUsed = static_cast<std::int64_t>(data->size());
    block.Data = std::move(*data);
    block.LastBlock = reply->EndSession;
    run.Combiner.AddBlock(std::move(block));
    PingServerIfNecessary();
    SettleCompletedPullEntries(run, false);
    if (reply->EndSession) ended = true;
    if (lastPass) break;
  }
  if (ended) {
    run.Combiner.Finish();
  } else {
    run.Combiner.CancelAndWaitForCompletion();
  }
  // The combiner has ended: every MD5 is known, and each complete file is settled.
  SettleCompletedPullEntries(run, true);
  connection->Close();

  std::optional<std::string> why;
  const bool notWritten = run.Combiner.Status() == FileStreamStatus::Failed && !request.Cancel;
  if (notWritten) {
    const std::string text = run.Combiner.ErrorText();
    if (logger_) logger_->Error(text.empty() ? "The pulled files could not be written." : text);
    // What the file server said after the session was given up is not the cause.
    outcome = run.Combiner.Result();
    if (auto full = Utils::DescribeFullFileSystem(run.Combiner.SystemError(), folder.Path()))
      why = "The files could not be written: " + *full + ".";
  }
  // Files that never arrived leave no temporary file behind (one begun in place and not finished
  // was removed by the combiner).
  for (std::size_t i = run.Settled; i < files.size(); ++i) {
    if (files[i].InPlace) continue;
    std::error_code folderError;
    UniqueFd parent = folder.OpenFolder(files[i].Temporary.Parent(), false, folderError);
    const std::string name(files[i].Temporary.FileName());
    if (parent) ::unlinkat(parent.Get(), name.c_str(), 0);
  }
  if (outcome == ResultCode::Ok && run.Completed + run.Failed < files.size()) {
    if (logger_)
      logger_->Error("The pull session ended with " + std::to_string(files.size() - run.Settled) +
                     " files not delivered.");
    outcome = ResultCode::FileTransferError;
  }
  if (outcome == ResultCode::Ok && run.Failed > 0) outcome = ResultCode::FileTransferError;
  if (request.Cancel) outcome = ResultCode::FileTransferCanceled;
  return TavrinResult(outcome, std::move(why));
}

void Workspace::SettleCompletedPullEntries(PullRun& run, bool final) {
  std::vector<PulledFile>& files = *run.Files;
  const std::size_t completed =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(run.Combiner.FilesCompleted(), 0)), files.size());
  auto record = [&](std::size_t index, std::int64_t lastWriteTicks) {
    WorkspaceFailpoints::Hit(WorkspaceFailpoints::kPullAfterFileReplaced);
    ++run.Completed;
    if (run.Placed) run.Placed(index, lastWriteTicks);
    run.Owner->Current = run.Owner->Current + 1;
    run.Owner->OverrideStatusMessage(
        true, run.Status,
        "[" + std::to_string(run.Completed) + "/" + std::to_string(files.size()) + "]\n" + files[index].Label);
    WorkspaceFailpoints::HoldUntil(WorkspaceFailpoints::kPullAfterFileReplaced,
                                   [&] { return run.Owner->Cancel.load(); });
  };
  std::optional<OrderedMap<std::uint64_t, UInt128>> md5s;  // read once, when a file needs it
  UniqueFd folder;                                         // the folder of the files before, kept
  std::optional<RelativePath> folderPath;
  std::error_code folderError;
  for (; run.Settled < completed; ++run.Settled) {
    const PulledFile& entry = files[run.Settled];
    const PullRun::Placement& placement = run.Placements[run.Settled];
    if (placement.Placed.load(std::memory_order_acquire)) {
      record(run.Settled, placement.LastWriteTicks);
      continue;
    }
    if (!md5s) md5s = run.Combiner.Md5Table();
    const UInt128* md5 = md5s->Find(Utils::GenerateUID(WrittenPath(entry).str()));
    // A larger file is hashed after it is written; it is settled once its MD5 is known.
    if (!final && (!md5 || *md5 == 0)) break;
    if (!folderPath || *folderPath != entry.Target.Parent()) {
      folderPath = entry.Target.Parent();
      folderError.clear();
      folder = run.Root->OpenFolder(*folderPath, false, folderError);
    }
    const std::string written(WrittenPath(entry).FileName());
    const std::string target(entry.Target.FileName());
    struct stat st {};
    std::string refusal;
    auto differs = [&](std::int64_t size) {
      return "its size or MD5 differs from the one recorded (size " + std::to_string(size) + ", expected " +
             std::to_string(entry.Size) + ")";
    };
    const bool removed = placement.Removed.load(std::memory_order_acquire);
    if (removed) {
      refusal = differs(placement.RemovedSize);
    } else if (!folder) {
      refusal = ConfinedFolder::Describe(folderError);
    } else if (::fstatat(folder.Get(), written.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      refusal = ErrnoText(errno);
    } else if (st.st_size != entry.Size || (entry.CheckMd5 && (!md5 || *md5 != entry.Md5))) {
      refusal = differs(st.st_size);
    } else if (!entry.InPlace && ::renameat(folder.Get(), written.c_str(), folder.Get(), target.c_str()) != 0) {
      refusal = ErrnoText(errno);
    }
    if (!refusal.empty()) {
      if (folder && !removed) ::unlinkat(folder.Get(), written.c_str(), 0);
      if (logger_)
        logger_->Error("The pulled file '" + PrintablePathText(entry.Label) + "' was not used: " + refusal + ".");
      ++run.Failed;
      continue;
    }
    record(run.Settled, TicksFromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  }
  if (!final) return;
  // Files their writers placed after one the combiner could not complete (a later write failed
  // first): their new content is in place, and the model records it.
  for (std::size_t index = run.Settled; index < files.size(); ++index) {
    const PullRun::Placement& placement = run.Placements[index];
    if (placement.Placed.load(std::memory_order_acquire)) record(index, placement.LastWriteTicks);
  }
}

// ---- Pull of file revisions ----

TavrinResult Workspace::PullFiles(RepositoryLink& link, std::vector<PullEntry> entries, Request& request,
                                  bool toTemporaryFolder, const std::string& targetFolder) {
  if (entries.empty()) {
    DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_ThereAreNoFilesToPull);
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
  std::vector<Candidate> candidates;
  for (auto& entry : entries) {
    const auto path = ConfineWorkspacePath(entry.Path);
    if (!path || path->empty()) {
      if (logger_) logger_->Error("Refused to pull '" + PrintablePathText(entry.Path) + "': not a repository path.");
      continue;
    }
    auto file = GetWorkspaceFileByWUID(Utils::GenerateUID(link.WorkspacePath() + entry.Path));
    if (!file || file->AccessLevel() == 0 || wanted.contains(entry.RUID)) continue;
    if (entry.Revision == 0 || entry.Revision > static_cast<std::uint32_t>(file->RevisionCount())) {
      if (logger_)
        logger_->Error("Refused to pull '" + PrintablePathText(entry.Path) + "' at revision " +
                       std::to_string(entry.Revision) + ": the workspace does not know that revision.");
      continue;
    }
    Candidate item;
    const ChangeList::Operation& revision = *file->History()[entry.Revision - 1];
    item.Landing.Size = revision.FS;
    item.Landing.Md5 = revision.MD5;
    item.Landing.Target = *path;
    // A revision pulled to the temporary folder: "<repository path>.<revision>/<file name>".
    if (toTemporaryFolder)
      item.Landing.Target =
          path->Parent() /
          PathComponent::Checked(std::string(path->FileName()) + "." + std::to_string(entry.Revision)) /
          PathComponent::Checked(path->FileName());
    item.Landing.Temporary = item.Landing.Target.Parent() / TemporaryNameFor(item.Landing.Target);
    item.Landing.InPlace = intoWorkspace && entry.Absent && revision.FS <= kInPlaceLimit;
    item.Landing.Label = file->Name();
    item.File = std::move(file);
    wanted.InsertOrAssign(entry.RUID, entry.Revision);
    item.Pull = std::move(entry);
    candidates.push_back(std::move(item));
  }
  if (wanted.empty()) return TavrinResult(ResultCode::Ok);

  request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_RequestingDownloadFilesFromServer),
                                std::nullopt);
  const WorkspaceDesc settings = Settings();
  std::string fileServerName = "FS-DEFAULT";
  if (settings.SecondaryFS && settings.SecondaryFS->FSName)
    fileServerName = *settings.SecondaryFS->FSName;
  else if (settings.PrimaryFS && settings.PrimaryFS->FSName)
    fileServerName = *settings.PrimaryFS->FSName;
  if (!client_) return TavrinResult(ResultCode::UserNotLoggedIn);
  RequestPullFilesResult contract = client_->RequestPullFiles(link.Repository(), link.Branch(), fileServerName, wanted);
  if (contract.Code != ResultCode::Ok) {
    DiagLogExtensions::DiagError(logger_, DiagTextId::Workspace_Log_FailedRequestToPullFilesResult,
                                 contract.ToString());
    return static_cast<const TavrinResult&>(contract);
  }
  if (!contract.FileServerName) contract.FileServerName = fileServerName;
  const UInt64List grantedList = contract.UIDsToRetrieve.value_or(UInt64List());
  const std::unordered_set<std::uint64_t> granted(grantedList.begin(), grantedList.end());
  std::vector<Candidate> pulled;
  for (auto& item : candidates) {
    if (granted.contains(item.Pull.RUID)) {
      pulled.push_back(std::move(item));
      continue;
    }
    DiagLogExtensions::DiagWarn(
        logger_, DiagTextId::Workspace_Log_ThePullRequestForFileWasIgnoredDueToInsufficientAccessPermissions,
        item.Pull.Path);
  }
  // The file server sends the granted files in the order of the grant, which must be the order of
  // the request: anything else would put one file's bytes under another's name.
  bool inOrder = pulled.size() == grantedList.size();
  for (std::size_t i = 0; inOrder && i < grantedList.size(); ++i) inOrder = pulled[i].Pull.RUID == grantedList[i];
  if (!inOrder) {
    if (logger_) logger_->Error("The pull contract does not grant the requested files in the requested order.");
    return TavrinResult(ResultCode::FileTransferError);
  }
  if (pulled.empty()) {
    DiagLogExtensions::DiagInfo(logger_, DiagTextId::Workspace_Log_NoFilesToPull);
    return TavrinResult(ResultCode::Ok);
  }

  // The root the entries' paths are written below.
  std::string rootFolder;
  if (intoTarget) {
    std::error_code ec;
    std::string target = fs::absolute(fs::path(targetFolder), ec).lexically_normal().generic_string();
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    rootFolder = target + link.WorkspacePath();
  } else if (toTemporaryFolder) {
    rootFolder = metadataRoot_ + "Tmp" + link.WorkspacePath();
  } else {
    rootFolder = workspacePath_ + link.WorkspacePath();
  }
  std::error_code openError;
  const ConfinedFolder root = ConfinedFolder::Open(rootFolder, true, openError);
  if (!root.IsOpen()) {
    if (logger_) logger_->Error("Cannot open the folder " + rootFolder + ": " + ConfinedFolder::Describe(openError));
    return TavrinResult(ResultCode::FileTransferError);
  }

  // Every file the pull may change is in the journal before the first byte lands.
  if (intoWorkspace) {
    std::vector<TransferJournal::Entry> journal;
    journal.reserve(pulled.size());
    for (const auto& item : pulled)
      journal.push_back(
          {item.File->Name(),
           item.Landing.InPlace ? std::string() : link.WorkspacePath() + "/" + item.Landing.Temporary.str(),
           static_cast<std::int32_t>(item.Pull.Revision), item.Landing.InPlace});
    if (TavrinResult journaled = transferJournal_->Append(journal); !journaled.Succeeded())
      return TavrinResult(ResultCode::FileTransferError, std::move(journaled.Msg));
  }

  std::vector<PulledFile> files;
  files.reserve(pulled.size());
  for (const auto& item : pulled) files.push_back(item.Landing);
  const std::string ignoreFile = IgnoreFilePath(link).substr(workspacePath_.size());
  bool ignoreFilePulled = false;
  auto placed = [&](std::size_t index, std::int64_t lastWriteTicks) {
    if (!intoWorkspace) return;
    WorkspaceFile& file = *pulled[index].File;
    if (file.Name() == ignoreFile) ignoreFilePulled = true;
    const auto revision = static_cast<std::int32_t>(pulled[index].Pull.Revision);
    SetCurrentFileRevisionNumberByWorkspaceFile(file, revision);
    file.SetFlag(kPresentOnWorkspace, true);
    const bool latest = revision == file.RevisionCount();
    SetFileNotAtLatestRevision(file.WUID(), !latest);
    file.SetFlag(kNewRevisionAvailable, !latest);
    file.RemoveReconcileHints();
    file.SetFlag(kModified, false);
    file.SetDirty();
    SetLastAccessTimeByWUID(file.WUID(), lastWriteTicks);
  };
  TavrinResult outcome = ReceivePullSession(contract, PullPurpose::Revisions, root, files, request, placed);
  if (intoWorkspace) {
    WorkspaceFailpoints::Hit(WorkspaceFailpoints::kPullBeforeRevisionsSave);
    SaveFileRevisions();
    transferJournal_->Remove();
    if (ignoreFilePulled) TryHandleTavcliIgnoreChangeFromFullPath(IgnoreFilePath(link), "pulled");
  }
  return outcome;
}

// ---- Copies from the engine's own folders into the workspace ----

bool Workspace::CopyIntoWorkspace(const ConfinedFolder& source, const std::vector<RelativePath>& files,
                                  const std::function<void(std::size_t, bool)>& each, std::string& reason) {
  std::vector<TransferJournal::Entry> journal;
  for (const auto& file : files) {
    if (file.empty()) {
      reason = "not a file of the workspace";
      return false;
    }
    // Revision -1: the next start-up only removes the temporary file; the content is the copy's.
    journal.push_back({"/" + file.str(), "/" + (file.Parent() / TemporaryNameFor(file)).str(), -1});
  }
  if (!transferJournal_->Append(journal).Succeeded()) {
    reason = "the transfer journal could not be written";
    return false;
  }
  std::error_code error;
  const ConfinedFolder root = ConfinedFolder::Open(workspacePath_, false, error);
  bool copied = root.IsOpen();
  if (!copied) reason = ConfinedFolder::Describe(error);
  for (std::size_t index = 0; copied && index < files.size(); ++index) {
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
    if (!folder) {
      reason = ConfinedFolder::Describe(error);
      copied = false;
    } else if (!ReplaceFileInFolder(folder.Get(), std::string(file.FileName()), TemporaryNameFor(file).str(),
                                    from.Get(), size, md5, reason,
                                    [] { WorkspaceFailpoints::Hit(WorkspaceFailpoints::kCopyBeforeFileReplaced); })) {
      copied = false;
    }
    if (!copied) reason = "/" + file.str() + ": " + reason;
  }
  transferJournal_->Remove();
  return copied;
}

}  // namespace tavrin
