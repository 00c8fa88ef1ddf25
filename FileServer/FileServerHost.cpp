/*
 * Connects a TLS listener to the depot through two sets of contracts, one for pushes and one for
 * pulls. Each new link is checked against the set its first record names, and only then gets its
 * command and raw-data handlers. A pushed block arrives as two frames, the bytes first and then
 * the command describing them, so the bytes wait in the link's state until the command picks them
 * up. Stop ends the listener before the contracts, and the destructor calls it again, with nothing
 * left to do if the owner already has.
 */
#include "FileServer/FileServerHost.h"

#include "Common/Json/TypeRegistry.h"
#include "Common/Localization/DiagTextId.h"
#include "Common/text/Text.h"
#include "TavrinSCM/fileserver/FileServerAuth.h"
#include "TavrinSCM/fileserver/FileServerEvents.h"

namespace tavrin {

// One authenticated link: its user and the raw frame waiting for its block command.
std::string FileServerHost::RecordTypeName(const json::Record& record) {
  auto name = json::TypeRegistry::EnvelopeName(typeid(record));
  if (!name) return "unknown record";
  // An envelope name such as "TavrinSCM.Ping, Tavrin" is cut to "TavrinSCM.Ping"; without a comma,
  // find gives npos and the whole name stays.
  return name->substr(0, name->find(','));
}

// Shared by the two handlers of a link, which keep it alive by capturing the pointer. Raw holds at
// most one frame, and RawLock guards it between the frame's arrival and its command.
struct FileServerHost::LinkState {
  std::string User;
  std::mutex RawLock;  // the raw-data lock
  std::optional<Bytes> Raw;
};

// The depot reads its root from params_, not from the moved-from argument, and push_ and pull_ are
// built on depot_. The member order in the class therefore has to stay params_, depot_, then the
// contracts.
FileServerHost::FileServerHost(const LogManager::AotLog& logger, Params params)
    : logger_(logger),
      params_(std::move(params)),
      depot_(params_.RootFolder, &logger),
      push_(depot_, logger, params_.Reporter),
      pull_(depot_, logger) {}

FileServerHost::~FileServerHost() { Stop(); }

std::int64_t FileServerHost::ScanDepot(const FileServerDepot::ProgressCallback& progress) {
  return depot_.Scan(progress);
}

bool FileServerHost::StartListener() {
  const FileServerLimits& limits = params_.Limits;
  auto timeouts = std::make_shared<TcpConnectionTimeouts>();
  timeouts->TlsHandshakeTimeout = limits.TlsHandshakeTimeout;
  timeouts->ApplicationAuthenticationTimeout = limits.FirstRecordTimeout;
  timeouts->FrameTimeout = limits.FrameTimeout;
  timeouts->FrameMinimumRate = limits.FrameMinimumRate;
  timeouts->SendStallTimeout = limits.SendStallTimeout;
  auto listener = std::make_unique<TcpConnectionListener>(
      "[FS][TCP:" + std::to_string(params_.Port) + "]", params_.Port, params_.Certificate,
      TcpConnectionFrameLimits::FileServerListener(), std::move(timeouts));
  TcpConnectionListenerLimits linkLimits;
  linkLimits.MaxPendingSetups = limits.MaxPendingLinks;
  linkLimits.MaxPendingSetupsPerAddress = limits.MaxPendingLinksPerAddress;
  linkLimits.MaxConnections = limits.MaxTransferLinks;
  linkLimits.PressuredHandshakeTimeout = limits.PressuredTlsHandshakeTimeout;
  listener->SetLimits(linkLimits);
  listener->SetBindAddress(params_.BindAddress);
  listener->Key = params_.Key;
  listener->AuthenticateConnection.Set([this](const TcpConnection::Ptr& link) { return AuthenticateConnection(link); });
  listener->OnConnectionLost.Set([](const TcpConnection::Ptr&) {});
  if (!listener->Start()) return false;
  // Only a started listener is published, so Port and Listener do not see one that failed to open.
  std::lock_guard guard(listenerLock_);
  listener_ = std::move(listener);
  return true;
}

void FileServerHost::Stop() {
  std::unique_ptr<TcpConnectionListener> listener;
  {
    std::lock_guard guard(listenerLock_);
    // Taken out under the lock but stopped outside it, so that Port and Listener can answer 0 and
    // null meanwhile instead of waiting for the links to close.
    listener = std::move(listener_);
  }
  if (listener) listener->Stop();
  push_.Shutdown();
  pull_.Shutdown();
}

TcpConnectionListener* FileServerHost::Listener() {
  std::lock_guard guard(listenerLock_);
  return listener_.get();
}

std::int32_t FileServerHost::Port() const {
  std::lock_guard guard(listenerLock_);
  return listener_ ? listener_->Port() : 0;
}

bool FileServerHost::AuthenticateConnection(const TcpConnection::Ptr& link) {
  const auto auth = link->ReceivedAuth();
  if (!auth || !link->RemoteCertificate()) return false;
  auto state = std::make_shared<LinkState>();
  state->User = auth->User.value_or(std::string());
  if (auto push = std::dynamic_pointer_cast<FileServerAuthPush>(auth)) {
    if (!push_.AuthenticateLink(link, *push)) return false;
  } else if (auto pull = std::dynamic_pointer_cast<FileServerAuthPull>(auth)) {
    if (!pull_.AuthenticateLink(link, *pull)) return false;
  } else {
    logger_.Warn("Rejecting unsupported file-server authentication type '" + RecordTypeName(*auth) + "'.");
    return false;
  }
  // Set only once a contract has accepted the link; a refused link returns above without handlers.
  // Both lambdas hold the same state.
  link->OnCommandReceived.Set([this, state](const TcpConnection::Ptr& l, std::shared_ptr<json::Record> command) {
    OnReceiveCommand(state, l, std::move(command));
  });
  link->OnRawDataReceived.Set([this, state](const TcpConnection::Ptr& l, std::vector<std::uint8_t> data) {
    OnReceiveRawData(state, l, std::move(data));
  });
  return true;
}

void FileServerHost::OnReceiveRawData(const std::shared_ptr<LinkState>& state, const TcpConnection::Ptr& link,
                                      std::vector<std::uint8_t> data) {
  std::lock_guard guard(state->RawLock);
  if (!state->Raw) {
    state->Raw = std::move(data);
    return;
  }
  // A second frame before the command of the first: neither can be trusted to belong to a block.
  DiagLogExtensions::DiagError(logger_,
                               DiagTextId::TavrinFileServer_Log_ReceivedAnInvalidRawDataCommandFromUserFromConnection,
                               state->User, link->Name());
  state->Raw.reset();
}

void FileServerHost::OnReceiveCommand(const std::shared_ptr<LinkState>& state, const TcpConnection::Ptr& link,
                                      std::shared_ptr<json::Record> command) {
  if (auto block = std::dynamic_pointer_cast<PushFileTransferBlockRequest>(command)) {
    std::optional<Bytes> raw;
    {
      std::lock_guard guard(state->RawLock);
      // The swap empties the slot, so the next block's bytes are not taken for a second frame.
      raw.swap(state->Raw);
    }
    push_.ReceiveBlock(link, state->User, std::move(block), std::move(raw));
  } else if (auto initiate = std::dynamic_pointer_cast<InitiatePushRequest>(command)) {
    link->SendCommand(push_.InitiatePush(link, *initiate));
  } else if (auto pull = std::dynamic_pointer_cast<PullFileTransferBlockRequest>(command)) {
    pull_.ServeBlock(link, *pull);
  }
  // Any other record is ignored.
}

}  // namespace tavrin
