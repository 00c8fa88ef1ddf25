// The loopback HTTP server on cpp-httplib, built as the module the sign-in's listener loads.
#include <sys/socket.h>

#include <atomic>

#include <httplib.h>

#include "Common/oidc/LoopbackHttpServer.h"

namespace tavrin {
namespace {

class HttplibLoopbackServer final : public LoopbackHttpServer {
 public:
  explicit HttplibLoopbackServer(Handler handler) : handler_(std::move(handler)) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      int status = 404;
      std::string contentType = "text/html";
      std::string body;
      handler_(req.target, status, contentType, body);
      res.status = status;
      if (status != 404) {
        res.set_header("Connection", "close");
        res.set_content(body, contentType.c_str());
      }
    });
    server_.set_keep_alive_max_count(1);
    server_.set_read_timeout(2, 0);
    // The provider's answer is a GET; a body (which the library would otherwise read whole into
    // memory before answering that nothing takes it) past this is refused with 413 and skipped.
    server_.set_payload_max_length(16 * 1024);
    // Plain address reuse only: no other socket may share a port we listen on. Of the sockets
    // made while binding, the last is the one bound.
    server_.set_socket_options([this](int sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      if (binding_) socket_ = sock;
    });
  }

  bool Bind(const std::string& host, int port) override {
    binding_ = true;
    const bool bound = server_.bind_to_port(host, port);
    binding_ = false;
    if (!bound) socket_ = -1;
    return bound;
  }
  void Serve() override { server_.listen_after_bind(); }
  // Shutting the listening socket down ends its accept, whether the loop already waits in it or is
  // yet to start: the loop then closes the socket and returns. (The library's own stop acts only
  // once the loop has started.)
  void Stop() override {
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  }

 private:
  Handler handler_;
  httplib::Server server_;
  std::atomic<bool> binding_{false};
  std::atomic<int> socket_{-1};  // the listening socket, closed by the serving loop
};

}  // namespace

extern "C" LoopbackHttpServer* TavrinMakeLoopbackHttpServer(const LoopbackHttpServer::Handler* handler) {
  return new HttplibLoopbackServer(*handler);
}

}  // namespace tavrin
