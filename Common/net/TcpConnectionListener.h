#pragma once
// The server side of the transport: listens on a TCP port, turns each accepted connection into a
// server-side TcpConnection that must finish its TLS handshake and its first record in time, and
// on a housekeeping thread (named after the listener, every 500 ms) expires links past their
// set-up deadline and removes links that have ended, telling the owner about each removal.
//
// A peer cannot make the listener hold unbounded links or threads: connections beyond the limits
// (links still setting up, and links in all) are closed at once when accepted, and logged.
// Stop() returns only once every link is closed and none of their callbacks runs any more.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/crypto/TavrinKey.h"
#include "Common/net/TcpConnection.h"
#include "Common/crypto/X509Certificate.h"
#include "TavrinSCM/LogManager.h"

namespace tavrin {

// How many accepted links a listener keeps at once.
struct TcpConnectionListenerLimits {
  // Links still in their TLS handshake or waiting for their first record. Each holds a thread
  // until its set-up ends (at most the set-up time-outs).
  std::int32_t MaxPendingSetups = 64;
  // Live links in all, set up or not.
  std::int32_t MaxConnections = 1024;
};

class TcpConnectionListener {
 public:
  static constexpr std::chrono::milliseconds kSweepInterval{500};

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
  // The list lock (re-entrant); OnConnectionLost runs while it is held.
  std::recursive_mutex& ListLock() const { return listLock_; }

  // Kept for the owner: a random key made at construction; the listener does not use it.
  TavrinKey Key;

  // Copied into every accepted link as its OnAuthenticate.
  TcpConnection::Callback<bool(const TcpConnection::Ptr&)> AuthenticateConnection;
  // Called on the housekeeping thread, under the list lock, for every link the sweep removes (the
  // link is already closed).
  TcpConnection::Callback<void(const TcpConnection::Ptr&)> OnConnectionLost;

 private:
  void AcceptLoop();
  void OnAcceptedSocket(int socket);
  // Why a new connection cannot be taken now, or "" when it can.
  std::string RefusalReason() const;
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
  std::vector<TcpConnection::Ptr> connections_;

  std::mutex runLock_;  // Start/Stop
  bool started_ = false;
  bool stopped_ = false;
  std::chrono::milliseconds sweepInterval_ = kSweepInterval;
  int listenSocket_ = -1;
  int stopEvent_ = -1;
  std::atomic<bool> stopFlag_{false};
  std::mutex sweepLock_;
  std::condition_variable sweepWake_;
  std::thread acceptThread_;
  std::thread housekeepingThread_;
};

}  // namespace tavrin
