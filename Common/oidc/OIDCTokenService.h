#pragma once
// OpenID Connect sign-in of a public client (no secret): the authorization-code flow with PKCE,
// a loopback listener as redirect target and the system browser for the user's sign-in. Tries a
// still-valid cached token, a refresh-token grant, a silent authorization (prompt "none") and an
// interactive one, in that order; accepts only tokens of the user who logs in, and caches them in
// an OIDCSessionStore.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common/CancellationToken.h"
#include "Common/oidc/LoginMessages.h"
#include "Common/oidc/OIDCSessionStore.h"
#include "Common/oidc/OIDCTokenResult.h"

namespace tavrin {

struct OIDCTokenAcquireOptions {
  // Token cache; null: no caching.
  OIDCSessionStore* SessionStore = &OIDCSessionStore::Shared();
  // Replaces the challenge's redirect URI.
  std::optional<std::string> RedirectUri;
  // Shows the authorization page; answers whether it could. Empty: the system browser
  // (OIDCTokenService::OpenBrowserUrl).
  std::function<bool(const std::string& url)> OpenBrowser;
  // Prompt of the interactive attempt (absent: "select_account").
  std::optional<std::string> Prompt;
  // login_hint (absent: the user name).
  std::optional<std::string> LoginHint;
  // Receives the progress lines (never tokens, codes or verifiers).
  std::function<void(const std::string& line)> Log;
  // 0: no silent attempt; 1: a silent attempt when a cached token existed; 2: always one first.
  std::int32_t PromptMode = 1;
  // Use a cached refresh token, and ask for the scope "offline_access".
  bool AllowRefresh = true;
  // Wait for the browser's redirect.
  std::chrono::milliseconds InteractiveTimeout = std::chrono::seconds(300);
  // Each request to the provider.
  std::chrono::milliseconds HttpTimeout = std::chrono::seconds(30);
};

class OIDCTokenService {
 public:
  struct OidcProviderEndpoints {
    std::optional<std::string> AuthorizationEndpoint;
    std::optional<std::string> TokenEndpoint;
  };

  // The whole acquisition; never answers nothing. Runs on the caller's thread. A network failure
  // of a token request raises HttpRequestError, a cancellation during an HTTP request raises
  // OperationCanceledError; every other outcome is a result.
  static OIDCTokenResult AcquireToken(const std::string& userName, const OIDCChallenge* challenge,
                                      const CancellationToken& cancel,
                                      const OIDCTokenAcquireOptions* options = nullptr);

  // One browser exchange with the given prompt.
  static OIDCTokenResult AcquireTokenWithPrompt(const std::string& userName, const OIDCChallenge& challenge,
                                                const CancellationToken& cancel, const OIDCTokenAcquireOptions& options,
                                                const std::string& redirectUri, const std::string& authorizeEndpoint,
                                                const std::string& tokenEndpoint, const std::string& prompt,
                                                const std::string& loginHint);

  // The provider's discovery document; nothing on any failure, and for an authority that is
  // neither https nor http on a loopback host. Each failure is passed to log with its reason.
  static std::optional<OidcProviderEndpoints> FetchOidcMetadata(
      const std::string& authority, const CancellationToken& cancel, std::chrono::milliseconds timeout,
      const std::function<void(const std::string& line)>& log = {});

  static OIDCTokenResult ExchangeCodeForToken(const std::string& tokenEndpoint, const std::string& clientId,
                                              const std::string& redirectUri, const std::string& code,
                                              const std::optional<std::string>& codeVerifier,
                                              const CancellationToken& cancel, std::chrono::milliseconds timeout);
  static OIDCTokenResult ExchangeRefreshTokenForToken(const std::string& tokenEndpoint, const std::string& clientId,
                                                      const std::optional<std::string>& refreshToken,
                                                      const CancellationToken& cancel,
                                                      std::chrono::milliseconds timeout);
  // Posts the fields in order. A token endpoint that is neither https nor http on a loopback host
  // is refused before anything is sent.
  static OIDCTokenResult RequestToken(const std::string& tokenEndpoint,
                                      const std::vector<std::pair<std::string, std::string>>& fields,
                                      const CancellationToken& cancel, std::chrono::milliseconds timeout);

  static bool IsInteractionRequiredError(const OIDCTokenResult* result);
  static bool IsTokenForUser(const OIDCTokenResult* result, const std::string& userName, const OIDCChallenge& challenge,
                             std::string& detail);

  // Scopes of the authorization request: the challenge's or "openid profile email", plus
  // " offline_access" when refresh is allowed and it is missing.
  static std::string BuildScopes(const OIDCChallenge& challenge, bool allowRefresh);
  static std::string BuildAuthorizeUrl(const std::string& authorizeEndpoint, const OIDCChallenge& challenge,
                                       const std::string& redirectUri, const std::string& scopes,
                                       const std::string& state, const std::string& prompt,
                                       const std::string& loginHint, const std::optional<std::string>& codeChallenge);
  static std::string AppendQuery(const std::string& url, const std::vector<std::pair<std::string, std::string>>& query);
  // name -> value, names compared ignoring case (kept lower-cased), later duplicates win.
  static std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);
  static std::optional<std::string> GetQueryValue(const std::vector<std::pair<std::string, std::string>>& query,
                                                  std::string_view name);
  static std::string EnsureTrailingSlash(const std::string& text);

  // The exact page shown to the browser after the redirect.
  static constexpr std::string_view kBrowserResponsePage =
      "<html><body><h3>Login completed.</h3><p>You may close this window.</p></body></html>";

  static std::string GenerateCodeChallenge(const std::string& codeVerifier);
  static std::string GenerateBase64UrlToken(std::size_t byteCount);
  static std::string Base64UrlEncode(const std::vector<std::uint8_t>& bytes);
  static std::optional<std::vector<std::uint8_t>> Base64UrlDecode(std::string_view text);

  static std::optional<DateTimeOffset> TryGetJwtExpiry(const std::string& jwt);
  static std::optional<std::string> TryGetJwtStringClaim(const std::string& jwt, const std::string& claim);

  // The system browser on an http or https address (see OpenSystemBrowser).
  static bool OpenBrowserUrl(const std::string& url);
};

}  // namespace tavrin
