#pragma once
// What the server knows of one authenticated link: the address it came from, the user it runs
// as, and the log-in challenge that is still to be answered on it.
//
// Thread contract: every member may be called from any thread (the link's own thread reads it
// when a command arrives; the server worker writes it during the log-in).
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "Common/oidc/LoginMessages.h"
#include "Server/access/ClientLinkQuota.h"
#include "Server/access/LoginThrottle.h"

namespace tavrin {

class ClientSession {
 public:
  using Challenge = std::variant<std::monostate, PasswordChallenge, OIDCChallenge>;

  ClientSession(std::string remoteEndpoint, std::string user)
      : remoteEndpoint_(std::move(remoteEndpoint)), user_(std::move(user)) {}

  const std::string& RemoteEndpoint() const { return remoteEndpoint_; }

  // The name requests of the link run as: the login name of its Auth record until the challenge
  // is answered, then the user's name.
  std::string User() const {
    std::lock_guard guard(lock_);
    return user_;
  }
  void SetUser(std::string user) {
    std::lock_guard guard(lock_);
    user_ = std::move(user);
  }

  bool HasPendingChallenge() const {
    std::lock_guard guard(lock_);
    return !std::holds_alternative<std::monostate>(pending_);
  }
  Challenge PendingChallenge() const {
    std::lock_guard guard(lock_);
    return pending_;
  }
  void SetPendingChallenge(Challenge challenge) {
    std::lock_guard guard(lock_);
    pending_ = std::move(challenge);
  }
  void ClearPendingChallenge() { SetPendingChallenge(std::monostate{}); }

  // The log-in attempt the link counts against its address and account. It ends with the session
  // (whenever the link goes) as a failure, unless EndLoginAttempt(true) ended it first.
  void SetLoginAttempt(std::unique_ptr<LoginThrottle::Attempt> attempt) {
    std::lock_guard guard(lock_);
    attempt_ = std::move(attempt);
  }
  // Ends the attempt now (nothing when none is open).
  void EndLoginAttempt(bool succeeded) {
    std::unique_ptr<LoginThrottle::Attempt> attempt;
    {
      std::lock_guard guard(lock_);
      attempt = std::move(attempt_);
    }
    if (attempt && succeeded) attempt->Succeeded();
  }

  // The link's place among the logged-in client links of its account and address, held for as
  // long as the session lives.
  void SetLinkSlot(std::unique_ptr<ClientLinkQuota::Slot> slot) {
    std::lock_guard guard(lock_);
    slot_ = std::move(slot);
  }

  // Set once the link has answered its challenge.
  bool LoggedIn() const {
    std::lock_guard guard(lock_);
    return loggedIn_;
  }
  void SetLoggedIn(bool value) {
    std::lock_guard guard(lock_);
    loggedIn_ = value;
  }

 private:
  const std::string remoteEndpoint_;
  mutable std::mutex lock_;
  std::string user_;
  Challenge pending_;
  bool loggedIn_ = false;
  std::unique_ptr<LoginThrottle::Attempt> attempt_;
  std::unique_ptr<ClientLinkQuota::Slot> slot_;
};

}  // namespace tavrin
