#include "Common/oidc/OIDCLoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "Common/oidc/LoopbackHttpServer.h"
#include "Common/oidc/OIDCHttp.h"
#include "Common/process/SharedLibrary.h"

namespace tavrin {
namespace {

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

bool CarriesAuthorizationAnswer(std::string_view rawQuery) {
  for (const auto& [name, value] : ParseUriQuery(rawQuery))
    if (name == "state" || name == "code" || name == "error") return true;
  return false;
}

// The HTTP server's module, loaded at the first listen and kept for the life of the process.
struct ListenerModule {
  static constexpr std::string_view kLibrary = "The sign-in listener module";
  static constexpr std::array<const char*, 1> kFileNames{kLoopbackHttpServerModule};
  decltype(&TavrinMakeLoopbackHttpServer) make = nullptr;

  auto Symbols() { return std::array{LibrarySymbol(kLoopbackHttpServerEntry, make)}; }
};

}  // namespace

struct OIDCLoopbackListener::Impl {
  std::unique_ptr<LoopbackHttpServer> server;
  std::thread thread;
  std::string prefix;

  std::mutex mutex;
  std::condition_variable cv;
  bool claimed = false;   // the first request under the prefix has arrived
  bool answered = false;  // its answer is set (or the listener is stopping)
  std::string query;
  int status = 200;
  std::string contentType = "text/html";
  std::string body;

  void Handle(const std::string& target, int& responseStatus, std::string& responseType, std::string& responseBody) {
    const std::string path = target.substr(0, target.find('?'));
    const std::string rawQuery =
        target.find('?') == std::string::npos ? std::string() : target.substr(target.find('?') + 1);
    // Only the provider's redirect ends the wait: a GET under the path whose query carries the
    // answer. Whatever else the browser or another local program asks for (an icon, a probe)
    // gets 404 and leaves the slot free.
    if (!StartsWithIgnoreCase(path + (path.ends_with('/') ? "" : "/"), prefix) ||
        !CarriesAuthorizationAnswer(rawQuery)) {
      responseStatus = 404;
      return;
    }
    std::unique_lock lock(mutex);
    if (claimed) {
      responseStatus = 404;
      return;
    }
    claimed = true;
    query = rawQuery;
    cv.notify_all();
    // The caller answers once it has read the callback; never hold the browser forever.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return answered; });
    responseStatus = status;
    responseType = contentType;
    responseBody = body;
  }
};

OIDCLoopbackListener::OIDCLoopbackListener() = default;

OIDCLoopbackListener::~OIDCLoopbackListener() { Stop(); }

bool OIDCLoopbackListener::Start(const std::string& host, int port, const std::string& pathPrefix, std::string& error) {
  Stop();
  auto impl = std::make_unique<Impl>();
  impl->prefix = pathPrefix.ends_with('/') ? pathPrefix : pathPrefix + "/";
  std::string bindHost = host;
  if (bindHost == "localhost" || bindHost == "LOCALHOST") bindHost = "127.0.0.1";
  if (bindHost.size() > 2 && bindHost.front() == '[' && bindHost.back() == ']')
    bindHost = bindHost.substr(1, bindHost.size() - 2);

  const auto& module = SharedLibraryFunctions<ListenerModule>();
  if (!module.Loaded()) {
    error = module.Error + ".";
    return false;
  }
  Impl* raw = impl.get();
  // The module may run on a C++ runtime of its own (a program can link its runtime in statically):
  // no exception of ours may unwind through its frames.
  const LoopbackHttpServer::Handler handler = [raw](const std::string& target, int& status, std::string& type,
                                                    std::string& body) noexcept {
    try {
      raw->Handle(target, status, type, body);
    } catch (...) {
      status = 500;
      type = "text/plain";
      body.clear();
    }
  };
  impl->server.reset(module.make(&handler));
  errno = 0;
  if (port <= 0 || port > 65535 || !impl->server->Bind(bindHost, port)) {
    const int err = errno;
    error = "Cannot listen on " + host + ":" + std::to_string(port) +
            (err != 0 ? ": " + std::string(std::strerror(err)) : "") + ".";
    return false;
  }
  // The socket is bound and listening: a browser's connection waits in its backlog until the
  // thread serves it, and Stop ends the thread whether it has started serving or not.
  impl->thread = std::thread([raw] { raw->server->Serve(); });
  impl_ = std::move(impl);
  return true;
}

std::optional<std::string> OIDCLoopbackListener::WaitForCallback(std::chrono::milliseconds timeout,
                                                                 const CancellationToken& cancel) {
  if (!impl_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mutex);
  while (!impl_->claimed) {
    if (cancel.IsCancellationRequested()) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    impl_->cv.wait_for(lock,
                       std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
  }
  return impl_->query;
}

void OIDCLoopbackListener::Respond(int status, const std::string& contentType, const std::string& body) {
  if (!impl_) return;
  std::lock_guard lock(impl_->mutex);
  if (!impl_->claimed || impl_->answered) return;
  impl_->status = status;
  impl_->contentType = contentType;
  impl_->body = body;
  impl_->answered = true;
  impl_->cv.notify_all();
}

void OIDCLoopbackListener::Stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->answered = true;
    impl_->cv.notify_all();
  }
  impl_->server->Stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_.reset();
}

int OIDCLoopbackListener::GetEphemeralPort() {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof(addr);
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(sock);
  return port;
}

}  // namespace tavrin
