#pragma once
// The HTTP server under the sign-in's loopback listener. It lives in a module of its own
// ("libtavrin_http_listener.so", built on cpp-httplib) that is loaded when a browser sign-in first
// listens: a program that never signs in through a browser does not load the HTTP library, its
// compression libraries or their start-up work.
#include <functional>
#include <string>

namespace tavrin {

class LoopbackHttpServer {
 public:
  // Answers one GET: its target (path and query as sent) in, the status, content type and body
  // out. Runs on the server's threads.
  using Handler =
      std::function<void(const std::string& target, int& status, std::string& contentType, std::string& body)>;

  virtual ~LoopbackHttpServer() = default;
  // Binds the address (one request a connection, reads given up after 2 s); false with errno set.
  virtual bool Bind(const std::string& host, int port) = 0;
  // Serves until Stop, on the calling thread.
  virtual void Serve() = 0;
  // Ends Serve, also when it has not started yet (it then returns at once). Any thread.
  virtual void Stop() = 0;
};

// The module's one entry point, looked up by this name: a new server that answers with the handler.
extern "C" LoopbackHttpServer* TavrinMakeLoopbackHttpServer(const LoopbackHttpServer::Handler* handler);
inline constexpr const char* kLoopbackHttpServerModule = "libtavrin_http_listener.so";
inline constexpr const char* kLoopbackHttpServerEntry = "TavrinMakeLoopbackHttpServer";

}  // namespace tavrin
