/*
 * Accepts TCP connections and supervises the resulting links from two threads. The accept thread
 * checks each new socket against the limits, lists a link for it and starts its server-side
 * set-up; the housekeeping thread expires late links, closes ended ones and unlists them. The
 * list, the pending and client counts and the per-address counts change together under the list
 * lock, which both threads and the links' admission handlers take. A link counts as pending until
 * it is admitted, displaced or removed, and leaves that count exactly once. Links reach back
 * through two shared guards that the destructor empties, and an ending link wakes the sweep early.
 */
#include "Common/net/TcpConnectionListener.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "Common/crypto/Base64.h"
#include "Common/crypto/Crypto.h"
#include "Common/net/TcpConnectionTls.h"
#include "Common/text/Text.h"

namespace tavrin {

// The members are initialised in the order the class declares them, so name_ already holds the
// moved name when the logger is looked up with it.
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
  admissionGuard_->Listener = this;
  endedGuard_->Listener = this;
}

// Callers may still hold links they got from Connections(), so their handlers can run after this
// object is gone. Emptying each guard under its own lock waits for a handler that is inside it;
// later ones find null, which refuses admission and ignores the end. The handlers share ownership
// of the guards, so the mutexes outlive the listener.
TcpConnectionListener::~TcpConnectionListener() {
  Stop();
  {
    std::lock_guard guard(admissionGuard_->Lock);
    admissionGuard_->Listener = nullptr;
  }
  std::lock_guard guard(endedGuard_->Lock);
  endedGuard_->Listener = nullptr;
}

void TcpConnectionListener::SetBindAddress(std::string address) { bindAddress_ = std::move(address); }

void TcpConnectionListener::SetSweepInterval(std::chrono::milliseconds interval) { sweepInterval_ = interval; }

void TcpConnectionListener::SetLimits(TcpConnectionListenerLimits limits) { limits_ = limits; }

// A link that has ended or been displaced stays in the copy until the sweep unlists it, and the
// shared pointers keep links alive after that.
std::vector<TcpConnection::Ptr> TcpConnectionListener::Connections() const {
  std::lock_guard lock(listLock_);
  std::vector<TcpConnection::Ptr> links;
  links.reserve(connections_.size());
  for (const auto& listed : connections_) links.push_back(listed.Link);
  return links;
}

std::int32_t TcpConnectionListener::PendingLinks() const {
  std::lock_guard lock(listLock_);
  return pending_;
}

std::int64_t TcpConnectionListener::DisplacedLinks() const {
  std::lock_guard lock(listLock_);
  return displaced_;
}

// Falls when the sweep unlists a client link, not at the moment the link ends, so an ended client
// holds its slot until then.
std::int32_t TcpConnectionListener::ClientLinks() const {
  std::lock_guard lock(listLock_);
  return clients_;
}

