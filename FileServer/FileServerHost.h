#pragma once
// The serving half of a file server: its depot, its push and pull contracts and the TLS listener
// through which clients push and pull files. TavrinFileServer owns one and adds the links to its
// server; tests and benchmarks may run one by themselves, registering contracts directly.
//
// Every link a client opens must present a contract in its first record (FileServerAuthPush or
// FileServerAuthPull) over TLS with a client certificate; the contract's commands then run on the
// link's receive thread, pushed blocks on the contract's worker.
//
// Thread contract: Start and Stop from the owner's thread; the rest from any thread. Stop closes
// every link and ends every contract; no callback runs after it returns.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Common/Json/JsonTypes.h"
#include "Common/base/LogManager.h"
#include "Common/crypto/TavrinKey.h"
#include "Common/crypto/X509Certificate.h"
#include "Common/net/TcpConnection.h"
#include "Common/net/TcpConnectionListener.h"
#include "FileServer/FilePullContracts.h"
#include "FileServer/FileServerDepot.h"
#include "FileServer/FileServerPushContracts.h"
#include "FileServer/FileServerSettings.h"

namespace tavrin {

class FileServerHost {
 public:
  struct Params {
    std::string RootFolder;  // ends with "/"
    std::int32_t Port = 0;   // 0: a free port
    std::string BindAddress = "0.0.0.0";
    X509Certificate Certificate;  // presented to clients; a self-signed one when empty
    TavrinKey Key;                // the file server's key, kept by the listener
    FileServerPushContracts::Reporter Reporter;
    FileServerLimits Limits;  // of the listener's links
  };

  FileServerHost(const LogManager::AotLog& logger, Params params);
  ~FileServerHost();
  FileServerHost(const FileServerHost&) = delete;
  FileServerHost& operator=(const FileServerHost&) = delete;

  // The start-up scan of the depot (only when the root folder exists), with its progress texts.
  std::int64_t ScanDepot(const FileServerDepot::ProgressCallback& progress);
  // Opens the listener "[FS][TCP:<port>]"; false when it cannot.
  bool StartListener();
  // The listener (null before StartListener and after Stop); for tests of its limits.
  TcpConnectionListener* Listener();
  // Closes the listener and its links, then ends every contract.
  void Stop();

  std::int32_t Port() const;
  FileServerDepot& Depot() { return depot_; }
  FileServerPushContracts& PushContracts() { return push_; }
  FilePullContracts& PullContracts() { return pull_; }

  // "TavrinSCM.Ping" for a registered record type, for log lines.
  static std::string RecordTypeName(const json::Record& record);

 private:
  struct LinkState;
  bool AuthenticateConnection(const TcpConnection::Ptr& link);
  void OnReceiveCommand(const std::shared_ptr<LinkState>& state, const TcpConnection::Ptr& link,
                        std::shared_ptr<json::Record> command);
  void OnReceiveRawData(const std::shared_ptr<LinkState>& state, const TcpConnection::Ptr& link,
                        std::vector<std::uint8_t> data);

  const LogManager::AotLog& logger_;
  Params params_;
  FileServerDepot depot_;
  FileServerPushContracts push_;
  FilePullContracts pull_;
  mutable std::mutex listenerLock_;
  std::unique_ptr<TcpConnectionListener> listener_;
};

}  // namespace tavrin
