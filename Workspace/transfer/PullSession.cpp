#include "Workspace/transfer/PullSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "Common/files/ConfinedFolder.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"
#include "Workspace/WorkspaceFailpoints.h"
#include "Workspace/WorkspaceRequest.h"
#include "Workspace/disk/WorkspaceDisk.h"

namespace tavrin {

namespace {

constexpr auto kRevisionReplyWait = std::chrono::milliseconds(60000);
// Stash files and attachments are fetched with a shorter wait for each block.
constexpr auto kStashReplyWait = std::chrono::milliseconds(10000);
constexpr auto kWaitForFSPause = std::chrono::milliseconds(500);
// While the worker waits for the link or for the last writes, it records the files placed
// meanwhile at this pace.
constexpr auto kSettlePace = std::chrono::milliseconds(5);
// The receiving status names one file in this many.
constexpr std::size_t kPullStatusEvery = 64;

std::string PullErrnoText(int error) { return std::strerror(error); }

// Where the pull writes the file: its target when in place, else its temporary file.
const RelativePath& WrittenPath(const PulledFile& file) { return file.InPlace ? file.Target : file.Temporary; }

}  // namespace

PullSession::PullSession(PullSessionHost& host, const RequestPullFilesResult& contract, PullPurpose purpose,
                         const ConfinedFolder& folder, std::vector<PulledFile>& files, Request& request,
                         std::function<void(std::size_t, std::int64_t)> placed,
                         std::function<TavrinResult()> beforeFirstWrite)
    : host_(host),
      contract_(contract),
      owner_(request),
      purpose_(purpose),
      root_(folder),
      files_(files),
      placed_(std::move(placed)),
      beforeFirstWrite_(std::move(beforeFirstWrite)) {}

std::string PullSession::ReceivingStatus() const {
  return purpose_ == PullPurpose::Attachment
             ? Text::Get(UserTextId::Workspace_Status_ReceivingAttachmentFromEndpoint, endpoint_)
             : Text::Get(UserTextId::Workspace_Status_ReceivingFilesFromEndpoint, endpoint_, fileServerName_);
}

TavrinResult PullSession::Run() {
  const auto* logger = host_.Logger();
  Request& request = owner_;
  fileServerName_ = contract_.FileServerName.value_or(std::string());
  endpoint_ = host_.EndpointForFileServer(fileServerName_);
  const bool revisions = purpose_ == PullPurpose::Revisions;
  request.OverrideStatusMessage(true,
                                revisions ? Text::Get(UserTextId::Workspace_Status_ConnectingToEndpoint, endpoint_)
                                          : Text::Get(UserTextId::Workspace_Status_ConnectingToFileServer),
                                std::nullopt);
  auto box = inbox_;
  auto onCommand = [box](std::shared_ptr<json::Record> record) {
    Inbox& inbox = *box;
    MutexLock guard(inbox.Lock);
    inbox.Reply = std::dynamic_pointer_cast<PullFileTransferBlockResult>(record) ? std::move(record) : nullptr;
    inbox.ReplyArrived = true;
    inbox.Arrived.NotifyAll();
  };
  auto onRawData = [box](std::vector<std::uint8_t> data) {
    Inbox& inbox = *box;
    MutexLock guard(inbox.Lock);
    inbox.Data = std::move(data);
    inbox.Arrived.NotifyAll();
  };
  TcpConnection::Ptr connection;
  const ResultCode connected =
      host_.ConnectForPull(endpoint_, contract_.SessionId, contract_.FileServerCertificateSha256Thumbprint,
                           contract_.FileServerCertificateThumbprint, contract_.ClientCertificateSha256Thumbprint,
                           onCommand, onRawData, connection);
  if (connected != ResultCode::Ok) return TavrinResult(connected);
  request.SetConnection(connection);
  if (purpose_ == PullPurpose::StashFiles)
    request.OverrideTitle(Text::Get(UserTextId::Workspace_Title_RetrieveStashFilesEndpoint, endpoint_));
  else if (purpose_ == PullPurpose::Attachment)
    request.OverrideTitle(Text::Get(UserTextId::Workspace_Title_RetrieveAttachmentEndpoint, endpoint_));
  const auto replyWait = revisions ? kRevisionReplyWait : kStashReplyWait;
  // The first block is asked for at once: the session's tables and the combiner's threads are made
  // while it comes (the file server has usually read it already).
  auto ask = [&](bool stop) {
    {
      MutexLock guard(inbox_->Lock);
      inbox_->Reply.reset();
      inbox_->ReplyArrived = false;
      inbox_->Data.reset();
    }
    return connection->SendCommand(std::make_shared<PullFileTransferBlockRequest>(contract_.SessionId, stop));
  };
  bool asked = false;
  if (!request.Cancel) {
    if (!ask(false)) {
      connection->Close();
      return TavrinResult(ResultCode::ConnectionToFileServerFailed);
    }
    asked = true;
  }

  std::vector<PulledFile>& files = files_;
  status_ = ReceivingStatus();
  placements_ = std::make_unique<Placement[]>(files.size());
  byWritten_.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) byWritten_.emplace(WrittenPath(files[i]).str(), i);
  combiner_.SetWholeFileWrittenCallback(
      [this](const std::string& path, int folder, const std::string& name, const struct stat& info, UInt128 md5) {
        const auto found = byWritten_.find(path);
        if (found == byWritten_.end()) return;
        const PulledFile& entry = files_[found->second];
        Placement& placement = placements_[found->second];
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
  try {
    combiner_.Initialize(root_.Path() + "/", true, logger);
  } catch (const std::system_error& e) {
    // Nothing was written: the pull ends here with the reason.
    connection->Close();
    return TavrinResult(ResultCode::FileTransferError,
                        std::string("No thread could be started to write the pulled files: ") + e.what());
  }
  request.OverrideStatusMessage(true, status_, "[0/" + std::to_string(files.size()) + "]");
  request.Current = 0;
  request.Total = static_cast<float>(files.size());

  Inbox& inbox = *box;
  // Waits for the link until `arrived` (read under the inbox's lock) or the reply wait is over;
  // the files the writers place meanwhile are recorded as they come, not only once their block ends.
  auto await = [&](auto arrived) {
    const auto deadline = std::chrono::steady_clock::now() + replyWait;
    for (;;) {
      {
        UniqueMutexLock lock(inbox.Lock);
        const auto pace = std::min(deadline, std::chrono::steady_clock::now() + kSettlePace);
        if (inbox.Arrived.WaitUntil(lock, pace, arrived) || pace == deadline) return;
      }
      SettleCompleted(false, true);
    }
  };
  ResultCode outcome = ResultCode::Ok;
  std::optional<std::string> why;
  std::size_t cursor = 0;
  bool anyBlock = false;
  bool ended = false;
  // The session is given up: cancelled by the user, or the files could not be written here.
  auto givenUp = [&] { return request.Cancel || combiner_.Status() == FileStreamStatus::Failed; };
  for (bool lastPass = false; !ended;) {
    if (combiner_.Status() == FileStreamStatus::Failed && !lastPass) {
      combiner_.CancelAndWaitForCompletion();
      lastPass = true;
    }
    // A cancel before the first block: the file server has nothing to end, the link goes.
    if (givenUp() && !anyBlock) break;
    if (!std::exchange(asked, false) && !ask(givenUp())) {
      outcome = ResultCode::ConnectionToFileServerFailed;
      break;
    }
    std::shared_ptr<PullFileTransferBlockResult> reply;
    await([&]() TAVRIN_REQUIRES(inbox.Lock) { return inbox.ReplyArrived || connection->Terminated(); });
    {
      MutexLock guard(inbox.Lock);
      reply = std::dynamic_pointer_cast<PullFileTransferBlockResult>(inbox.Reply);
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
    await([&]() TAVRIN_REQUIRES(inbox.Lock) { return inbox.Data.has_value() || connection->Terminated(); });
    {
      MutexLock guard(inbox.Lock);
      data = std::move(inbox.Data);
    }
    if (!data) {
      outcome = ResultCode::FileTransferError;
      break;
    }
    if (!anyBlock && beforeFirstWrite_) {
      TavrinResult ready = beforeFirstWrite_();
      if (!ready.Succeeded()) {
        outcome = ready.Code;
        why = std::move(ready.Msg);
        break;
      }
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
      if (logger) logger->Error("The file server sent more files than the pull contract holds.");
      outcome = ResultCode::FileTransferError;
      break;
    }
    block.DataUsed = static_cast<std::int64_t>(data->size());
    block.Data = std::move(*data);
    block.LastBlock = reply->EndSession;
    combiner_.AddBlock(std::move(block));
    host_.PingServerIfNecessary();
    SettleCompleted(false);
    if (reply->EndSession) ended = true;
    if (lastPass) break;
  }
  // A combiner this session stops because the pull ended early (the file server's answer, the
  // link, a cancel) fails cancelled: that is no failure to write, and the cause stays the outcome.
  bool stoppedHere = false;
  if (ended) {
    combiner_.SetNoMoreBlocks();
    while (!combiner_.WaitUntilEnded(kSettlePace)) SettleCompleted(false, true);
    combiner_.WaitForCompletion();
  } else {
    stoppedHere = combiner_.Status() != FileStreamStatus::Failed;
    combiner_.CancelAndWaitForCompletion();
  }
  // The combiner has ended: every MD5 is known, and each complete file is settled.
  SettleCompleted(true);
  if (ended) host_.KeepFileServerSession(connection);
  connection->Close();

  const bool notWritten = combiner_.Status() == FileStreamStatus::Failed && !request.Cancel && !stoppedHere;
  if (notWritten) {
    const std::string text = combiner_.ErrorText();
    if (logger) logger->Error(text.empty() ? "The pulled files could not be written." : text);
    // What the file server said after the session was given up is not the cause.
    outcome = combiner_.Result();
    if (auto full = Utils::DescribeFullFileSystem(combiner_.SystemError(), root_.Path()))
      why = "The files could not be written: " + *full + ".";
  }
  // Files that never arrived leave no temporary file behind (one begun in place and not finished
  // was removed by the combiner).
  for (std::size_t i = settled_; i < files.size(); ++i) {
    if (files[i].InPlace) continue;
    std::error_code folderError;
    UniqueFd parent = root_.OpenFolder(files[i].Temporary.Parent(), false, folderError);
    const std::string name(files[i].Temporary.FileName());
    if (parent) ::unlinkat(parent.Get(), name.c_str(), 0);
  }
  if (outcome == ResultCode::Ok && completed_ + failed_ < files.size()) {
    if (logger)
      logger->Error("The pull session ended with " + std::to_string(files.size() - settled_) + " files not delivered.");
    outcome = ResultCode::FileTransferError;
  }
  if (outcome == ResultCode::Ok && failed_ > 0) outcome = ResultCode::FileTransferError;
  if (request.Cancel) outcome = ResultCode::FileTransferCanceled;
  return TavrinResult(outcome, std::move(why));
}

void PullSession::SettleCompleted(bool final, bool placedOnly) {
  const auto* logger = host_.Logger();
  std::vector<PulledFile>& files = files_;
  const std::size_t completed =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(combiner_.FilesCompleted(), 0)), files.size());
  auto record = [&](std::size_t index, std::int64_t lastWriteTicks) {
    WorkspaceFailpoints::Hit(WorkspaceFailpoints::kPullAfterFileReplaced);
    ++completed_;
    if (placed_) placed_(index, lastWriteTicks);
    owner_.Current = owner_.Current + 1;
    // The line moves on every few files and at the last one: its texts cost more than settling a
    // small file.
    if (completed_ % kPullStatusEvery == 1 || index + 1 == files.size())
      owner_.OverrideStatusMessage(
          true, status_,
          "[" + std::to_string(completed_) + "/" + std::to_string(files.size()) + "]\n" + files[index].Label);
    WorkspaceFailpoints::HoldUntil(WorkspaceFailpoints::kPullAfterFileReplaced, [&] { return owner_.Cancel.load(); });
  };
  std::optional<OrderedMap<std::uint64_t, UInt128>> md5s;  // read once, when a file needs it
  UniqueFd folder;                                         // the folder of the files before, kept
  std::optional<RelativePath> folderPath;
  std::error_code folderError;
  // A file its writer placed is recorded at once, also ahead of the combiner's count (which moves
  // once a whole block is written); any other waits for the combiner to complete it.
  for (; settled_ < files.size(); ++settled_) {
    const PulledFile& entry = files[settled_];
    const Placement& placement = placements_[settled_];
    if (placement.Placed.load(std::memory_order_acquire)) {
      record(settled_, placement.LastWriteTicks);
      continue;
    }
    if (placedOnly || settled_ >= completed) break;
    if (!md5s) md5s = combiner_.Md5Table();
    const UInt128* md5 = md5s->Find(Utils::GenerateUID(WrittenPath(entry).str()));
    // A larger file is hashed after it is written; it is settled once its MD5 is known.
    if (!final && (!md5 || *md5 == 0)) break;
    if (!folderPath || *folderPath != entry.Target.Parent()) {
      folderPath = entry.Target.Parent();
      folderError.clear();
      folder = root_.OpenFolder(*folderPath, false, folderError);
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
      refusal = PullErrnoText(errno);
    } else if (st.st_size != entry.Size || (entry.CheckMd5 && (!md5 || *md5 != entry.Md5))) {
      refusal = differs(st.st_size);
    } else if (!entry.InPlace && ::renameat(folder.Get(), written.c_str(), folder.Get(), target.c_str()) != 0) {
      refusal = PullErrnoText(errno);
    }
    if (!refusal.empty()) {
      if (folder && !removed) ::unlinkat(folder.Get(), written.c_str(), 0);
      if (logger)
        logger->Error("The pulled file '" + PrintablePathText(entry.Label) + "' was not used: " + refusal + ".");
      ++failed_;
      continue;
    }
    record(settled_, TicksFromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  }
  if (!final) return;
  // Files their writers placed after one the combiner could not complete (a later write failed
  // first): their new content is in place, and the model records it.
  for (std::size_t index = settled_; index < files.size(); ++index) {
    const Placement& placement = placements_[index];
    if (placement.Placed.load(std::memory_order_acquire)) record(index, placement.LastWriteTicks);
  }
}

}  // namespace tavrin
