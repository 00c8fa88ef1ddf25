/*
 * Signs a user in at an OpenID Connect provider with the authorization code flow, using the
 * browser and a loopback listener. AcquireToken tries the cached token, the refresh token, a
 * silent browser request and an interactive one, in that order, and goes on after a failed attempt
 * only when the error calls for user interaction. Both browser attempts run through
 * AcquireTokenWithPrompt, and code and refresh grants both end in RequestToken. A token is
 * returned as a success and stored only after IsTokenForUser has matched its claim to the user.
 * The caller's session store carries tokens from one call to the next.
 */
#include "Common/oidc/OIDCTokenService.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <memory>

#include <openssl/sha.h>

#include "Common/Json/Json.h"
#include "Common/base/LogManager.h"
#include "Common/crypto/Base64.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsPaths.h"
#include "Common/oidc/OIDCHttp.h"
#include "Common/oidc/OIDCLoopbackListener.h"
#include "Common/oidc/OIDCProviderJson.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"

namespace tavrin {
namespace {

// ---- Text helpers ----

bool IsBlankOrAbsent(const std::optional<std::string>& text) { return !text || IsBlank(*text); }

// Used for user names, scope names and address suffixes, where a difference in case must not
// matter.
bool ClaimEqualsIgnoreCase(std::string_view a, std::string_view b) {
  return Utils::ToLowerInvariant(a) == Utils::ToLowerInvariant(b);
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  // The length test must come first: for a shorter text the subtraction would wrap and substr
  // would throw.
  return text.size() >= suffix.size() && ClaimEqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

const char* TrueFalse(bool value) { return value ? "True" : "False"; }

// ---- The provider's JSON ----

// The claims of an ID token: its second part, Base64url-decoded, read as one JSON object.
// Nothing when any of that fails (the text, the encoding or the JSON).
std::optional<OIDCJsonValue> ReadJwtPayload(const std::string& jwt) {
  // For "h.p.s" the dots are at 1 and 3, so the payload is the one character from 2. Without a
  // second dot the rest of the text is taken.
  const auto dot = jwt.find('.');
  if (dot == std::string::npos) return std::nullopt;
  const auto next = jwt.find('.', dot + 1);
  const std::string_view payload =
      std::string_view(jwt).substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
  const auto bytes = OIDCTokenService::Base64UrlDecode(payload);
  if (!bytes) return std::nullopt;
  try {
    // The bytes are only viewed, not copied; they must outlive the read, and the value returned
    // owns its own text.
    return OIDCJsonValue::ReadObject(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                     kOIDCMaxJsonValues);
  } catch (const json::JsonException& e) {
    LogManager::GetLogger("[OIDC]").Warn(std::string("The claims of an ID token cannot be read: ") + e.what());
    return std::nullopt;  // an unreadable payload has no claims
  }
}

// The token endpoint's answer; nothing when the body is not a JSON object of the expected form.
std::optional<OIDCTokenResponse> ReadTokenResponse(const std::string& body) {
  // A malformed body is not an error by itself: RequestToken decides by the HTTP status what its
  // absence means.
  try {
    return ReadOIDCTokenResponse(body);
  } catch (const json::JsonException& e) {
    LogManager::GetLogger("[OIDC]").Warn(std::string("The token endpoint's answer cannot be read: ") + e.what());
    return std::nullopt;  // reported to the caller as an invalid response, or by its status
  }
}

// ---- Results and logging ----

OIDCTokenResult Fail(std::string error, std::optional<std::string> errorCode = std::nullopt) {
  // Tokens stay absent and the expiry unknown. The code is kept apart from the user text because
  // IsInteractionRequiredError prefers it when deciding whether to go on.
  OIDCTokenResult result;
  result.Success = false;
  result.Error = std::move(error);
  result.ErrorCode = std::move(errorCode);
  return result;
}

void LogLine(const OIDCTokenAcquireOptions& options, const std::string& line) {
  // Logging is optional, and calling an empty function object would throw.
  if (options.Log) options.Log(line);
}

// The text is formatted only when someone listens, so a call without a log costs just the test.
template <typename... Args>
void LogDiag(const OIDCTokenAcquireOptions& options, DiagTextId id, const Args&... args) {
  if (options.Log) options.Log(Text::Diag(id, args...));
}

std::string ErrorCodeOrText(const OIDCTokenResult& result) {
  // A blank code counts as none and the user text takes its place; with neither, the log shows an
  // empty text.
  if (!IsBlankOrAbsent(result.ErrorCode)) return *result.ErrorCode;
  return result.Error.value_or(std::string());
}

DateTimeOffset UtcNowOffset() { return DateTimeOffset{DateTime::UtcNow().Ticks, 0}; }

std::string HttpStatusName(long status) {
  // Success statuses are missing because the only caller asks after a failed request. A status not
  // listed appears as its number: 418 gives "418".
  static const std::map<long, const char*> names = {{100, "Continue"},
                                                    {101, "SwitchingProtocols"},
                                                    {102, "Processing"},
                                                    {103, "EarlyHints"},
                                                    {300, "MultipleChoices"},
                                                    {301, "MovedPermanently"},
                                                    {302, "Found"},
                                                    {303, "SeeOther"},
                                                    {304, "NotModified"},
                                                    {305, "UseProxy"},
                                                    {306, "Unused"},
                                                    {307, "TemporaryRedirect"},
                                                    {308, "PermanentRedirect"},
                                                    {400, "BadRequest"},
                                                    {401, "Unauthorized"},
                                                    {402, "PaymentRequired"},
                                                    {403, "Forbidden"},
                                                    {404, "NotFound"},
                                                    {405, "MethodNotAllowed"},
                                                    {406, "NotAcceptable"},
                                                    {407, "ProxyAuthenticationRequired"},
                                                    {408, "RequestTimeout"},
                                                    {409, "Conflict"},
                                                    {410, "Gone"},
                                                    {411, "LengthRequired"},
                                                    {412, "PreconditionFailed"},
                                                    {413, "RequestEntityTooLarge"},
                                                    {414, "RequestUriTooLong"},
                                                    {415, "UnsupportedMediaType"},
                                                    {416, "RequestedRangeNotSatisfiable"},
                                                    {417, "ExpectationFailed"},
                                                    {421, "MisdirectedRequest"},
                                                    {422, "UnprocessableEntity"},
                                                    {423, "Locked"},
                                                    {424, "FailedDependency"},
                                                    {426, "UpgradeRequired"},
                                                    {428, "PreconditionRequired"},
                                                    {429, "TooManyRequests"},
                                                    {431, "RequestHeaderFieldsTooLarge"},
                                                    {451, "UnavailableForLegalReasons"},
                                                    {500, "InternalServerError"},
                                                    {501, "NotImplemented"},
                                                    {502, "BadGateway"},
                                                    {503, "ServiceUnavailable"},
                                                    {504, "GatewayTimeout"},
                                                    {505, "HttpVersionNotSupported"},
                                                    {506, "VariantAlsoNegotiates"},
                                                    {507, "InsufficientStorage"},
                                                    {508, "LoopDetected"},
                                                    {510, "NotExtended"},
                                                    {511, "NetworkAuthenticationRequired"}};
  const auto it = names.find(status);
  return it != names.end() ? it->second : std::to_string(status);
}

}  // namespace

// ---- The acquisition ----

OIDCTokenResult OIDCTokenService::AcquireToken(const std::string& userName, const OIDCChallenge* challengePtr,
                                               const CancellationToken& cancel,
                                               const OIDCTokenAcquireOptions* optionsPtr) {
  if (challengePtr == nullptr) return Fail(Text::Get(UserTextId::OIDC_MissingSsoChallenge));
  const OIDCChallenge& challenge = *challengePtr;
  // Must live as long as the reference below, which binds to it when the caller passes no options.
  const OIDCTokenAcquireOptions defaults;
  const OIDCTokenAcquireOptions& options = optionsPtr != nullptr ? *optionsPtr : defaults;
  // Borrowed from the caller; null means that nothing is looked up or kept.
  OIDCSessionStore* store = options.SessionStore;

  // Cached token (a nonce demands a fresh ID token).
  std::shared_ptr<OIDCTokenResult> cached;
  // A token that is found but expired, or passed over because of a nonce, stays in cached: its
  // refresh token and its mere existence still steer the later steps.
  if (store != nullptr && store->TryGetToken(userName, &challenge, cached) && cached &&
      store->IsTokenValid(cached.get()) && IsBlankOrAbsent(challenge.Nonce)) {
    std::string detail;
    if (IsTokenForUser(cached.get(), userName, challenge, detail)) return *cached;
    // The session belongs to another account. It is dropped here as well as in the store, so that
    // its refresh token is not used below.
    store->RemoveToken(userName, &challenge);
    cached.reset();
    LogDiag(options, DiagTextId::Common_OIDC_Log_CachedTokenUserMismatch, detail);
  }
  const bool hasRefreshToken = cached && !IsBlankOrAbsent(cached->RefreshToken);
  LogDiag(options, DiagTextId::Common_OIDC_Log_SessionTokenFoundRefreshTokenAvailable, TrueFalse(cached != nullptr),
          TrueFalse(hasRefreshToken));

  // Redirect URI: loopback http only.
  std::string redirectUri = options.RedirectUri ? *options.RedirectUri : challenge.RedirectUri.value_or(std::string());
  // A redirect address set in the options wins even when it is blank; the one in the challenge is
  // then not consulted.
  if (IsBlank(redirectUri)) return Fail(Text::Get(UserTextId::OIDC_RedirectUriNotConfigured));
  // The listener needs a prefix that ends with "/", and the provider is sent this same form.
  redirectUri = EnsureTrailingSlash(redirectUri);
  const auto redirectParts = ParseAbsoluteUri(redirectUri);
  // The listener speaks plain HTTP on this machine, so an https address or another host could
  // never receive the answer. An address that cannot be parsed is refused as well.
  if (!redirectParts || redirectParts->Scheme != "http" || !IsLoopbackHost(redirectParts->Host))
    return Fail(Text::Get(UserTextId::OIDC_RedirectUriMustBeLoopbackHttp));

  // Endpoints, from the discovery document when the challenge lacks one.
  std::string authorizeEndpoint = challenge.AuthorizeEndpoint.value_or(std::string());
  std::string tokenEndpoint = challenge.TokenEndpoint.value_or(std::string());
  // One missing endpoint is enough to fetch the document, but an endpoint the challenge names is
  // kept.
  if (IsBlank(authorizeEndpoint) || IsBlank(tokenEndpoint)) {
    const auto endpoints =
        FetchOidcMetadata(challenge.Authority.value_or(std::string()), cancel, options.HttpTimeout, options.Log);
    if (!endpoints) return Fail(Text::Get(UserTextId::OIDC_FailedToResolveEndpoints));
    if (IsBlank(authorizeEndpoint)) authorizeEndpoint = endpoints->AuthorizationEndpoint.value_or(std::string());
    if (IsBlank(tokenEndpoint)) tokenEndpoint = endpoints->TokenEndpoint.value_or(std::string());
  }
  // Tested again because a discovery document may omit an endpoint or give it as something other
  // than a string.
  if (IsBlank(authorizeEndpoint) || IsBlank(tokenEndpoint))
    return Fail(Text::Get(UserTextId::OIDC_MissingOidcEndpoints));
  // Codes, verifiers and refresh tokens never travel in clear over a network, and the user's
  // password is typed only into a page that came over https (or from this machine).
  if (!IsSecureOrLoopbackEndpoint(tokenEndpoint)) {
    LogLine(options,
            "OIDC: token endpoint refused, it must use https (or http on a loopback address): " + tokenEndpoint);
    // The user sees the same text as for a missing endpoint; the reason stands only in the log
    // line.
    return Fail(Text::Get(UserTextId::OIDC_MissingOidcEndpoints));
  }
  if (!IsSecureOrLoopbackEndpoint(authorizeEndpoint)) {
    LogLine(options, "OIDC: authorization endpoint refused, it must use https (or http on a loopback address): " +
                         authorizeEndpoint);
    return Fail(Text::Get(UserTextId::OIDC_MissingOidcEndpoints));
  }

  // An option set to an empty text differs from an unset one: BuildAuthorizeUrl leaves out blank
  // values, so an empty LoginHint or Prompt suppresses the parameter.
  const std::string loginHint = options.LoginHint ? *options.LoginHint : userName;
  std::string prompt = options.Prompt ? *options.Prompt : std::string("select_account");
  // Set when a refresh or silent attempt brings a token of another account. The default prompt
  // then becomes "login", so that the provider asks for credentials again; a prompt given in the
  // options stays.
  bool wrongUser = false;
  // A token issued for the signing-in user is kept in the store; any other is refused.
  const auto keepForUser = [&](const OIDCTokenResult& result, std::string& detail) {
    if (!IsTokenForUser(&result, userName, challenge, detail)) return false;
    // Stores a copy because StoreToken may shorten the expiry of the object it gets; the result
    // handed to the caller keeps the provider's own expiry.
    if (store != nullptr) store->StoreToken(userName, &challenge, std::make_shared<OIDCTokenResult>(result));
    return true;
  };

  // A refresh token goes only to the exact token endpoint its session was saved with (the last
  // part of the stored key), or, for a challenge that names none, to the one the authority's
  // discovery document published. Sessions are found ignoring case: the one saved for
  // ".../realtoken" is found by a challenge naming ".../REALTOKEN", which gets no refresh token.
  const std::string namedEndpoint(TrimBlank(challenge.TokenEndpoint.value_or(std::string())));
  // Read before the attempts below, which may replace or remove the entry.
  const auto storedKey = store != nullptr ? store->StoredKey(userName, &challenge) : std::nullopt;
  // The leading "|" makes the comparison cover the whole last part of the key and not just its
  // tail; unlike the lookup, it respects case.
  const bool refreshHere = namedEndpoint.empty() || (storedKey && storedKey->ends_with("|" + namedEndpoint));
  if (cached && options.AllowRefresh && hasRefreshToken && !refreshHere)
    LogLine(options,
            "OIDC: refresh token not used: its session was saved with another token endpoint than " + namedEndpoint);

  // Refresh-token grant.
  if (cached && options.AllowRefresh && hasRefreshToken && refreshHere) {
    LogDiag(options, DiagTextId::Common_OIDC_Log_AttemptingRefreshTokenGrant);
    OIDCTokenResult result = ExchangeRefreshTokenForToken(tokenEndpoint, challenge.ClientId.value_or(std::string()),
                                                          cached->RefreshToken, cancel, options.HttpTimeout);
    if (result.HasSucceeded()) {
      LogDiag(options, DiagTextId::Common_OIDC_Log_RefreshTokenGrantSucceeded);
      std::string detail;
      if (keepForUser(result, detail)) return result;
      // The refresh token yields tokens for the wrong account, so keeping its session would repeat
      // this mismatch at the next sign-in.
      if (store != nullptr) store->RemoveToken(userName, &challenge);
      wrongUser = true;
      LogDiag(options, DiagTextId::Common_OIDC_Log_RefreshedTokenUserMismatch, detail);
      // This code is one that IsInteractionRequiredError accepts, so the flow continues to the
      // browser instead of ending here.
      result = Fail(Text::Get(UserTextId::OIDC_TokenUserMismatch), "account_selection_required");
      LogDiag(options, DiagTextId::Common_OIDC_Log_RefreshTokenGrantFailed, *result.ErrorCode);
    } else {
      LogDiag(options, DiagTextId::Common_OIDC_Log_RefreshTokenGrantFailed, ErrorCodeOrText(result));
    }
    // A rejected refresh token (invalid_grant) leads on to the browser, while a code such as
    // server_error ends the sign-in with that result.
    if (!IsInteractionRequiredError(&result)) return result;
  }

  // Silent authorization.
  if (options.PromptMode == 2 || (options.PromptMode == 1 && cached)) {
    // Mode 2 always comes here, mode 1 only when a session was found, even an expired one; other
    // values go straight to the interactive step.
    LogDiag(options, DiagTextId::Common_OIDC_Log_AttemptingSilentAuthPrompt, "none");
    // With "none" the provider must answer without showing a page. The browser is still opened and
    // the wait is still bounded by InteractiveTimeout, as in the interactive step.
    OIDCTokenResult result = AcquireTokenWithPrompt(userName, challenge, cancel, options, redirectUri,
                                                    authorizeEndpoint, tokenEndpoint, "none", loginHint);
    if (result.HasSucceeded()) {
      LogDiag(options, DiagTextId::Common_OIDC_Log_SilentAuthSucceeded);
      std::string detail;
      if (keepForUser(result, detail)) return result;
      if (store != nullptr) store->RemoveToken(userName, &challenge);
      wrongUser = true;
      LogDiag(options, DiagTextId::Common_OIDC_Log_SilentTokenUserMismatch, detail);
      // Turns the mismatch into a failure that counts as needing interaction, so the user gets a
      // chance to choose the right account.
      result = Fail(Text::Get(UserTextId::OIDC_TokenUserMismatch), "account_selection_required");
    } else {
      LogDiag(options, DiagTextId::Common_OIDC_Log_SilentAuthFailed, ErrorCodeOrText(result));
    }
    if (!IsInteractionRequiredError(&result)) return result;
  }

  // Interactive authorization.
  if (wrongUser && !options.Prompt) prompt = "login";
  LogDiag(options, DiagTextId::Common_OIDC_Log_AttemptingInteractiveAuthPrompt, prompt);
  OIDCTokenResult result = AcquireTokenWithPrompt(userName, challenge, cancel, options, redirectUri, authorizeEndpoint,
                                                  tokenEndpoint, prompt, loginHint);
  if (result.HasSucceeded()) {
    LogDiag(options, DiagTextId::Common_OIDC_Log_InteractiveAuthSucceeded);
    std::string detail;
    if (keepForUser(result, detail)) return result;
    LogDiag(options, DiagTextId::Common_OIDC_Log_InteractiveTokenUserMismatch, detail);
    // The last step, so a mismatch ends the sign-in. The token is neither stored nor returned.
    return Fail(Text::Get(UserTextId::OIDC_TokenUserMismatchPleaseLoginCorrectAccount));
  }
  LogDiag(options, DiagTextId::Common_OIDC_Log_InteractiveAuthFailed, ErrorCodeOrText(result));
  return result;
}

// Runs one round trip through the browser: start the listener, open the authorization address,
// wait for the redirect, exchange the code. The listener must be up before the browser opens,
// because a provider with a live session may redirect at once. The result is not yet checked
// against the user or stored; AcquireToken does both.
OIDCTokenResult OIDCTokenService::AcquireTokenWithPrompt(
    const std::string& userName, const OIDCChallenge& challenge, const CancellationToken& cancel,
    const OIDCTokenAcquireOptions& options, const std::string& redirectUriIn, const std::string& authorizeEndpoint,
    const std::string& tokenEndpoint, const std::string& prompt, const std::string& loginHint) {
  (void)userName;
  const std::string scopes = BuildScopes(challenge, options.AllowRefresh);
  LogDiag(options, DiagTextId::Common_OIDC_Log_Scopes, scopes);

  // Ties the answer to this request. 16 random bytes become 22 characters: 24 in Base64, less two
  // of padding.
  const std::string state = GenerateBase64UrlToken(16);
  std::optional<std::string> codeVerifier;
  std::optional<std::string> codeChallenge;
  if (challenge.RequirePkce) {
    // 32 bytes give 43 characters, the shortest verifier PKCE allows. The verifier stays here
    // until the exchange; the browser address carries only its hash.
    codeVerifier = GenerateBase64UrlToken(32);
    codeChallenge = GenerateCodeChallenge(*codeVerifier);
  }

  // Listener on the redirect URI, else on an ephemeral port.
  std::string redirectUri = redirectUriIn;
  // Its destructor stops it, so the early returns below need no clean-up of their own.
  OIDCLoopbackListener listener;
  {
    const auto parts = ParseAbsoluteUri(redirectUri);
    // Kept apart from the fallback's error, because the reason the configured address failed is
    // the one worth reporting.
    std::string firstError;
    bool started = false;
    if (parts) started = listener.Start(parts->Host, parts->Port, EnsureTrailingSlash(parts->Path), firstError);
    if (!started) {
      const int port = OIDCLoopbackListener::GetEphemeralPort();
      // Port 0 means that no free port was found, so no fallback address is built and the start
      // counts as failed.
      const auto fallback = port > 0 ? UriWithPort(redirectUri, port) : std::nullopt;
      const auto fallbackParts = fallback ? ParseAbsoluteUri(*fallback) : std::nullopt;
      std::string ignored;
      if (fallbackParts &&
          listener.Start(fallbackParts->Host, fallbackParts->Port, EnsureTrailingSlash(fallbackParts->Path), ignored)) {
        // The new address must replace the old one from here on: the authorization request and the
        // code exchange have to name the same redirect address, or the provider refuses the code.
        redirectUri = *fallback;
        LogLine(options, "OIDC: loopback listener fallback redirect_uri=" + redirectUri);
      } else {
        return Fail(Text::Get(UserTextId::OIDC_FailedToStartLoopbackListener,
                              firstError.empty() ? std::string("Unknown listener error.") : firstError));
      }
    }
  }

  // Built only now, because the fallback may have changed the redirect address.
  const std::string url =
      BuildAuthorizeUrl(authorizeEndpoint, challenge, redirectUri, scopes, state, prompt, loginHint, codeChallenge);
  LogLine(options, "Starting OIDC authorize flow. prompt=" + prompt + ", login_hint=" + loginHint +
                       ", redirect_uri=" + redirectUri);

  // A callback in the options replaces the system browser.
  const bool opened = options.OpenBrowser ? options.OpenBrowser(url) : OpenBrowserUrl(url);
  if (!opened) return Fail(Text::Get(UserTextId::OIDC_FailedToOpenBrowserForSsoLogin));

  const auto rawQuery = listener.WaitForCallback(options.InteractiveTimeout, cancel);
  // Running out of time and being cancelled look alike here, hence the shared text.
  if (!rawQuery) return Fail(Text::Get(UserTextId::OIDC_LoginTimedOutOrCancelled));

  const auto query = ParseQuery(*rawQuery);
  const auto code = GetQueryValue(query, "code");
  const auto returnedState = GetQueryValue(query, "state");
  const auto error = GetQueryValue(query, "error");
  // An answer without a state counts as a mismatch.
  const bool stateMatches = returnedState && *returnedState == state;
  // For the code only its presence is logged, never its value.
  LogLine(options, std::string("OIDC callback received. has_code=") + TrueFalse(!IsBlankOrAbsent(code)) + ", error=" +
                       (error ? *error : std::string("<none>")) + ", state_match=" + TrueFalse(stateMatches));

  // The same page whatever the outcome.
  listener.Respond(200, "text/html", std::string(kBrowserResponsePage));
  // Closed before the exchange, so the port is not held during the request to the provider.
  listener.Stop();

  // The provider's error also becomes the ErrorCode; that is how login_required from a silent
  // attempt leads AcquireToken on to the interactive one.
  if (error) return Fail(Text::Get(UserTextId::OIDC_ErrorWithReason, *error), *error);
  // A code is redeemed only when its state is the one generated above; otherwise it may belong to
  // another request.
  if (IsBlankOrAbsent(code) || !stateMatches) return Fail(Text::Get(UserTextId::OIDC_InvalidSsoResponse));

  // Sends the redirect address actually used, including a fallback port, and the verifier that
  // matches the hash sent earlier.
  OIDCTokenResult result = ExchangeCodeForToken(tokenEndpoint, challenge.ClientId.value_or(std::string()), redirectUri,
                                                *code, codeVerifier, cancel, options.HttpTimeout);
  if (result.HasSucceeded())
    LogDiag(options, DiagTextId::Common_OIDC_Log_TokenResponseRefreshToken,
            TrueFalse(!IsBlankOrAbsent(result.RefreshToken)));
  return result;
}

// ---- Provider requests ----

std::optional<OIDCTokenService::OidcProviderEndpoints> OIDCTokenService::FetchOidcMetadata(
    const std::string& authority, const CancellationToken& cancel, std::chrono::milliseconds timeout,
    const std::function<void(const std::string&)>& log) {
  // Without an authority there is nowhere to look, and AcquireToken reports that the endpoints
  // could not be resolved.
  if (IsBlank(authority)) return std::nullopt;
  std::string url = authority;
  while (!url.empty() && url.back() == '/') url.pop_back();
  static constexpr std::string_view kWellKnown = "/.well-known/openid-configuration";
  // Trailing slashes are gone by now, so "A" and "A/" lead to the same address; an authority that
  // already names the document is used as it is.
  if (!EndsWithIgnoreCase(url, kWellKnown)) url += kWellKnown;
  // Gives the reason to the log alone; the caller learns only that there are no endpoints.
  const auto failed = [&](const std::string& reason) -> std::optional<OidcProviderEndpoints> {
    if (log) log("OIDC: discovery document " + url + " not used: " + reason);
    return std::nullopt;
  };
  // Tested before any request is made, because the document decides where codes and tokens will be
  // sent.
  if (!IsSecureOrLoopbackEndpoint(url)) return failed("it must use https (or http on a loopback address).");
  try {
    const HttpResponse response = OIDCHttpClient::Get(url, cancel, timeout);
    if (!response.IsSuccessStatus()) return failed("status " + std::to_string(response.Status) + ".");
    const auto document = ReadOIDCDiscoveryDocument(response.Body);
    // An endpoint that is not a JSON string comes back as absent; AcquireToken then fails if the
    // challenge does not name it either.
    return OidcProviderEndpoints{document.AuthorizationEndpoint.String(), document.TokenEndpoint.String()};
  } catch (const HttpRequestError& e) {
    return failed(e.what());
  } catch (const json::JsonException& e) {
    return failed(e.what());
  } catch (const OperationCanceledError&) {
    // Cancellation, like the other failures, becomes an empty result, so the caller sees
    // unresolved endpoints and no exception.
    return failed("cancelled.");
  }
}

OIDCTokenResult OIDCTokenService::ExchangeCodeForToken(const std::string& tokenEndpoint, const std::string& clientId,
                                                       const std::string& redirectUri, const std::string& code,
                                                       const std::optional<std::string>& codeVerifier,
                                                       const CancellationToken& cancel,
                                                       std::chrono::milliseconds timeout) {
  // Code and redirect address must be those of the authorization request, since the provider
  // compares them.
  std::vector<std::pair<std::string, std::string>> fields = {
      {"grant_type", "authorization_code"}, {"client_id", clientId}, {"code", code}, {"redirect_uri", redirectUri}};
  // Present only when the request carried a code challenge; without PKCE the field is left out
  // instead of being sent empty.
  if (!IsBlankOrAbsent(codeVerifier)) fields.emplace_back("code_verifier", *codeVerifier);
  return RequestToken(tokenEndpoint, fields, cancel, timeout);
}

OIDCTokenResult OIDCTokenService::ExchangeRefreshTokenForToken(const std::string& tokenEndpoint,
                                                               const std::string& clientId,
                                                               const std::optional<std::string>& refreshToken,
                                                               const CancellationToken& cancel,
                                                               std::chrono::milliseconds timeout) {
  // Refused without a request; the result has a user text but no error code.
  if (IsBlankOrAbsent(refreshToken)) return Fail(Text::Get(UserTextId::OIDC_MissingRefreshToken));
  // No scope is sent, which in OAuth asks for the scope granted originally.
  return RequestToken(tokenEndpoint,
                      {{"grant_type", "refresh_token"}, {"client_id", clientId}, {"refresh_token", *refreshToken}},
                      cancel, timeout);
}

OIDCTokenResult OIDCTokenService::RequestToken(const std::string& tokenEndpoint,
                                               const std::vector<std::pair<std::string, std::string>>& fields,
                                               const CancellationToken& cancel, std::chrono::milliseconds timeout) {
  // Repeated here so that each grant is covered whichever way it was called. The code is not one
  // that asks for interaction, so it does not lead on to the browser.
  if (!IsSecureOrLoopbackEndpoint(tokenEndpoint))
    return Fail(Text::Get(UserTextId::OIDC_MissingOidcEndpoints), std::string("insecure_token_endpoint"));
  // Exceptions from the request are not caught here or in AcquireToken; they reach the caller.
  const HttpResponse response = OIDCHttpClient::PostForm(tokenEndpoint, fields, cancel, timeout);
  // Read before the status is looked at, because a failed request may carry its error as JSON too.
  const auto body = ReadTokenResponse(response.Body);

  if (response.IsSuccessStatus()) {
    if (!body) return Fail(Text::Get(UserTextId::OIDC_InvalidTokenResponse));
    const auto error = body->Error.String();
    // An error inside a successful status is still a failure. The description, when there is one,
    // becomes the user text and the error becomes the code.
    if (!IsBlankOrAbsent(error)) {
      const auto description = body->ErrorDescription.String();
      return Fail(description ? *description : *error, *error);
    }
    OIDCTokenResult result;
    result.IdToken = body->IdToken.String();
    result.AccessToken = body->AccessToken.String();
    result.RefreshToken = body->RefreshToken.String();
    // An access token alone does not count as success, since the user is identified by the ID
    // token.
    result.Success = !IsBlankOrAbsent(result.IdToken);
    const auto expiresIn = body->ExpiresIn.Int64();
    // The ID token's own expiry wins over expires_in. If neither is usable, ExpiresAt stays at its
    // default and the store applies its own limit.
    if (const auto exp = result.IdToken ? TryGetJwtExpiry(*result.IdToken) : std::nullopt) {
      result.ExpiresAt = *exp;
    } else if (expiresIn && *expiresIn > 0 && *expiresIn <= std::numeric_limits<std::int32_t>::max()) {
      DateTimeOffset now = UtcNowOffset();
      // Counted from the arrival of the answer: 3600 means one hour from now. The bounds tested
      // above rule out zero and negative values and keep the product small.
      now.Ticks += *expiresIn * DateTime::TicksPerSecond;
      result.ExpiresAt = now;
    }
    if (!result.Success) result.Error = Text::Get(UserTextId::OIDC_TokenResponseMissingIdToken);
    return result;
  }

  OIDCTokenResult result;
  result.Success = false;
  std::optional<std::string> description;
  if (body) {
    // Kept for AcquireToken, which goes on to the browser on codes such as invalid_grant that
    // arrive with a failing status.
    result.ErrorCode = body->Error.String();
    description = body->ErrorDescription.String();
  }
  // Without a description the status name fills the text: 503 gives "ServiceUnavailable".
  result.Error =
      description ? *description : Text::Get(UserTextId::OIDC_TokenEndpointError, HttpStatusName(response.Status));
  return result;
}

// ---- Decisions ----

bool OIDCTokenService::IsInteractionRequiredError(const OIDCTokenResult* result) {
  if (result == nullptr) return false;
  // The code decides when there is one, and the text is then ignored: code "server_error" gives
  // false even if the text mentions login_required.
  const std::string text = result->ErrorCode ? *result->ErrorCode : result->Error.value_or(std::string());
  if (IsBlank(text)) return false;
  const std::string lower = Utils::ToLowerInvariant(text);
  for (const char* code :
       {"login_required", "interaction_required", "consent_required", "account_selection_required", "invalid_grant"}) {
    // Searches within the text, because without a code the value is a whole sentence that may
    // merely contain one of these words.
    if (lower.find(code) != std::string::npos) return true;
  }
  return false;
}

bool OIDCTokenService::IsTokenForUser(const OIDCTokenResult* result, const std::string& userName,
                                      const OIDCChallenge& challenge, std::string& detail) {
  // On failure detail receives an explanation for the log; on success it is left untouched.
  if (result == nullptr || IsBlankOrAbsent(result->IdToken)) {
    detail = "Token is missing id_token.";
    return false;
  }
  // The challenge names the claim that holds the login name; preferred_username is the standard
  // one and serves when it names none.
  const std::string claim =
      IsBlankOrAbsent(challenge.UserNameClaim) ? std::string("preferred_username") : *challenge.UserNameClaim;
  const auto value = TryGetJwtStringClaim(*result->IdToken, claim);
  if (!value) {
    detail = "Token is missing claim '" + claim + "'.";
    return false;
  }
  // Outer blanks and case are ignored, so " Ann " matches "ann". A numeric claim is compared by
  // its digits.
  if (ClaimEqualsIgnoreCase(TrimBlank(*value), TrimBlank(userName))) return true;
  detail = "Claim '" + claim + "'='" + *value + "', expected '" + userName + "'.";
  return false;
}

// ---- Addresses ----

std::string OIDCTokenService::BuildScopes(const OIDCChallenge& challenge, bool allowRefresh) {
  std::string scopes = IsBlankOrAbsent(challenge.Scopes) ? std::string("openid profile email") : *challenge.Scopes;
  // offline_access is the scope that asks for a refresh token, so it is added only when the caller
  // allows refreshing.
  if (allowRefresh) {
    bool present = false;
    std::size_t pos = 0;
    // Compares whole words. In "openid offline_access" (21 characters) the words are 0 to 6 and 7
    // to 21, then pos becomes 22 and the loop ends. With a trailing space pos equals the size,
    // which substr accepts and answers with an empty word.
    while (pos <= scopes.size()) {
      const auto end = std::min(scopes.find(' ', pos), scopes.size());
      if (ClaimEqualsIgnoreCase(std::string_view(scopes).substr(pos, end - pos), "offline_access")) present = true;
      pos = end + 1;
    }
    if (!present) scopes += " offline_access";
  }
  return scopes;
}

std::string OIDCTokenService::BuildAuthorizeUrl(const std::string& authorizeEndpoint, const OIDCChallenge& challenge,
                                                const std::string& redirectUri, const std::string& scopes,
                                                const std::string& state, const std::string& prompt,
                                                const std::string& loginHint,
                                                const std::optional<std::string>& codeChallenge) {
  std::vector<std::pair<std::string, std::string>> query = {{"response_type", "code"},
                                                            {"client_id", challenge.ClientId.value_or(std::string())},
                                                            {"redirect_uri", redirectUri},
                                                            {"scope", scopes},
                                                            {"state", state}};
  // Sent only when the challenge has one; it is also what made AcquireToken pass over the cached
  // token.
  if (!IsBlankOrAbsent(challenge.Nonce)) query.emplace_back("nonce", *challenge.Nonce);
  if (!IsBlank(prompt)) query.emplace_back("prompt", prompt);
  if (!IsBlank(loginHint)) query.emplace_back("login_hint", loginHint);
  // Both parameters go together: the method tells the provider that the challenge is the SHA-256
  // hash of the verifier and not the verifier itself.
  if (challenge.RequirePkce && codeChallenge) {
    query.emplace_back("code_challenge", *codeChallenge);
    query.emplace_back("code_challenge_method", "S256");
  }
  return AppendQuery(authorizeEndpoint, query);
}

std::string OIDCTokenService::AppendQuery(const std::string& url,
                                          const std::vector<std::pair<std::string, std::string>>& query) {
  std::string text;
  for (const auto& [name, value] : query) {
    if (!text.empty()) text += '&';
    // Names and values are escaped before joining, so an "&" or "=" inside a value cannot start a
    // new parameter.
    text += EscapeUriDataString(name);
    text += '=';
    text += EscapeUriDataString(value);
  }
  // An endpoint may bring a query of its own: "E?p=1" with a=b becomes "E?p=1&a=b", while "E"
  // becomes "E?a=b".
  return url + (url.find('?') != std::string::npos ? "&" : "?") + text;
}

std::vector<std::pair<std::string, std::string>> OIDCTokenService::ParseQuery(std::string_view query) {
  return ParseUriQuery(query);
}

std::optional<std::string> OIDCTokenService::GetQueryValue(
    const std::vector<std::pair<std::string, std::string>>& query, std::string_view name) {
  // Only the requested name is lowered, so a pair is found only if its name in the list is already
  // in lower case. Of repeated names the first one counts.
  const std::string key = Utils::ToLowerInvariant(name);
  for (const auto& [n, v] : query)
    if (n == key) return v;
  return std::nullopt;
}

std::string OIDCTokenService::EnsureTrailingSlash(const std::string& text) {
  // An empty path becomes "/", which serves as the listener's prefix for the whole address.
  return text.ends_with('/') ? text : text + "/";
}

// ---- PKCE, Base64url and ID tokens ----

std::string OIDCTokenService::GenerateCodeChallenge(const std::string& codeVerifier) {
  // Hashes the characters of the verifier, not the bytes they encode, as PKCE prescribes. The
  // 32-byte digest becomes 43 characters.
  std::vector<std::uint8_t> digest(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(codeVerifier.data()), codeVerifier.size(), digest.data());
  return Base64UrlEncode(digest);
}

std::string OIDCTokenService::GenerateBase64UrlToken(std::size_t byteCount) {
  // The length counts random bytes, not characters; the text is about a third longer.
  return Base64UrlEncode(Crypto::RandomBytes(byteCount));
}

std::string OIDCTokenService::Base64UrlEncode(const std::vector<std::uint8_t>& bytes) {
  // Padding goes and two characters are exchanged, so the result can stand in an address
  // unescaped: the bytes FB FF are "+/8=" in Base64 and "-_8" here.
  std::string text = Base64::Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> OIDCTokenService::Base64UrlDecode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  // Restores the padding by length: "-_8" has three characters and becomes "+/8=". A remainder of
  // 1 cannot come from whole bytes and is passed to the decoder unpadded.
  if (standard.size() % 4 == 2)
    standard += "==";
  else if (standard.size() % 4 == 3)
    standard += "=";
  return Base64::Decode(standard);
}

std::optional<DateTimeOffset> OIDCTokenService::TryGetJwtExpiry(const std::string& jwt) {
  const auto payload = ReadJwtPayload(jwt);
  // A token that cannot be read and one without the claim end the same way, and RequestToken then
  // turns to expires_in.
  const OIDCJsonValue* member = payload ? payload->Member("exp") : nullptr;
  const auto exp = member ? member->Int64() : std::nullopt;
  if (!exp) return std::nullopt;
  // Date-times end with the year 9999.
  constexpr std::int64_t kMaxSeconds = (DateTime::MaxTicks - DateTime::UnixEpochTicks) / DateTime::TicksPerSecond;
  constexpr std::int64_t kMinSeconds = -DateTime::UnixEpochTicks / DateTime::TicksPerSecond;
  // Must precede the multiplication below, which an extreme value would overflow. An exp of 0
  // passes and gives the Unix epoch itself.
  if (*exp > kMaxSeconds || *exp < kMinSeconds) return std::nullopt;
  return DateTimeOffset{DateTime::UnixEpochTicks + *exp * DateTime::TicksPerSecond, 0};
}

std::optional<std::string> OIDCTokenService::TryGetJwtStringClaim(const std::string& jwt, const std::string& claim) {
  const auto payload = ReadJwtPayload(jwt);
  const OIDCJsonValue* member = payload ? payload->Member(claim) : nullptr;
  if (member == nullptr) return std::nullopt;
  // Takes other kinds as text too, so a numeric login name can be compared.
  std::string text = member->ClaimText();
  // A blank claim counts as missing, so it can never match a user name.
  if (IsBlank(text)) return std::nullopt;
  return text;
}

bool OIDCTokenService::OpenBrowserUrl(const std::string& url) { return OpenSystemBrowser(url); }

}  // namespace tavrin
