/*
 * Describes the log-in and log-out messages to the JSON layer and checks the fields of the
 * requests. Each contract is built once, in a static local, and the same description is returned
 * from then on. The contracts name members and constructor arguments but set no limits on their
 * content; the limits stand in the Validate methods at the end. Two converters serve the
 * certificate's members that have no usable JSON value: one lets only null through, the other
 * refuses everything.
 */
#include "Common/oidc/LoginMessages.h"

#include <cstdint>

namespace tavrin {

namespace {

using V = TavrinRequest::Validation;

// The private key of the certificate's JSON form: only null can be read (the key algorithm record
// cannot be created from JSON). The dump never carries a key: the member is always left out.
struct PrivateKeyForm {
  using Value = std::optional<std::string>;
  // Does not look at the value, so even a filled one would come out as null.
  static void Write(json::JsonWriter& w, const Value&) { w.Null(); }
  // Null is accepted so that JSON naming the member without a key can still be read; any other
  // token ends the read with an exception.
  static void Read(const json::Token& t, Value& v) {
    if (t.Kind != json::TokenKind::Null)
      throw json::JsonException("The type 'AsymmetricAlgorithm' cannot be created from JSON.");
    v.reset();
  }
};

// The platform handle of a certificate: a pointer-sized value, which has no JSON form.
struct HandleForm {
  using Value = std::int64_t;
  // Throws whatever the value is, zero included.
  static void Write(json::JsonWriter&, const Value&) {
    throw json::JsonException(
        "A certificate holding a platform handle cannot be written: pointer-sized values have no JSON form.");
  }
  static void Read(const json::Token&, Value&) {
    throw json::JsonException("A pointer-sized value cannot be read from JSON.");
  }
};

}  // namespace

// Only Archived and FriendlyName are tied to fields of the C++ type; the Certificate field itself
// is no member of the JSON, so its content does not travel this way. HasPrivateKey is worked out
// on each call, and the test for an empty Certificate comes first, so an empty one gives false
// without being asked for its key. The PrivateKey setter can drop its argument because the
// converter admits nothing but null. Handle's getter gives a constant 0, but its converter throws
// for any value, so writing that member always fails.
TAVRIN_JSON_CONTRACT(LoginCertificate) {
  using C = LoginCertificate;
  static const auto& info =
      json::RecordContract<C>("X509Certificate2")
          .Member("Archived", &C::Archived)
          .Member("FriendlyName", &C::FriendlyName)
          .Getter("HasPrivateKey",
                  [](const C& c) { return static_cast<bool>(c.Certificate) && c.Certificate.HasPrivateKey(); })
          .Property(
              "PrivateKey", [](const C&) { return std::optional<std::string>(); },
              [](C&, std::optional<std::string>) {}, json::Converter<PrivateKeyForm>)
          .Getter(
              "Handle", [](const C&) { return std::int64_t{0}; }, json::AlwaysWrite, json::Converter<HandleForm>)
          .Build();
  return info;
}

// The constructor's types and names pair up by position: the third name, "certificate", goes with
// the optional LoginCertificate. A change to the order of one list must be made in the other too.
TAVRIN_JSON_CONTRACT(LoginRequest) {
  using R = LoginRequest;
  static const auto& info =
      json::RecordContract<R>("LoginRequest")
          .Member("Username", &R::Username)
          .Member("MachineName", &R::MachineName)
          .Member("Certificate", &R::Certificate)
          .Constructor<std::optional<std::string>, std::optional<std::string>, std::optional<LoginCertificate>>(
              {"username", "machineName", "certificate"})
          .Build();
  return info;
}

// Both responses carry the Secret mark, and both arguments are optional texts, so swapping the two
// names would still compile.
TAVRIN_JSON_CONTRACT(LogInChallengeResponseRequest) {
  using R = LogInChallengeResponseRequest;
  static const auto& info =
      json::RecordContract<R>("LogInChallengeResponseRequest")
          .Member("Response", &R::Response, json::Secret)
          .Member("SessionRefreshResponse", &R::SessionRefreshResponse, json::Secret)
          .Constructor<std::optional<std::string>, std::optional<std::string>>({"response", "sessionRefreshResponse"})
          .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(LogOutRequest) {
  using R = LogOutRequest;
  static const auto& info = json::RecordContract<R>("LogOutRequest")
                                .Member("Reason", &R::Reason)
                                .Constructor<std::optional<std::string>>({"reason"})
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(PasswordChallenge) {
  static const auto& info = json::RecordContract<PasswordChallenge>("PasswordChallenge")
                                .Member("Challenge", &PasswordChallenge::Challenge)
                                .Build();
  return info;
}

// RequirePkce alone carries the AlwaysWrite flag; the other eleven members are registered without
// one.
TAVRIN_JSON_CONTRACT(OIDCChallenge) {
  using C = OIDCChallenge;
  static const auto& info = json::RecordContract<C>("OIDCChallenge")
                                .Member("Authority", &C::Authority)
                                .Member("ClientId", &C::ClientId)
                                .Member("Audience", &C::Audience)
                                .Member("Scopes", &C::Scopes)
                                .Member("AuthorizeEndpoint", &C::AuthorizeEndpoint)
                                .Member("TokenEndpoint", &C::TokenEndpoint)
                                .Member("RedirectUri", &C::RedirectUri)
                                .Member("RequirePkce", &C::RequirePkce, json::AlwaysWrite)
                                .Member("Nonce", &C::Nonce)
                                .Member("UserNameClaim", &C::UserNameClaim)
                                .Member("SessionId", &C::SessionId)
                                .Member("SessionRefreshChallenge", &C::SessionRefreshChallenge)
                                .Build();
  return info;
}

// Base takes in the contract of TavrinResult, so the members of the base are not listed again
// here.
TAVRIN_JSON_CONTRACT(LoginResult) {
  static const auto& info = json::RecordContract<LoginResult>("LoginResult")
                                .Member("PW", &LoginResult::PW)
                                .Member("OIDC", &LoginResult::OIDC)
                                .Base<TavrinResult>()
                                .Build();
  return info;
}

// The tests run from left to right and stop at the first that fails. Of the certificate only its
// presence is checked: a LoginCertificate whose inner Certificate is empty passes this test.
bool LoginRequest::Validate() const {
  return V::IsValidLoginName(Username) && V::IsValidMachineName(MachineName) && Certificate.has_value();
}

// SessionRefreshResponse is not looked at, so its absence or its length does not make the request
// invalid.
bool LogInChallengeResponseRequest::Validate() const { return V::IsValidString(Response, 1, 16384); }

// Hands on the bounds 1 and 256, far tighter than the 16384 allowed for a challenge response.
bool LogOutRequest::Validate() const { return V::IsValidString(Reason, 1, 256); }

}  // namespace tavrin
