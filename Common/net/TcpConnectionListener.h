#pragma once
// The server side of the transport: listens on a TCP port, turns each accepted connection into a
// server-side TcpConnection that must finish its TLS handshake and its first record in time, and
// on a housekeeping thread (named after the listener, every 500 ms) expires links past their
// set-up deadline and removes links that have ended, telling the owner about each removal.
//
// A peer cannot make the listener hold unbounded links or threads: connections beyond the limits
// (links not logged in yet from one address, and client links in all) are closed at once when
// accepted, logged once per address and interval. Nor can peers lock others out by filling the
// room of links still setting up: when it is full, a new connection takes the place of the oldest
// link still setting up of the address that holds the most of them, and while the room is more
// than half full a new link has a shorter TLS handshake deadline; so a client that completes its
// handshake and log-in promptly always gets through. A link that has not logged in holds a
// thread of its own (for its handshake and its first frames), one of the listener's set-up threads,
// which are kept for the next links; once its owner admits it, a reactor of the listener serves
// its reading, so an idle client costs no thread.
// Stop() returns only once every link is closed and none of their callbacks runs any more.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/crypto/TavrinKey.h"
#include "Common/crypto/X509Certificate.h"
#include "Common/net/TcpConnection.h"
#include "Common/net/TcpConnectionReactor.h"
#include "Common/net/TcpSetupThreads.h"

namespace tavrin {

// How many accepted links a listener keeps at once.
struct TcpConnectionListenerLimits {
  // Links that have not logged in yet (their TLS handshake, their first record, their log-in),
  // in all and from one address. Each holds a thread until it logs in or its deadline passes;
  // one address can never take the room of the others. When all of them are taken, a newcomer
  // displaces the oldest link still setting up of the address holding the most.
  std::int32_t MaxPendingSetups = 64;
  std::int32_t MaxPendingSetupsPerAddress = 64;
  // The TLS handshake deadline of a link accepted while more than half of MaxPendingSetups are
  // taken, when shorter than the time-outs' own (0: the time-outs' own).
  std::chrono::milliseconds PressuredHandshakeTimeout{0};
  // Links that have logged in as clients (links admitted as not counting, a file server's, are
  // not counted). A connection is refused while they are at the limit, and a log-in that would
  // pass it is refused.
  std::int32_t MaxConnections = 1024;
  // Threads of the reactor that reads the admitted links (0: each link keeps its own thread).
  std::int32_t ReactorThreads = 0;
  // Memory the reads of all links may hold together (0: no bound).
  std::size_t ReadMemoryBudget = 0;
  // A refused address is logged at most once per interval (with the count of refusals).
  std::chrono::milliseconds RefusalLogInterval{60000};
};

class TcpConnectionListener {
 public:
  static constexpr std::chrono::milliseconds kSweepInterval{500};
  // A link that ends on its own wakes the sweep, which then removes it (its log-in's slot given
  // back, its socket closed) without waiting for the interval; woken sweeps start at least this
  // far apart, so links that end in a burst cost few sweeps of the whole list.
  static constexpr std::chrono::milliseconds kWokenSweepGap{2};
  // Once this many links have been removed, the sweep hands freed memory back to the system.
  static constexpr std::size_t kLinksPerMemoryTrim = 32;

  // Nothing is opened yet. Without a certificate a new self-signed one is made; without limits
  // or time-outs the file-server-listener preset and the default time-outs apply. Port 0 takes a
  // free port (see Port() after Start).
  TcpConnectionListener(std::string name, std::int32_t port, X509Certificate certificate = {},
                        std::shared_ptr<const TcpConnectionFrameLimits> frameLimits = nullptr,
                        std::shared_ptr<const TcpConnectionTimeouts> timeouts = nullptr);
  ~TcpConnectionListener();

  TcpConnectionListener(const TcpConnectionListener&) = delete;
  TcpConnectionListener& operator=(const TcpConnectionListener&) = delete;

  // Opens the port and starts accepting and housekeeping; false (and an error line) when the port
  // cannot be opened. A listener starts once.
  bool Start();
  // Ends accepting and housekeeping, closes every link (without OnConnectionLost) and the port;
  // returns once no callback of any link runs. Not to be called from a link's callback (it would
  // wait for itself); from OnConnectionLost it only asks the housekeeping to end.
  void Stop();

  // The IPv4 address to listen on (the wildcard address by default). Set before Start.
  void SetBindAddress(std::string address);
  // How often the housekeeping sweeps (kSweepInterval by default). Set before Start.
  void SetSweepInterval(std::chrono::milliseconds interval);
  // The link limits (TcpConnectionListenerLimits' defaults unless set). Set before Start.
  void SetLimits(TcpConnectionListenerLimits limits);
  const TcpConnectionListenerLimits& Limits() const { return limits_; }

  const std::string& Name() const { return name_; }
  const LogManager::AotLog& Logger() const { return logger_; }
  std::int32_t Port() const { return port_.load(); }
  const X509Certificate& Certificate() const { return certificate_; }
  const std::shared_ptr<const TcpConnectionFrameLimits>& FrameLimits() const { return frameLimits_; }
  const std::shared_ptr<const TcpConnectionTimeouts>& Timeouts() const { return timeouts_; }

