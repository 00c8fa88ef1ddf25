/*
 * Holds one current server engine and the earlier ones that may still be ending. Stop moves an
 * engine from current_ to stopped_, and it leaves that list in a later Start, once its Ended flag
 * is set, or in StopAndWait. One lock guards both members and the default file server's slot,
 * while engines are initialized and shut down outside it.
 */
#include "Hosting/HostedServer.h"

#include "FileServer/EmbeddedTavrinFileServer.h"

namespace tavrin::Hosting {

TavrinServer::InitParams ServerStartParams(const std::string& appDataPath) {
  TavrinServer::InitParams params;
  // Joined without a separator, so the path must end with one: "/data/" gives "/data/Servers".
  params.ServerLocation = appDataPath + "Servers";
  params.DefaultFileServerLocation = appDataPath + "FileServers";
  return params;
}

}  // namespace tavrin::Hosting

namespace tavrin {

HostedServer::~HostedServer() { StopAndWait(false); }

void HostedServer::Start(TavrinServer::InitParams params, TavrinServer::StatusHandler handler) {
  Stop();
  std::vector<Engine> ended;
  Engine engine;
  engine.Server = std::make_shared<TavrinServer>();
  engine.Ended = std::make_shared<std::atomic<bool>>(false);
  // Shared with the factory's callback, whose target stays valid when the Engine itself is moved.
  engine.DefaultFileServer = std::make_shared<std::shared_ptr<TavrinFileServer>>();
  // FS-DEFAULT runs in this process beside the engine, which makes it on its worker.
  params.DefaultFileServerFactory = EmbeddedTavrinFileServer::Factory(
      [this, slot = engine.DefaultFileServer](const std::shared_ptr<TavrinFileServer>& made) {
        std::lock_guard guard(lock_);
        *slot = made;
      });
  engine.Handler =
      engine.Server->AddStatusHandler([ended = engine.Ended, handler = std::move(handler)](
                                          TavrinServer::Status status, const std::optional<std::string>& message) {
        if (handler) handler(status, message);
        // Set after the handler has returned, so a Start that lets this engine go does not wait
        // for host code.
        if (status == TavrinServer::Status::Offline) *ended = true;
      });
  std::shared_ptr<TavrinServer> server = engine.Server;
  {
    std::lock_guard guard(lock_);
    // Engines that have ended only wait to be joined, which takes no time now.
    for (auto it = stopped_.begin(); it != stopped_.end();) {
      if (*it->Ended) {
        ended.push_back(std::move(*it));
        it = stopped_.erase(it);
      } else {
        ++it;
      }
    }
    current_ = std::move(engine);
  }
  // Let go outside the lock, since dropping an engine may join its worker.
  ended.clear();
  server->Initialize(std::move(params));
}

void HostedServer::Stop() {
  std::shared_ptr<TavrinServer> server;
  {
    std::lock_guard guard(lock_);
    if (!current_) return;
    server = current_->Server;
    // Kept before the shutdown begins, so a StopAndWait from another thread still finds it.
    stopped_.push_back(std::move(*current_));
    current_.reset();
  }
  server->Shutdown(false);
}

void HostedServer::StopAndWait(bool unsubscribe) {
  std::vector<Engine> engines;
  {
    std::lock_guard guard(lock_);
    engines = std::move(stopped_);
    stopped_.clear();
    if (current_) engines.push_back(std::move(*current_));
    current_.reset();
  }
  // Without the lock: a worker may need it to fill its slot, and waiting for that worker while
  // holding it would deadlock.
  for (Engine& engine : engines) {
    if (unsubscribe) engine.Server->RemoveStatusHandler(engine.Handler);
    engine.Server->Shutdown(true);
  }
}

std::shared_ptr<TavrinServer> HostedServer::Current() const {
  std::lock_guard guard(lock_);
  return current_ ? current_->Server : nullptr;
}

std::shared_ptr<TavrinFileServer> HostedServer::DefaultFileServer() const {
  std::lock_guard guard(lock_);
  return current_ ? *current_->DefaultFileServer : nullptr;
}

}  // namespace tavrin