bool TcpConnectionListener::Start() {
  std::lock_guard run(runLock_);
  // stopped_ is never cleared, so there is no restart after Stop. A Start that failed leaves
  // started_ false and may be tried again.
  if (started_ || stopped_) return false;
  const std::int32_t port = port_.load();
  auto fail = [&](int fd) {
    if (fd >= 0) ::close(fd);
    DiagLogExtensions::DiagError(logger_, DiagTextId::Common_Log_FailedToStartListeningOnPort, port);
    return false;
  };
  // Checked before the cast to 16 bits below, which would turn 65536 into 0 and so silently take a
  // free port.
  if (port < 0 || port > 65535) return fail(-1);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(-1);
  // Lets bind succeed while connections of an earlier listener on this port still linger in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton takes only a dotted IPv4 address here; a host name or an IPv6 address makes Start
  // fail.
  if (::inet_pton(AF_INET, bindAddress_.c_str(), &address.sin_addr) != 1) return fail(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail(fd);
  // The kernel caps the backlog at its own maximum.
  if (::listen(fd, INT_MAX) != 0) return fail(fd);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // With port 0 the kernel has chosen the number, and Port() reports it from here on.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) port_ = ntohs(bound.sin_port);

  stopEvent_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  listenSocket_ = fd;
  if (limits_.ReactorThreads > 0)
    reactor_ = std::make_shared<TcpConnectionReactor>("TcpReactor", limits_.ReactorThreads);
  if (limits_.ReadMemoryBudget > 0) readBudget_ = std::make_shared<TcpReadMemoryBudget>(limits_.ReadMemoryBudget);
  setupThreads_ = std::make_shared<TcpSetupThreads>("TcpConnection");
  started_ = true;
  stopFlag_ = false;
  // The threads start last because they read the sockets, the reactor, the set-up threads and the
  // read budget without a lock.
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
  // The accept thread polls without a time-out, so setting the flag alone would not wake it; the
  // event makes its poll return.
  [[maybe_unused]] auto n = ::write(stopEvent_, &one, sizeof one);
  if (acceptThread_.joinable()) acceptThread_.join();
  { std::lock_guard lock(sweepLock_); }
  // Passing through sweepLock_ after setting the flag closes a gap: the housekeeping thread has
  // either yet to test the flag or is already waiting and gets this notification. Without it, the
  // wake could fall between its test and its sleep and be lost, delaying Stop by up to a sweep
  // interval.
  sweepWake_.notify_all();
  if (housekeepingThread_.joinable()) housekeepingThread_.join();
  // Every link is closed (and has left the reactor and its set-up thread): the threads can go.
  if (reactor_) reactor_->Stop();
  if (setupThreads_) setupThreads_->Stop();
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
    // Tested before accepting, so a connection that arrives together with the stop is left alone.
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
      // These concern one interrupted call or one vanished peer, so the loop goes straight back to
      // polling.
      if (error == EINTR || error == EAGAIN || error == ECONNABORTED) continue;
      // The connection that could not be accepted stays queued and would make poll return at once,
      // so without the pause the loop would spin and flood the log. The pause waits on the stop
      // event, so Stop cuts the 100 ms short.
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

std::string TcpConnectionListener::RefusalReason(const std::string& address) const {
  // A full room of links setting up refuses no one (the newcomer displaces one of them); an
  // address that holds its share, and a listener at its most client links, do.
  if (auto it = pendingByAddress_.find(address);
      it != pendingByAddress_.end() && it->second >= limits_.MaxPendingSetupsPerAddress) {
    return "Too many connections of one address still logging in (" +
           std::to_string(limits_.MaxPendingSetupsPerAddress) + ")";
  }
  // Applies to newcomers of either kind, because whether a link counts as a client is known only
  // when it is admitted.
  if (clients_ >= limits_.MaxConnections) {
    return "Too many connections (" + std::to_string(limits_.MaxConnections) + ")";
  }
  return {};
}

// To be called once per link, when it stops being pending; the Admitted and Displaced flags keep
// callers from doing it twice. An address whose count reaches zero is erased, so the map holds
// only addresses with pending links.
void TcpConnectionListener::UncountPending(const Listed& listed) {
  --pending_;
  if (auto count = pendingByAddress_.find(listed.Address); count != pendingByAddress_.end() && --count->second <= 0)
    pendingByAddress_.erase(count);
}

std::string TcpConnectionListener::DisplaceOldestPending() {
  // The address holding the most links still setting up; of those, the oldest link goes (the list
  // is in order of acceptance). Among addresses holding as many, the one with the oldest link.
  std::int32_t most = 0;
  // If addresses A and B hold 3 pending links each and C holds 1, most is 3, and the first pending
  // link of A or B in the list goes, even when C's is older.
  for (const auto& [address, count] : pendingByAddress_) most = std::max(most, count);
  if (most == 0) return {};
  for (Listed& listed : connections_) {
    if (listed.Admitted || listed.Displaced) continue;
    auto count = pendingByAddress_.find(listed.Address);
    if (count == pendingByAddress_.end() || count->second != most) continue;
    // The flag makes AdmitListed turn down a log-in that is already under way, and keeps Unlist
    // from taking the link out of the counts a second time.
    listed.Displaced = true;
    UncountPending(listed);
    ++displaced_;
    // Its thread sees the end at once; the sweep closes and unlists it.
    listed.Link->SetFaulted("Displaced by a newer connection while still setting up");
    return listed.Address;
  }
  return {};
}

// With an interval of 60 s, a first refusal at 0 s is logged; those at 10 s and 20 s are only
// counted; one at 65 s is logged with earlier set to 2, and the count starts again from zero.
bool TcpConnectionListener::TakeLogTurn(const std::string& key, std::int64_t& earlier) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(refusalLock_);
  // Keys quiet for an interval are forgotten when the table grows large.
  constexpr std::size_t kMaxRememberedAddresses = 4096;
  if (refusals_.size() >= kMaxRememberedAddresses) {
    // A forgotten key loses its count of unlogged lines too, and its next line is written as if it
    // were the first.
    std::erase_if(refusals_,
                  [&](const auto& item) { return now - item.second.LastLogged >= limits_.RefusalLogInterval; });
  }
  auto [it, added] = refusals_.try_emplace(key);
  Refusals& entry = it->second;
  if (!added && now - entry.LastLogged < limits_.RefusalLogInterval) {
    ++entry.Unlogged;
    return false;
  }
  earlier = entry.Unlogged;
  entry.LastLogged = now;
  entry.Unlogged = 0;
  return true;
}

void TcpConnectionListener::LogRefusal(const std::string& address, const std::string& endpoint,
                                       const std::string& reason) {
  std::int64_t earlier = 0;
  if (!TakeLogTurn(address, earlier)) return;
  std::string line = reason + "; refused " + endpoint;
  if (earlier > 0) line += " (and " + std::to_string(earlier) + " more from " + address + " since the last line)";
  DiagLogExtensions::DiagWarn(logger_, DiagTextId::Common_Log_FailedToAcceptConnectionException, line);
}

void TcpConnectionListener::LogDisplacement(const std::string& address, const std::string& newcomer) {
  std::int64_t earlier = 0;
  // The prefix gives displacements a log turn of their own, so a refusal of the same address does
  // not silence them, nor the other way round.
  if (!TakeLogTurn("displaced " + address, earlier)) return;
  std::string line = "Too many connections still logging in (" + std::to_string(limits_.MaxPendingSetups) +
                     "); the oldest of " + address + " was ended to make room for " + newcomer;
  if (earlier > 0) line += " (and " + std::to_string(earlier) + " more of " + address + " since the last line)";
  logger_.Warn(line);
}

// Runs from the link's admission handler with the admission guard held. False means that the link
// is no longer listed, was displaced, or would exceed the client limit.
bool TcpConnectionListener::AdmitListed(const TcpConnection* link, bool countsAsClient) {
  std::lock_guard lock(listLock_);
  auto it = std::find_if(connections_.begin(), connections_.end(),
                         [&](const Listed& listed) { return listed.Link.get() == link; });
  if (it == connections_.end() || it->Displaced) return false;
  // A repeated admission succeeds without counting again, and keeps the kind given the first time.
  if (it->Admitted) return true;
  // The check at accept time is not enough: with 1023 clients and a limit of 1024, two pending
  // links may both have been accepted, but only the first to log in as a client fits.
  if (countsAsClient && clients_ >= limits_.MaxConnections) return false;
  it->Admitted = true;
  it->Counted = countsAsClient;
  UncountPending(*it);
  if (countsAsClient) ++clients_;
  return true;
}

// Undoes whichever count the link is in: pending, client, or none for a displaced link or one
// admitted without counting.
void TcpConnectionListener::Unlist(const TcpConnection::Ptr& link) {
  auto it =
      std::find_if(connections_.begin(), connections_.end(), [&](const Listed& listed) { return listed.Link == link; });
  if (it == connections_.end()) return;
  if (it->Displaced) {
    // Out of the counts since it was displaced.
  } else if (!it->Admitted) {
    UncountPending(*it);
  } else if (it->Counted) {
    --clients_;
  }
  connections_.erase(it);
}

void TcpConnectionListener::OnAcceptedSocket(int socket) {
  TcpConnection::Ptr link;
  try {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length);
    const std::string name = SocketEndpointText(peer);
    const std::string address = SocketAddressText(peer);
    std::string refusal;
    std::string displaced;
    bool pressed = false;
    {
      // Listed before its handshake starts, so the sweep supervises it from the first moment; over
      // a limit the connection is closed before it costs a link, a thread or TLS buffers.
      std::lock_guard lock(listLock_);
      refusal = RefusalReason(address);
      // Displacing keeps the total at the limit: at 64 of 64, one link leaves the count and the
      // newcomer brings it back to 64.
      if (refusal.empty() && pending_ >= limits_.MaxPendingSetups) {
        displaced = DisplaceOldestPending();
        if (displaced.empty())
          refusal = "Too many connections still logging in (" + std::to_string(limits_.MaxPendingSetups) + ")";
      }
      if (refusal.empty()) {
        link = TcpConnection::Create(&logger_, frameLimits_, timeouts_, false);
        connections_.push_back(Listed{link, address});
        ++pending_;
        ++pendingByAddress_[address];
        // Counts the new link itself: with a limit of 64, the 33rd pending link is the first to be
        // pressed (66 > 64).
        pressed = pending_ * 2 > limits_.MaxPendingSetups;
      }
    }
    if (!refusal.empty()) {
      LogRefusal(address, name, refusal);
      ::close(socket);
      return;
    }
    if (!displaced.empty()) LogDisplacement(displaced, name);
    link->SetName(name);
    DiagLogExtensions::DiagInfo(logger_, DiagTextId::Common_Log_ClientEstablishedConnectionEndpointIs, name);
    link->OnAuthenticate.Set(AuthenticateConnection.Get());
    link->SetRequiresApplicationAuthentication(true);
    // The raw pointer is only compared with the listed links, never dereferenced. Capturing the
    // shared pointer would let the link keep itself alive through its own handler.
    link->SetAdmissionHandler([guard = admissionGuard_, raw = link.get()](bool countsAsClient) {
      std::lock_guard lock(guard->Lock);
      return guard->Listener != nullptr && guard->Listener->AdmitListed(raw, countsAsClient);
    });
    link->SetEndedHandler([guard = endedGuard_] {
      std::lock_guard lock(guard->Lock);
      if (guard->Listener != nullptr) guard->Listener->WakeSweep();
    });
    link->SetReactor(reactor_);
    link->SetSetupThreads(setupThreads_);
    link->SetReadMemoryBudget(readBudget_);
    const int owned = socket;
    // From here the link is responsible for the descriptor. Clearing the local keeps the catch
    // block from closing it a second time, when its number might already belong to another
    // connection.
    socket = -1;
    std::chrono::nanoseconds handshake = timeouts_->TlsHandshakeTimeout;
    if (pressed && limits_.PressuredHandshakeTimeout.count() > 0)
      handshake = std::min<std::chrono::nanoseconds>(handshake, limits_.PressuredHandshakeTimeout);
    link->SetUpAsServerSide(owned, certificate_, handshake);
  } catch (const std::exception& e) {
    if (socket >= 0) ::close(socket);
    DiagLogExtensions::DiagWarn(logger_, DiagTextId::Common_Log_FailedToAcceptConnectionException,
                                std::string(e.what()));
  }
}

