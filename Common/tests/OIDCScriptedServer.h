#pragma once
// An HTTP server on 127.0.0.1 whose answers a test writes: it stands for an identity provider that
// sends what no real one would (texts that are not objects, deep nesting, huge bodies, redirects)
// and for a server that names a token endpoint of its own. It records every request it receives.
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "Common/oidc/OIDCTokenService.h"

namespace tavrin::testing {

// An unsigned JWT with the given payload (the client does not check signatures).
inline std::string MakeUnsignedJwt(const std::string& payloadJson) {
  const auto part = [](const std::string& text) {
    return OIDCTokenService::Base64UrlEncode(std::vector<std::uint8_t>(text.begin(), text.end()));
  };
  return part(R"({"alg":"none"})") + "." + part(payloadJson) + ".sig";
}

class OIDCScriptedServer {
 public:
  struct Request {
    std::string Method;
    std::string Path;
    std::string Body;
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  OIDCScriptedServer() {
    const auto record = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({req.method, req.path, req.body});
        for (const auto& [path, h] : handlers_)
          if (path == req.path) handler = h;
      }
      if (handler) {
        handler(req, res);
      } else {
        res.status = 404;
      }
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~OIDCScriptedServer() {
    server_.stop();
    thread_.join();
  }
  OIDCScriptedServer(const OIDCScriptedServer&) = delete;
  OIDCScriptedServer& operator=(const OIDCScriptedServer&) = delete;

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers requests for path (any method); a later handler for the same path wins.
  void On(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_.emplace_back(path, std::move(handler));
  }
  // Answers requests for path with a fixed status and body.
  void Answer(const std::string& path, int status, std::string body, std::string contentType = "application/json") {
    On(path, [status, body = std::move(body), contentType = std::move(contentType)](const httplib::Request&,
                                                                                    httplib::Response& res) {
      res.status = status;
      res.set_content(body, contentType.c_str());
    });
  }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<Request> RequestsFor(const std::string& path) const {
    std::vector<Request> found;
    for (const auto& r : Requests())
      if (r.Path == path) found.push_back(r);
    return found;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Handler>> handlers_;
  std::vector<Request> requests_;
};

}  // namespace tavrin::testing
