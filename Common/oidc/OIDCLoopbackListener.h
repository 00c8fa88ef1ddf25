#pragma once
// The redirect target of a browser sign-in: an HTTP listener on a loopback address that takes the
// first GET under its path whose query carries "state", "code" or "error" (the provider's
// answer), hands its query to the waiting caller and then answers the browser with the page the
// caller gives. Any other request gets 404 and does not end the wait.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Common/CancellationToken.h"

namespace tavrin {

class OIDCLoopbackListener {
 public:
  OIDCLoopbackListener();
  ~OIDCLoopbackListener();  // stops
  OIDCLoopbackListener(const OIDCLoopbackListener&) = delete;
  OIDCLoopbackListener& operator=(const OIDCLoopbackListener&) = delete;

  // Listens on the loopback host ("localhost", an IPv4 loopback address or "[::1]") and port for
  // the answer under pathPrefix (ignoring case; it ends with "/"). False with the reason in error
  // when the address cannot be bound.
  bool Start(const std::string& host, int port, const std::string& pathPrefix, std::string& error);

  // Waits for the first answer under the prefix, at most timeout, ending early when the
  // cancellation is signalled. The request's raw query (without "?"), or nothing.
  std::optional<std::string> WaitForCallback(std::chrono::milliseconds timeout, const CancellationToken& cancel);

  // Answers the request that WaitForCallback returned (once; later calls do nothing).
  void Respond(int status, const std::string& contentType, const std::string& body);

  // Answers a pending request if still needed, closes the listener and waits for its threads.
  void Stop();

  // Binds a TCP socket to 127.0.0.1 port 0 and answers the port the system gave it (closed
  // again at once); 0 when that fails.
  static int GetEphemeralPort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin
