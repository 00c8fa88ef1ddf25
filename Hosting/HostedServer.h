#pragma once
// The server engine run inside a program (tavcli host-server, tavhost): the start parameters a host
// gives it unless the user says otherwise, and the holder of the engines a host starts.
//
// Thread contract: HostedServer's members may be called from any thread, except from an engine's
// own status handlers (they run on its worker: a host posts its stop to another thread).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FileServer/TavrinFileServer.h"
#include "Hosting/HostingValues.h"
#include "Server/TavrinServer.h"

namespace tavrin::Hosting {

// The start parameters of a hosted server: the engine's defaults, with the servers' folder
// "<application data>Servers" and the default file server's "<application data>FileServers".
TavrinServer::InitParams ServerStartParams(const std::string& appDataPath);

}  // namespace tavrin::Hosting

namespace tavrin {

// The engines a host started: the current one, and those stopped without waiting until they have
// ended. Each start makes a new engine.
class HostedServer {
 public:
  HostedServer() = default;
  // Stops every engine and waits for them (their handlers still see the last reports).
  ~HostedServer();
  HostedServer(const HostedServer&) = delete;
  HostedServer& operator=(const HostedServer&) = delete;

  // Makes a new engine, subscribes the handler (it sees every report from the first on) and starts
  // it, with its default file server "FS-DEFAULT" running in this process; an engine that is still
  // current is stopped first, without waiting. Engines stopped earlier that have reported Offline
  // are let go here.
  void Start(TavrinServer::InitParams params, TavrinServer::StatusHandler handler);

  // Asks the current engine to stop and forgets it without waiting; it still reports to its handler
  // until it is Offline. Nothing when there is none.
  void Stop();

  // Stops every engine started here and waits for each to end. With unsubscribe their handlers are
  // removed first and see nothing more.
  void StopAndWait(bool unsubscribe);

  // The current engine (null when none).
  std::shared_ptr<TavrinServer> Current() const;
  // The default file server of the current engine while it runs in this process (null when none).
  // A caller that keeps it past the engine's stop keeps a file server that is stopped.
  std::shared_ptr<TavrinFileServer> DefaultFileServer() const;

 private:
  struct Engine {
    std::shared_ptr<TavrinServer> Server;
    int Handler = 0;
    // Set on the engine's worker once it has reported Offline (its last report).
    std::shared_ptr<std::atomic<bool>> Ended;
    // Its default file server while that runs (under lock_).
    std::shared_ptr<std::shared_ptr<TavrinFileServer>> DefaultFileServer;
  };

  mutable std::mutex lock_;
  std::optional<Engine> current_;
  std::vector<Engine> stopped_;
};

}  // namespace tavrin