  // The live links in order of acceptance (a copy taken under the list lock).
  std::vector<TcpConnection::Ptr> Connections() const;
  // Links not logged in yet, and logged-in client links, now.
  std::int32_t PendingLinks() const;
  // Links displaced by newer ones while still setting up, since the start.
  std::int64_t DisplacedLinks() const;
  std::int32_t ClientLinks() const;
  // The reactor that reads the admitted links (null without one).
  const std::shared_ptr<TcpConnectionReactor>& Reactor() const { return reactor_; }
  // The threads that run the links' set-up (null before Start).
  const std::shared_ptr<TcpSetupThreads>& SetupThreads() const { return setupThreads_; }
  // The list lock (re-entrant); OnConnectionLost runs while it is held.
  std::recursive_mutex& ListLock() const { return listLock_; }

  // Kept for the owner: a random key made at construction; the listener does not use it.
  TavrinKey Key;

  // Copied into every accepted link as its OnAuthenticate.
  TcpConnection::Callback<bool(const TcpConnection::Ptr&)> AuthenticateConnection;
  // Wakes the sweep: a listed link has ended.
  void WakeSweep();
  // Called on the housekeeping thread, under the list lock, for every link the sweep removes (the
  // link is already closed).
  TcpConnection::Callback<void(const TcpConnection::Ptr&)> OnConnectionLost;

 private:
  struct Listed {
    TcpConnection::Ptr Link;
    std::string Address;     // whose limits it counts against
    bool Admitted = false;   // logged in
    bool Counted = false;    // admitted as a client link
    bool Displaced = false;  // made room for a newer link (no longer counted), ending
  };
  struct Refusals {
    std::chrono::steady_clock::time_point LastLogged;
    std::int64_t Unlogged = 0;  // refusals since that line
  };

  void AcceptLoop();
  void OnAcceptedSocket(int socket);
  // Why a new connection from the address cannot be taken now, or "" when it can (list lock held).
  std::string RefusalReason(const std::string& address) const;
  // Makes room among the links setting up: ends the oldest one of the address holding the most
  // and takes it out of the counts. Its address, or "" when none could go (list lock held).
  std::string DisplaceOldestPending();
  // Takes a link setting up out of the pending counts (list lock held).
  void UncountPending(const Listed& listed);
  // Whether a line of the key may be written now (one per interval); earlier is set to the lines
  // left out since the last one.
  bool TakeLogTurn(const std::string& key, std::int64_t& earlier);
  // Logs a refusal of the address, unless one was logged within the interval.
  void LogRefusal(const std::string& address, const std::string& endpoint, const std::string& reason);
  // Logs that a link of the address made room for the newcomer, once per interval.
  void LogDisplacement(const std::string& address, const std::string& newcomer);
  // The owner admits a link: room for it (list lock taken).
  bool AdmitListed(const TcpConnection* link, bool countsAsClient);
  // Unlists a link and takes it out of the counts (list lock held).
  void Unlist(const TcpConnection::Ptr& link);
  void ThreadUpdate();
  void RemoveConnection(const TcpConnection::Ptr& link);
  void CleanUp();

  std::string name_;
  const LogManager::AotLog& logger_;
  std::atomic<std::int32_t> port_;
  X509Certificate certificate_;
  std::shared_ptr<const TcpConnectionFrameLimits> frameLimits_;
  std::shared_ptr<const TcpConnectionTimeouts> timeouts_;
  std::string bindAddress_ = "0.0.0.0";
  TcpConnectionListenerLimits limits_;

  mutable std::recursive_mutex listLock_;
  std::vector<Listed> connections_;
  std::unordered_map<std::string, std::int32_t> pendingByAddress_;
  std::int32_t pending_ = 0;
  std::int32_t clients_ = 0;
  std::int64_t displaced_ = 0;
  std::mutex refusalLock_;
  std::unordered_map<std::string, Refusals> refusals_;
  std::shared_ptr<TcpConnectionReactor> reactor_;
  std::shared_ptr<TcpSetupThreads> setupThreads_;
  std::shared_ptr<TcpReadMemoryBudget> readBudget_;
  // What a link's admission and ended handlers reach: the listener, until it is destroyed. Each
  // has a guard of its own: a link admitted holds its guard while it takes the list's lock, and a
  // link faulted under the list's lock (displaced, or expired by the sweep) tells its end holding
  // that lock, so one guard for both would take the two locks in both orders.
  struct AdmissionGuard {
    std::mutex Lock;
    TcpConnectionListener* Listener = nullptr;
  };
  std::shared_ptr<AdmissionGuard> admissionGuard_ = std::make_shared<AdmissionGuard>();
  std::shared_ptr<AdmissionGuard> endedGuard_ = std::make_shared<AdmissionGuard>();

  std::mutex runLock_;  // Start/Stop
  bool started_ = false;
  bool stopped_ = false;
  std::chrono::milliseconds sweepInterval_ = kSweepInterval;
  std::size_t removedSinceTrim_ = 0;  // housekeeping thread only
  int listenSocket_ = -1;
  int stopEvent_ = -1;
  std::atomic<bool> stopFlag_{false};
  std::mutex sweepLock_;
  std::condition_variable sweepWake_;
  bool linkEnded_ = false;  // under sweepLock_
  std::thread acceptThread_;
  std::thread housekeepingThread_;
};

}  // namespace tavrin
