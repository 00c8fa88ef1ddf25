#include "Common/net/TcpConnectionListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "Common/crypto/Base64.h"
#include "Common/crypto/Crypto.h"
#include "Common/net/TcpConnectionTls.h"
#include "Common/text/Text.h"

namespace tavrin {

TcpConnectionListener::TcpConnectionListener(std::string name, std::int32_t port, X509Certificate certificate,
                                             std::shared_ptr<const TcpConnectionFrameLimits> frameLimits,
                                             std::shared_ptr<const TcpConnectionTimeouts> timeouts)
    : name_(std::move(name)),
      logger_(LogManager::GetLogger(name_)),
      port_(port),
      certificate_(certificate ? std::move(certificate) : Crypto::GenerateSelfSignedCertificate()),
      frameLimits_(frameLimits ? std::move(frameLimits) : TcpConnectionFrameLimits::FileServerListener()),
      timeouts_(timeouts ? std::move(timeouts) : TcpConnectionTimeouts::Default()) {
  Key = Crypto::GenerateTavrinKey(Base64::Encode(Crypto::GenerateIV()));
}

TcpConnectionListener::~TcpConnectionListener() { Stop(); }

void TcpConnectionListener::SetBindAddress(std::string address) { bindAddress_ = std::move(address); }

void TcpConnectionListener::SetSweepInterval(std::chrono::milliseconds interval) { sweepInterval_ = interval; }

void TcpConnectionListener::SetLimits(TcpConnectionListenerLimits limits) { limits_ = limits; }

std::vector<TcpConnection::Ptr> TcpConnectionListener::Connections() const {
  std::lock_guard lock(listLock_);
  return connections_;
}

bool TcpConnectionListener::Start() {
  std::lock_guard run(runLock_);
  if (started_ || stopped_) return false;
  const std::int32_t port = port_.load();
  auto fail = [&](int fd) {
    if (fd >= 0) ::close(fd);
    DiagLogExtensions::DiagError(logger_, DiagTextId::Common_Log_FailedToStartListeningOnPort, port);
    return false;
  };
  if (port < 0 || port > 65535) return fail(-1);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(-1);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, bindAddress_.c_str(), &address.sin_addr) != 1) return fail(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail(fd);
  // The kernel caps the backlog at its own maximum.
  if (::listen(fd, INT_MAX) != 0) return fail(fd);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) port_ = ntohs(bound.sin_port);

  stopEvent_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  listenSocket_ = fd;
  started_ = true;
  stopFlag_ = false;
  acceptThread_ = std::thread([this] {
    SetCurrentThreadName(name_ + " accept");
    AcceptLoop();
  });
  housekeepingThread_ = std::thread([this] {
    SetCurrentThreadName(name_);
    ThreadUpdate();
  });
  return true;
}

void TcpConnectionListener::Stop() {
  // From the housekeeping thread itself (an OnConnectionLost handler) only the flag can be set:
  // the thread cleans up when the handler returns, and a later Stop from elsewhere joins it.
  if (std::this_thread::get_id() == housekeepingThread_.get_id()) {
    stopFlag_ = true;
    return;
  }
  std::lock_guard run(runLock_);
  if (!started_) return;
  stopFlag_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stopEvent_, &one, sizeof one);
  if (acceptThread_.joinable()) acceptThread_.join();
  { std::lock_guard lock(sweepLock_); }
  sweepWake_.notify_all();
  if (housekeepingThread_.joinable()) housekeepingThread_.join();
  if (listenSocket_ >= 0) {
    ::close(listenSocket_);
    listenSocket_ = -1;
  }
  if (stopEvent_ >= 0) {
    ::close(stopEvent_);
    stopEvent_ = -1;
  }
  started_ = false;
  stopped_ = true;
}

void TcpConnectionListener::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenSocket_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (stopFlag_.load() || fds[1].revents) {
      DiagLogExtensions::DiagInfo(logger_, DiagTextId::Common_Log_ListenerWasDisposedOf);
      return;
    }
    if (n < 0) {
      DiagLogExtensions::DiagWarn(logger_, DiagTextId::Common_Log_ListenerException, std::string(std::strerror(errno)));
      return;
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int socket = ::accept4(listenSocket_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (socket < 0) {
      int error = errno;
      if (error == EINTR || error == EAGAIN || error == ECONNABORTED) continue;
      DiagLogExtensions::DiagWarn(logger_, DiagTextId::Common_Log_FailedToAcceptConnectionException,
                                  std::string(std::strerror(error)));
      // Out of descriptors or memory: give the process a moment before trying again.
      pollfd stop = {stopEvent_, POLLIN, 0};
      ::poll(&stop, 1, 100);
      continue;
    }
    OnAcceptedSocket(socket);
  }
}

