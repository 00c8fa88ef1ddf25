// The loopback HTTP server on cpp-httplib, built as the module the sign-in's listener loads.
#include <sys/socket.h>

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
    // Plain address reuse only: no other socket may share a port we listen on.
    server_.set_socket_options([](int sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
  }

  bool Bind(const std::string& host, int port) override { return server_.bind_to_port(host, port); }
  void Serve() override { server_.listen_after_bind(); }
  bool IsRunning() const override { return server_.is_running(); }
  void Stop() override { server_.stop(); }

 private:
  Handler handler_;
  httplib::Server server_;
};

}  // namespace

extern "C" LoopbackHttpServer* TavrinMakeLoopbackHttpServer(const LoopbackHttpServer::Handler* handler) {
  return new HttplibLoopbackServer(*handler);
}

}  // namespace tavrin
