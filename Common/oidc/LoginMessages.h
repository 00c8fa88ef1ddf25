#pragma once
// The login exchange: the server builds a LoginRequest from a connection's Auth record and answers
// with a LoginResult carrying one challenge (password or OpenID Connect); the client answers the
// challenge with a LogInChallengeResponseRequest. LogOutRequest ends a connection's login.
//
// Challenge answers are marked secret in the member tables, so log output never shows them.
#include <optional>
#include <string>
#include <string_view>

#include "Common/Json/JsonContract.h"
#include "Common/base/TavrinRequest.h"
#include "Common/base/TavrinResult.h"
#include "Common/crypto/X509Certificate.h"

namespace tavrin {

// The client certificate of a login. Its JSON form is that of the platform certificate, which can
// be read (an object gives an empty certificate taking Archived and FriendlyName) but never
// written: every certificate holds a platform handle, and a handle cannot be written, so writing
// a login that carries a certificate fails. No program writes one; the server builds the request
// in memory.
struct LoginCertificate {
  X509Certificate Certificate;  // the TLS client certificate; not part of the JSON form
  bool Archived = false;
  std::optional<std::string> FriendlyName;

  friend bool operator==(const LoginCertificate&, const LoginCertificate&) = default;
};
TAVRIN_JSON_CONTRACT(LoginCertificate);

// Built by the server when a connection authenticates; never accepted from a connection.
class LoginRequest : public UserRequest {
 public:
  std::optional<std::string> Username;     // the login name, from the connection's Auth record
  std::optional<std::string> MachineName;  // the server fills in "tmp"
  std::optional<LoginCertificate> Certificate;

  LoginRequest() = default;
  LoginRequest(std::optional<std::string> username, std::optional<std::string> machineName,
               std::optional<LoginCertificate> certificate)
      : Username(std::move(username)), MachineName(std::move(machineName)), Certificate(std::move(certificate)) {}
  eRequestType GetRequestType() const override { return eRequestType::Login; }
  bool Validate() const override;
  bool operator==(const LoginRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(LoginRequest);

class LogInChallengeResponseRequest : public UserRequest {
 public:
  // Password challenge: the decrypted challenge, "-" and the login name, encrypted with the same
  // key; OpenID Connect challenge: the ID token. Secret.
  std::optional<std::string> Response;
  // The answer to a session-refresh challenge, or null. Secret.
  std::optional<std::string> SessionRefreshResponse;

  LogInChallengeResponseRequest() = default;
  LogInChallengeResponseRequest(std::optional<std::string> response, std::optional<std::string> sessionRefreshResponse)
      : Response(std::move(response)), SessionRefreshResponse(std::move(sessionRefreshResponse)) {}
  eRequestType GetRequestType() const override { return eRequestType::LogInChallengeResponse; }
  bool Validate() const override;
  bool operator==(const LogInChallengeResponseRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(LogInChallengeResponseRequest);

class LogOutRequest : public UserRequest {
 public:
  std::optional<std::string> Reason;

  LogOutRequest() = default;
  explicit LogOutRequest(std::optional<std::string> reason) : Reason(std::move(reason)) {}
  eRequestType GetRequestType() const override { return eRequestType::LogOut; }
  bool Validate() const override;
  bool operator==(const LogOutRequest&) const = default;
};
TAVRIN_JSON_CONTRACT(LogOutRequest);

// The challenge of a password account: 16 random bytes in Base64, encrypted with the user's key.
struct PasswordChallenge {
  std::optional<std::string> Challenge;

  friend bool operator==(const PasswordChallenge&, const PasswordChallenge&) = default;
};
TAVRIN_JSON_CONTRACT(PasswordChallenge);

// The challenge of an OpenID Connect account, filled from the server's settings. RequirePkce is
// always written, so that false reaches the client as false.
struct OIDCChallenge {
  std::optional<std::string> Authority;
  std::optional<std::string> ClientId;
  std::optional<std::string> Audience;
  std::optional<std::string> Scopes;
  std::optional<std::string> AuthorizeEndpoint;
  std::optional<std::string> TokenEndpoint;
  std::optional<std::string> RedirectUri;
  bool RequirePkce = true;
  std::optional<std::string> Nonce;
  std::optional<std::string> UserNameClaim = std::string("preferred_username");
  std::optional<std::string> SessionId;                // the user's login session, when there is one
  std::optional<std::string> SessionRefreshChallenge;  // encrypted with that session's key

  friend bool operator==(const OIDCChallenge&, const OIDCChallenge&) = default;
};
TAVRIN_JSON_CONTRACT(OIDCChallenge);

// The reply to a connection's Auth: one challenge on success, none on failure.
struct LoginResult : TavrinResult {
  std::optional<PasswordChallenge> PW;
  std::optional<OIDCChallenge> OIDC;

  LoginResult() = default;
  explicit LoginResult(ResultCode code) : TavrinResult(code) {}
  bool operator==(const LoginResult& other) const {
    return TavrinResult::operator==(other) && PW == other.PW && OIDC == other.OIDC;
  }
};
TAVRIN_JSON_CONTRACT(LoginResult);

}  // namespace tavrin