// The flag is set under sweepLock_, so an end reported while a sweep is running is remembered and
// the next wait returns at once. This can run with the list lock held, so the list lock must never
// be taken while holding sweepLock_.
void TcpConnectionListener::WakeSweep() {
  {
    std::lock_guard lock(sweepLock_);
    linkEnded_ = true;
  }
  sweepWake_.notify_all();
}

void TcpConnectionListener::ThreadUpdate() {
  while (!stopFlag_.load()) {
    const auto sweepStart = std::chrono::steady_clock::now();
    std::vector<TcpConnection::Ptr> ended;
    {
      // Expiry comes before the Terminated test, so a link that it ends can be collected in the
      // same pass. Removal waits until the lock is released, because RemoveConnection closes the
      // link.
      std::lock_guard lock(listLock_);
      for (const auto& listed : connections_) {
        listed.Link->ExpireServerSetupIfTimedOut();
        listed.Link->ExpireOverdueLoginOrFrame();
        if (listed.Link->Terminated()) ended.push_back(listed.Link);
      }
    }
    for (const auto& link : ended) RemoveConnection(link);
    // The memory of many closed links goes back to the system, not only to the allocator.
    removedSinceTrim_ += ended.size();
    // The count adds up across sweeps: 20 links in one and 12 in the next reach 32 and trigger a
    // trim.
    if (removedSinceTrim_ >= kLinksPerMemoryTrim) {
      removedSinceTrim_ = 0;
      ::malloc_trim(0);
    }
    std::unique_lock lock(sweepLock_);
    sweepWake_.wait_for(lock, sweepInterval_, [this] { return stopFlag_.load() || linkEnded_; });
    // The gap is measured from the start of the last sweep, so after one that took longer than 2
    // ms there is no extra wait. Stop still interrupts it.
    if (linkEnded_ && !stopFlag_.load())
      sweepWake_.wait_until(lock, sweepStart + kWokenSweepGap, [this] { return stopFlag_.load(); });
    // Cleared after the gap, so links that ended during it are covered by the one sweep that
    // follows.
    linkEnded_ = false;
  }
  CleanUp();
}