std::string TcpConnectionListener::RefusalReason() const {
  std::int32_t live = 0;
  std::int32_t pending = 0;
  {
    std::lock_guard lock(listLock_);
    for (const auto& link : connections_) {
      if (link->Terminated()) continue;  // leaves at the next sweep
      ++live;
      const auto state = link->GetSetupState();
      if (state == TcpConnection::SetupState::Created || state == TcpConnection::SetupState::TlsHandshake ||
          state == TcpConnection::SetupState::ApplicationAuthentication) {
        ++pending;
      }
    }
  }
  if (live >= limits_.MaxConnections) {
    return "Too many connections (" + std::to_string(limits_.MaxConnections) + ")";
  }
  if (pending >= limits_.MaxPendingSetups) {
    return "Too many connections still setting up (" + std::to_string(limits_.MaxPendingSetups) + ")";
  }
  return {};
}

void TcpConnectionListener::OnAcceptedSocket(int socket) {
  TcpConnection::Ptr link;
  try {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length);
    std::string name = SocketEndpointText(peer);
    // Over a limit the connection is closed before it costs a link, a thread or TLS buffers.
    if (const std::string refusal = RefusalReason(); !refusal.empty()) {
      DiagLogExtensions::DiagWarn(logger_, DiagTextId::Common_Log_FailedToAcceptConnectionException,
                                  refusal + "; refused " + name);
      ::close(socket);
      return;
    }
    link = TcpConnection::Create(&logger_, frameLimits_, timeouts_, false);
    link->SetName(name);
    DiagLogExtensions::DiagInfo(logger_, DiagTextId::Common_Log_ClientEstablishedConnectionEndpointIs, name);
    link->OnAuthenticate.Set(AuthenticateConnection.Get());
    link->SetRequiresApplicationAuthentication(true);
    {
      // Listed before its handshake starts, so the sweep supervises it from the first moment.
      std::lock_guard lock(listLock_);
      connections_.push_back(link);
    }
    const int owned = socket;
    socket = -1;
    link->SetUpAsServerSide(owned, certificate_);
  } catch (const std::exception& e) {
    if (socket >= 0) ::close(socket);
    DiagLogExtensions::DiagWarn(logger_, DiagTextId::Common_Log_FailedToAcceptConnectionException,
                                std::string(e.what()));
  }
}

void TcpConnectionListener::ThreadUpdate() {
  while (!stopFlag_.load()) {
    std::vector<TcpConnection::Ptr> ended;
    {
      std::lock_guard lock(listLock_);
      for (const auto& link : connections_) {
        link->ExpireServerSetupIfTimedOut();
        if (link->Terminated()) ended.push_back(link);
      }
    }
    for (const auto& link : ended) RemoveConnection(link);
    std::unique_lock lock(sweepLock_);
    sweepWake_.wait_for(lock, sweepInterval_, [this] { return stopFlag_.load(); });
  }
  CleanUp();
}

void TcpConnectionListener::RemoveConnection(const TcpConnection::Ptr& link) {
  if (link->Faulted()) {
    DiagLogExtensions::DiagInfo(logger_, DiagTextId::Common_Log_ClientFaulted, link->Name(), link->FaultReason());
  } else if (link->Terminated()) {
    DiagLogExtensions::DiagInfo(logger_, DiagTextId::Common_Log_ClientTerminatedConnection, link->Name());
  }
  // Closed outside the list lock: Close waits for a callback of the link in progress, and that
  // callback may itself need the lock.
  link->Close();
  std::lock_guard lock(listLock_);
  std::erase(connections_, link);
  if (auto lost = OnConnectionLost.Get()) lost(link);
}

void TcpConnectionListener::CleanUp() {
  std::vector<TcpConnection::Ptr> links;
  {
    std::lock_guard lock(listLock_);
    links.swap(connections_);
  }
  for (const auto& link : links) link->Close();
  // The listening socket is closed by Stop once the accepting thread has ended.
}

}  // namespace tavrin
