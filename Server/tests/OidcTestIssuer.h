#pragma once
// An identity provider whose tokens a test writes: an HTTP server on 127.0.0.1 publishing a
// discovery document and a JWK set (an RSA key "rsa-1", a P-256 key "ec-1" and a 1024-bit RSA key
// "rsa-weak"), and the signing of any claims with those keys, with a key it does not publish, or
// not at all.
extern "C" {
#include <cjose/cjose.h>
}
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/oidc/OIDCTokenService.h"
#include "Common/tests/OIDCScriptedServer.h"

namespace tavrin::testing {

class OidcTestIssuer {
 public:
  static constexpr const char* kClientId = "tavrin-server-test";

  OidcTestIssuer() {
    rsa_ = MakeKey(cjose_jwk_create_RSA_random(2048, kExponent, sizeof kExponent, nullptr), "rsa-1");
    ec_ = MakeKey(cjose_jwk_create_EC_random(CJOSE_JWK_EC_P_256, nullptr), "ec-1");
    // Not published; signs under the published RSA key's kid.
    forger_ = MakeKey(cjose_jwk_create_RSA_random(2048, kExponent, sizeof kExponent, nullptr), "rsa-1");
    // Published, but too short to be trusted.
    weak_ = MakeKey(cjose_jwk_create_RSA_random(1024, kExponent, sizeof kExponent, nullptr), "rsa-weak");
    server_.Answer("/.well-known/openid-configuration", 200,
                   R"({"issuer":")" + Issuer() + R"(","jwks_uri":")" + Issuer() + R"(/jwks",)" +
                       R"("authorization_endpoint":")" + Issuer() + R"(/auth","token_endpoint":")" + Issuer() +
                       R"(/token"})");
    server_.Answer(
        "/jwks", 200,
        R"({"keys":[)" + PublicJson(rsa_.get()) + "," + PublicJson(ec_.get()) + "," + PublicJson(weak_.get()) + "]}");
  }

  std::string Issuer() const { return server_.Origin(); }
  OIDCScriptedServer& Server() { return server_; }

  // Seconds since the epoch, now.
  static std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Claims of a good token for the user: this issuer, the client as audience, an hour to live.
  std::string Claims(const std::string& user, const std::string& nonce, const std::string& extra = "") const {
    return R"({"iss":")" + Issuer() + R"(","aud":")" + kClientId + R"(","sub":"s-)" + user +
           R"(","preferred_username":")" + user + R"(","nonce":")" + nonce + R"(","iat":)" + std::to_string(Now()) +
           R"(,"exp":)" + std::to_string(Now() + 3600) + extra + "}";
  }

  enum class Signer { Rsa, Ec, Forger, Weak };
  std::string Sign(const std::string& claims, Signer signer = Signer::Rsa, const char* algorithm = nullptr,
                   const char* kid = nullptr) const {
    const cjose_jwk_t* key = signer == Signer::Rsa      ? rsa_.get()
                             : signer == Signer::Ec     ? ec_.get()
                             : signer == Signer::Forger ? forger_.get()
                                                        : weak_.get();
    cjose_header_t* header = cjose_header_new(nullptr);
    cjose_header_set(header, CJOSE_HDR_ALG,
                     algorithm ? algorithm : (signer == Signer::Ec ? CJOSE_HDR_ALG_ES256 : CJOSE_HDR_ALG_RS256),
                     nullptr);
    cjose_header_set(header, CJOSE_HDR_KID, kid ? kid : cjose_jwk_get_kid(key, nullptr), nullptr);
    cjose_header_set(header, "typ", "JWT", nullptr);
    cjose_err err{};
    cjose_jws_t* jws =
        cjose_jws_sign(key, header, reinterpret_cast<const std::uint8_t*>(claims.data()), claims.size(), &err);
    cjose_header_release(header);
    if (!jws) throw std::runtime_error(std::string("signing failed: ") + (err.message ? err.message : ""));
    const char* compact = nullptr;
    cjose_jws_export(jws, &compact, nullptr);
    std::string token = compact ? compact : "";
    cjose_jws_release(jws);
    return token;
  }

  // A token with the given header whose signature is HMAC-SHA256 keyed with the published RSA
  // key's JSON (the classic confusion of a public key used as a shared secret); "none" gets an
  // empty signature.
  std::string Unsigned(const std::string& headerJson, const std::string& claims) const {
    const std::string input = Part(headerJson) + "." + Part(claims);
    if (headerJson.find("\"none\"") != std::string::npos) return input + ".";
    const std::string secret = PublicJson(rsa_.get());
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
              reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, sizeof mac, &length);
    return input + "." + OIDCTokenService::Base64UrlEncode(std::vector<std::uint8_t>(mac, mac + length));
  }

  static std::string Part(const std::string& text) {
    return OIDCTokenService::Base64UrlEncode(std::vector<std::uint8_t>(text.begin(), text.end()));
  }

 private:
  struct KeyDeleter {
    void operator()(cjose_jwk_t* key) const { cjose_jwk_release(key); }
  };
  using Key = std::unique_ptr<cjose_jwk_t, KeyDeleter>;
  static constexpr std::uint8_t kExponent[] = {0x01, 0x00, 0x01};

  static Key MakeKey(cjose_jwk_t* key, const char* kid) {
    if (!key) throw std::runtime_error("key generation failed");
    cjose_jwk_set_kid(key, kid, std::char_traits<char>::length(kid), nullptr);
    return Key(key);
  }
  static std::string PublicJson(const cjose_jwk_t* key) {
    char* json = cjose_jwk_to_json(key, false, nullptr);
    std::string text = json ? json : "";
    free(json);
    return text;
  }

  OIDCScriptedServer server_;
  Key rsa_;
  Key ec_;
  Key forger_;
  Key weak_;
};

}  // namespace tavrin::testing