void TcpConnectionListener::RemoveConnection(const TcpConnection::Ptr& link) {
  // Tested first so that a link which is both faulted and terminated is logged with its reason.
  if (link->Faulted()) {
    DiagLogExtensions::DiagInfo(logger_, DiagTextId::Common_Log_ClientFaulted, link->Name(), link->FaultReason());
  } else if (link->Terminated()) {
    DiagLogExtensions::DiagInfo(logger_, DiagTextId::Common_Log_ClientTerminatedConnection, link->Name());
  }
  // Closed outside the list lock: Close waits for a callback of the link in progress, and that
  // callback may itself need the lock.
  link->Close();
  std::lock_guard lock(listLock_);
  // Unlisted before the handler runs, so the handler finds the list and the counts without this
  // link. The lock is re-entrant, so the handler may call Connections() or the count getters.
  Unlist(link);
  if (auto lost = OnConnectionLost.Get()) lost(link);
}

// Swaps the list out under the lock and closes the links after releasing it, since Close may wait
// for a callback that needs the lock. A link that tries to log in meanwhile is no longer listed
// and is refused. The counts are reset here because Unlist does not run for these links.
void TcpConnectionListener::CleanUp() {
  std::vector<Listed> links;
  {
    std::lock_guard lock(listLock_);
    links.swap(connections_);
    pendingByAddress_.clear();
    pending_ = 0;
    clients_ = 0;
  }
  for (const auto& listed : links) listed.Link->Close();
  // The listening socket is closed by Stop once the accepting thread has ended.
}

}  // namespace tavrin
