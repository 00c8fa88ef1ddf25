// OpenID Connect sign-in against a real provider: the npm package oidc-provider, run by Node.js on
// 127.0.0.1 from the copy that the build installs (cmake/InstallNpmTestPeer.cmake). The
// browser is a test double that follows the provider's login and consent pages over HTTP with a
// cookie jar, as a person would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "Common/oidc/OIDCHttp.h"
#include "Common/oidc/OIDCLoopbackListener.h"
#include "Common/oidc/OIDCTokenService.h"
#include "Common/tests/OIDCScriptedServer.h"
#include "Common/tests/OIDCTestProvider.h"
#include "Common/tests/TestProcess.h"
#include "Common/text/Text.h"

// Runs sign-ins through OIDCTokenService and checks the result, the addresses the browser was
// given, the pages it got back and the log. The OIDCSignInTest tests share one provider process,
// while the fixture gives each test its own challenge, session store, options and log. A sign-in
// goes through Acquire, which hands the browser's launcher to the service and waits for the
// browser's threads before the test looks at anything. The OIDCTokenServiceTest tests further down
// need no provider: they cover the refusals made ahead of any request, the building and parsing of
// addresses, and the reading of ID token claims.
extern char** environ;

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using oidctest::OidcProvider;
using oidctest::TestBrowser;

// Returns the decoded value, so callers compare with plain text such as "openid profile" and not
// its percent-encoded form. An address without '?' and a missing parameter both give nullopt.
std::optional<std::string> QueryParam(const std::string& url, const std::string& name) {
  const auto q = url.find('?');
  if (q == std::string::npos) return std::nullopt;
  return OIDCTokenService::GetQueryValue(OIDCTokenService::ParseQuery(url.substr(q + 1)), name);
}

// A listening socket that holds a loopback port for the test's duration.
class PortBlocker {
 public:
  // The port in addr stays 0, so bind lets the kernel pick a free one, and getsockname must then
  // read back which it was. The socket listens but never accepts: holding the port is all the test
  // needs.
  PortBlocker() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, 1);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The kernel reports the port in network byte order.
    port_ = ntohs(addr.sin_port);
  }
  ~PortBlocker() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// ---- The sign-in against the provider ----

class OIDCSignInTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so a provider that did not start
  // is reported once per test with its reason instead of as a string of failed sign-ins.
  void SetUp() override {
    auto& provider = OidcProvider::Instance();
    ASSERT_TRUE(provider.Problem().empty()) << "The sign-in tests need their provider: " << provider.Problem();
    issuer_ = provider.Issuer();
    challenge_.Authority = issuer_;
    challenge_.ClientId = "tavrin-test";
    challenge_.Scopes = "openid profile";
    challenge_.RequirePkce = true;
    challenge_.RedirectUri =
        "http://127.0.0.1:" + std::to_string(OIDCLoopbackListener::GetEphemeralPort()) + "/callback";  // no "/"
    // The options hold only a pointer: a test that wants another store puts its own address here,
    // and that store must live through each Acquire that uses it.
    options_.SessionStore = &store_;
    // Bounds the wait for a browser that never comes back. The cancellation test measures against
    // this value, so keep it well above the 10 s checked there.
    options_.InteractiveTimeout = 15s;
    options_.HttpTimeout = 10s;
    // Lines are gathered under a lock, so the callback may come from any thread.
    options_.Log = [this](const std::string& line) {
      std::lock_guard lock(logMutex_);
      log_.push_back(line);
    };
  }

  // Runs one sign-in with the given browser. The service can return while the browser is still
  // reading its last page, so Join comes before the result is handed back; after it, the browser's
  // callbacks and problems are complete. The launcher refers to the browser object and is replaced
  // at the next call.
  OIDCTokenResult Acquire(const std::string& user, TestBrowser& browser, const CancellationToken& cancel = {}) {
    options_.OpenBrowser = browser.Launcher();
    OIDCTokenResult result = OIDCTokenService::AcquireToken(user, &challenge_, cancel, &options_);
    browser.Join();
    return result;
  }

  // Looks for the text in any line logged since SetUp. The log is not cleared between sign-ins, so
  // in a test with several of them a match may stem from an earlier one.
  bool Logged(const std::string& text) {
    std::lock_guard lock(logMutex_);
    for (const auto& line : log_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // Checks the whole log so far, not just the lines of the sign-in that gave this result. The
  // secrets are the three tokens and the authorization codes found in the addresses the browser
  // was sent back to.
  void ExpectNoSecretsLogged(const OIDCTokenResult& result, TestBrowser& browser) {
    std::vector<std::string> secrets;
    // Empty values are left out because find("") matches at position 0 and would fail on each
    // line.
    for (const auto& s : {result.IdToken, result.AccessToken, result.RefreshToken})
      if (s && !s->empty()) secrets.push_back(*s);
    for (const auto& cb : browser.Callbacks())
      if (auto code = QueryParam(cb.Url, "code")) secrets.push_back(*code);
    std::lock_guard lock(logMutex_);
    for (const auto& line : log_)
      for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }

  std::string issuer_;
  OIDCChallenge challenge_;
  // GoogleTest builds a new fixture object for each test, so no cached token passes from one test
  // to the next.
  OIDCSessionStore store_;
  OIDCTokenAcquireOptions options_;
  // Guards log_.
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

// Three sign-ins follow each other on one store: the first through the browser, the second from
// the cache, the third by refresh token. Their order matters, as each relies on what the one
// before it stored.
TEST_F(OIDCSignInTest, InteractiveSignInWithPkceThenCachedTokenIsReused) {
  TestBrowser browser(issuer_);
  // The user is "Alice" while the provider's account is "alice": the match of token and user
  // ignores case.
  const OIDCTokenResult first = Acquire("Alice", browser);
  ASSERT_TRUE(first.HasSucceeded()) << first.Error.value_or("") << " / "
                                    << ::testing::PrintToString(browser.Problems());
  EXPECT_FALSE(first.RefreshToken.value_or("").empty());
  EXPECT_FALSE(first.AccessToken.value_or("").empty());
  EXPECT_TRUE(first.HasExpiry());
  EXPECT_EQ(OIDCTokenService::TryGetJwtStringClaim(*first.IdToken, "preferred_username"), "alice");

  // One browser visit, with PKCE (S256), the loopback redirect with its "/" added, the default prompt.
  const auto opened = browser.Opened();
  ASSERT_EQ(opened.size(), 1u);
  // rfind with position 0 tests for a prefix, so this also fixes the order of the first
  // parameters.
  EXPECT_EQ(opened[0].rfind(issuer_ + "/auth?response_type=code&client_id=tavrin-test&redirect_uri=", 0), 0u)
      << opened[0];
  EXPECT_EQ(QueryParam(opened[0], "redirect_uri"), *challenge_.RedirectUri + "/");
  // offline_access is not among the challenge's scopes; the service adds it to be given a refresh
  // token.
  EXPECT_EQ(QueryParam(opened[0], "scope"), "openid profile offline_access");
  EXPECT_EQ(QueryParam(opened[0], "prompt"), "select_account");
  EXPECT_EQ(QueryParam(opened[0], "login_hint"), "Alice");
  EXPECT_EQ(QueryParam(opened[0], "code_challenge_method"), "S256");
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character, base64url without padding
  // needs 43 characters.
  EXPECT_EQ(QueryParam(opened[0], "code_challenge").value_or("").size(), 43u);
  // 22 characters are 16 bytes in the same encoding: 128 bits at 6 bits each, rounded up.
  EXPECT_EQ(QueryParam(opened[0], "state").value_or("").size(), 22u);

  // The browser got the completion page.
  const auto callbacks = browser.Callbacks();
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0].Status, 200);
  EXPECT_EQ(callbacks[0].ContentType, "text/html");
  EXPECT_EQ(callbacks[0].Body, OIDCTokenService::kBrowserResponsePage);
  EXPECT_TRUE(Logged("OIDC callback received. has_code=True, error=<none>, state_match=True"));
  EXPECT_TRUE(Logged("OIDC: token response refresh_token=True."));
  ExpectNoSecretsLogged(first, browser);

  // Second sign-in: the cached token, without the browser or the provider.
  TestBrowser unused(issuer_);
  // An idle browser records the address but never visits it, so a sign-in that wrongly went to the
  // browser would show in Opened() and end in a time-out.
  unused.idle = true;
  // The other spelling of the name must find the entry stored for "Alice".
  const OIDCTokenResult second = Acquire("alice", unused);
  EXPECT_TRUE(second.HasSucceeded());
  EXPECT_EQ(second.IdToken, first.IdToken);
  EXPECT_TRUE(unused.Opened().empty());

  // A nonce demands a fresh ID token: the cache is passed over (here: refresh, no browser).
  challenge_.Nonce = "n-0S6_WzA2Mj";
  const OIDCTokenResult third = Acquire("alice", unused);
  EXPECT_TRUE(third.HasSucceeded()) << third.Error.value_or("");
  // A different access token shows that the provider was asked again.
  EXPECT_NE(third.AccessToken, first.AccessToken);
  EXPECT_TRUE(Logged("OIDC: refresh token grant succeeded."));
}

TEST_F(OIDCSignInTest, ExpiredTokenIsRefreshedWithoutTheBrowser) {
  // A lifetime capped at one hour lies wholly within a two-hour expiry skew. The stored token is
  // therefore found but not accepted, and the sign-in goes on to its refresh token.
  OIDCSessionStore expiring(OIDCSessionStoreOptions{std::chrono::hours(1), std::chrono::hours(2)});  // never valid
  options_.SessionStore = &expiring;
  TestBrowser browser(issuer_);
  const OIDCTokenResult first = Acquire("alice", browser);
  ASSERT_TRUE(first.HasSucceeded()) << first.Error.value_or("");

  TestBrowser unused(issuer_);
  unused.idle = true;
  const OIDCTokenResult refreshed = Acquire("alice", unused);
  ASSERT_TRUE(refreshed.HasSucceeded()) << refreshed.Error.value_or("");
  EXPECT_TRUE(unused.Opened().empty());
  EXPECT_NE(refreshed.AccessToken, first.AccessToken);
  // The result must still carry a refresh token, or the next expiry would need the browser.
  EXPECT_FALSE(refreshed.RefreshToken.value_or("").empty());
  EXPECT_TRUE(Logged("OIDC: session token found=True, refresh token available=True"));
  EXPECT_TRUE(Logged("OIDC: attempting refresh token grant."));
  EXPECT_TRUE(Logged("OIDC: refresh token grant succeeded."));
  // The idle browser made no callbacks, so this call looks for the refreshed tokens alone; the
  // next one adds the first sign-in's tokens and its authorization code.
  ExpectNoSecretsLogged(refreshed, unused);
  ExpectNoSecretsLogged(first, browser);
}

TEST_F(OIDCSignInTest, SilentSignInAnsweringLoginRequiredFallsBackToInteractive) {
  // In this mode the service first tries prompt=none and turns to a visible login only when that
  // fails, as the two opened addresses below show.
  options_.PromptMode = 2;
  TestBrowser browser(issuer_);  // no session at the provider yet
  const OIDCTokenResult result = Acquire("alice", browser);
  ASSERT_TRUE(result.HasSucceeded()) << result.Error.value_or("");
  const auto opened = browser.Opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(QueryParam(opened[0], "prompt"), "none");
  EXPECT_EQ(QueryParam(opened[1], "prompt"), "select_account");
  EXPECT_TRUE(Logged("OIDC: attempting silent auth (prompt=none)."));
  EXPECT_TRUE(Logged("OIDC: silent auth failed. Error=login_required"));
  EXPECT_TRUE(Logged("OIDC: interactive auth succeeded."));
  // Both visits ended on the completion page.
  for (const auto& cb : browser.Callbacks()) EXPECT_EQ(cb.Body, OIDCTokenService::kBrowserResponsePage);

  // With the provider's session in the browser, a silent sign-in succeeds in one visit.
  OIDCSessionStore fresh;
  // An empty store has neither a token nor a refresh token to offer, so the sign-in has to go
  // through the browser again.
  options_.SessionStore = &fresh;
  // Opened() keeps growing over the browser's life: two addresses so far, so one silent visit
  // makes three.
  const std::size_t before = browser.Opened().size();
  // It must be the same browser object, since its cookie jar holds the provider's session from the
  // login above.
  const OIDCTokenResult silent = Acquire("alice", browser);
  ASSERT_TRUE(silent.HasSucceeded()) << silent.Error.value_or("");
  EXPECT_EQ(browser.Opened().size(), before + 1);
  EXPECT_TRUE(Logged("OIDC: silent auth succeeded."));
}

// The state ties the callback to the request that this sign-in sent. A callback with another state
// is refused even though it carries a code, and nothing reaches the store.
TEST_F(OIDCSignInTest, CallbackWithWrongStateIsRefusedAndThePageStillShown) {
  TestBrowser browser(issuer_);
  browser.tamperState = true;
  const OIDCTokenResult result = Acquire("alice", browser);
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.Error, Text::Get(UserTextId::OIDC_InvalidSsoResponse));
  const auto callbacks = browser.Callbacks();
  ASSERT_EQ(callbacks.size(), 1u);
  // The person at the browser sees the usual completion page; the refusal is reported only through
  // the result and the log.
  EXPECT_EQ(callbacks[0].Status, 200);
  EXPECT_EQ(callbacks[0].Body, OIDCTokenService::kBrowserResponsePage);
  EXPECT_TRUE(Logged("state_match=False"));
  EXPECT_EQ(store_.Count(), 0u);
}

TEST_F(OIDCSignInTest, TakenRedirectPortFallsBackToAnEphemeralPort) {
  PortBlocker blocker;
  // The blocker already listens on this port, so the service cannot open its own listener there.
  challenge_.RedirectUri = "http://127.0.0.1:" + std::to_string(blocker.Port()) + "/callback/";
  TestBrowser browser(issuer_);
  const OIDCTokenResult result = Acquire("alice", browser);
  // Success proves that the code exchange repeated the new redirect URI (the provider compares).
  ASSERT_TRUE(result.HasSucceeded()) << result.Error.value_or("");
  const auto redirect = QueryParam(browser.Opened().at(0), "redirect_uri").value_or("");
  const auto parts = ParseAbsoluteUri(redirect);
  ASSERT_TRUE(parts);
  // Only the port may change; the path of the configured address is kept.
  EXPECT_NE(parts->Port, blocker.Port());
  EXPECT_EQ(parts->Path, "/callback/");
  EXPECT_TRUE(Logged("OIDC: loopback listener fallback redirect_uri=" + redirect));
}

TEST_F(OIDCSignInTest, CancellationEndsTheWaitForTheBrowser) {
  TestBrowser browser(issuer_);
  // With no visit there is no callback, so only the cancellation or the 15 s time-out can end the
  // wait.
  browser.idle = true;
  CancellationSource source;
  // The delay lets the sign-in get as far as opening the browser, which the check for one opened
  // address confirms.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    source.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  const OIDCTokenResult result = Acquire("alice", browser, source.Token());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Joined ahead of the checks: destroying a thread that is still joinable would end the program.
  canceller.join();
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.Error, Text::Get(UserTextId::OIDC_LoginTimedOutOrCancelled));
  EXPECT_LT(elapsed, 10s);  // far below the interactive time-out of 15 s
  EXPECT_EQ(browser.Opened().size(), 1u);

  // A cancelled token stops an HTTP request at once, with the cancellation error.
  EXPECT_THROW(
      OIDCTokenService::ExchangeRefreshTokenForToken(issuer_ + "/token", "tavrin-test", "x", source.Token(), 5s),
      OperationCanceledError);
}

// The provider accepts bob's login and issues valid tokens. The refusal comes from the service,
// which compares the token's user name with the one asked for.
TEST_F(OIDCSignInTest, TokenOfAnotherUserIsRefused) {
  TestBrowser browser(issuer_, "bob");
  const OIDCTokenResult result = Acquire("alice", browser);
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.Error, Text::Get(UserTextId::OIDC_TokenUserMismatchPleaseLoginCorrectAccount));
  EXPECT_TRUE(Logged("OIDC: interactive token user mismatch. Claim 'preferred_username'='bob', expected 'alice'."));
  // Had bob's token been stored under alice's key, her next sign-in would have taken it from the
  // cache.
  EXPECT_EQ(store_.Count(), 0u);
}

TEST_F(OIDCSignInTest, ProviderErrorsKeepTheirCodes) {
  // The trailing slash on the authority must not upset the discovery address.
  const auto endpoints = OIDCTokenService::FetchOidcMetadata(issuer_ + "/", CancellationToken(), 5s);
  ASSERT_TRUE(endpoints);
  EXPECT_EQ(endpoints->TokenEndpoint, issuer_ + "/token");
  EXPECT_EQ(endpoints->AuthorizationEndpoint, issuer_ + "/auth");

  // The verifier has 43 characters, the shortest that PKCE allows, so that the code itself is what
  // the provider objects to.
  const OIDCTokenResult badCode =
      OIDCTokenService::ExchangeCodeForToken(issuer_ + "/token", "tavrin-test", "http://127.0.0.1:1/callback/",
                                             "not-a-code", std::string(43, 'a'), CancellationToken(), 5s);
  EXPECT_FALSE(badCode.Success);
  EXPECT_EQ(badCode.ErrorCode, "invalid_grant");
  EXPECT_FALSE(badCode.Error.value_or("").empty());
  // invalid_grant counts as a call for a new login, since repeating the same grant cannot help.
  EXPECT_TRUE(OIDCTokenService::IsInteractionRequiredError(&badCode));

  // A blank refresh token counts as a missing one.
  const OIDCTokenResult noRefresh =
      OIDCTokenService::ExchangeRefreshTokenForToken(issuer_ + "/token", "tavrin-test", " ", CancellationToken(), 5s);
  EXPECT_EQ(noRefresh.Error, Text::Get(UserTextId::OIDC_MissingRefreshToken));
}

// ---- Without the provider ----

TEST(OIDCTokenServiceTest, RedirectUriMustBeLoopbackHttpBeforeAnyNetworkAccess) {
  OIDCSessionStore store;
  OIDCChallenge challenge;
  // The .invalid domain is reserved and never resolves. Were discovery tried first, the error
  // would be about endpoints and not about the redirect address.
  challenge.Authority = "https://login.invalid";
  challenge.ClientId = "c";
  OIDCTokenAcquireOptions options;
  options.SessionStore = &store;
  int opened = 0;
  // The comma expression counts the call and then reports success.
  options.OpenBrowser = [&](const std::string&) { return ++opened, true; };
  struct Case {
    std::optional<std::string> uri;
    UserTextId expected;
  };
  // A blank address counts as not configured. The others are set but refused: https on loopback, a
  // public host, a private network address, and a path without scheme or host.
  for (const Case& c : {Case{std::nullopt, UserTextId::OIDC_RedirectUriNotConfigured},
                        Case{"  ", UserTextId::OIDC_RedirectUriNotConfigured},
                        Case{"https://127.0.0.1:5000/cb", UserTextId::OIDC_RedirectUriMustBeLoopbackHttp},
                        Case{"http://example.com:5000/cb", UserTextId::OIDC_RedirectUriMustBeLoopbackHttp},
                        Case{"http://10.0.0.1:5000/cb", UserTextId::OIDC_RedirectUriMustBeLoopbackHttp},
                        Case{"/cb", UserTextId::OIDC_RedirectUriMustBeLoopbackHttp}}) {
    challenge.RedirectUri = c.uri;
    const auto result = OIDCTokenService::AcquireToken("alice", &challenge, CancellationToken(), &options);
    EXPECT_EQ(result.Error, Text::Get(c.expected)) << c.uri.value_or("<none>");
  }
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(OIDCTokenService::AcquireToken("alice", nullptr, CancellationToken(), &options).Error,
            Text::Get(UserTextId::OIDC_MissingSsoChallenge));
}

TEST(OIDCTokenServiceTest, CodesAndRefreshTokensAreNeverSentInClearOverANetwork) {
  OIDCSessionStore store;
  OIDCChallenge challenge;
  challenge.Authority = "http://idp.example.com";  // not loopback: discovery refused
  challenge.ClientId = "c";
  // A valid redirect address, so that the errors below come from the endpoints alone.
  challenge.RedirectUri = "http://127.0.0.1:5000/cb/";
  OIDCTokenAcquireOptions options;
  options.SessionStore = &store;
  int opened = 0;
  options.OpenBrowser = [&](const std::string&) { return ++opened, true; };
  EXPECT_EQ(OIDCTokenService::AcquireToken("alice", &challenge, CancellationToken(), &options).Error,
            Text::Get(UserTextId::OIDC_FailedToResolveEndpoints));
  EXPECT_FALSE(OIDCTokenService::FetchOidcMetadata("http://idp.example.com", CancellationToken(), 1s));

  // With both endpoints named by the challenge, the https authorization endpoint does not make up
  // for the plain http token endpoint, where code and refresh token would be sent.
  challenge.AuthorizeEndpoint = "https://idp.example.com/authorize";
  challenge.TokenEndpoint = "http://idp.example.com/token";
  EXPECT_EQ(OIDCTokenService::AcquireToken("alice", &challenge, CancellationToken(), &options).Error,
            Text::Get(UserTextId::OIDC_MissingOidcEndpoints));
  EXPECT_EQ(opened, 0);
  // The exchange makes its own check, so a direct caller is refused as well.
  const auto refused = OIDCTokenService::ExchangeRefreshTokenForToken("http://idp.example.com/token", "c", "rt",
                                                                      CancellationToken(), 1s);
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.ErrorCode, "insecure_token_endpoint");

  EXPECT_TRUE(IsSecureOrLoopbackEndpoint("https://idp.example.com/token"));
  EXPECT_TRUE(IsSecureOrLoopbackEndpoint("http://127.0.0.1:8080/token"));
  EXPECT_TRUE(IsSecureOrLoopbackEndpoint("http://localhost/token"));
  EXPECT_TRUE(IsSecureOrLoopbackEndpoint("http://[::1]:80/token"));
  EXPECT_FALSE(IsSecureOrLoopbackEndpoint("http://127.0.0.1.example.com/token"));
  // A loopback host does not help a scheme other than http or https.
  EXPECT_FALSE(IsSecureOrLoopbackEndpoint("ftp://127.0.0.1/token"));
}

TEST(OIDCTokenServiceTest, BrowserOpensOnlyHttpAndHttpsAddresses) {
  // Besides other schemes, this covers text that a launcher could take for an option ("-h"), an
  // empty address and a relative one.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-h", "ftp://host/x", "", "/relative"})
    EXPECT_FALSE(OIDCTokenService::OpenBrowserUrl(url)) << url;
  // An http address goes to $BROWSER as one argument, without a shell.
  const fs::path dir = fs::temp_directory_path() / ("tavrin-browser-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path script = dir / "browser.sh";
  const fs::path out = dir / "args";
  {
    std::ofstream s(script);
    // The script writes its argument count and its first argument, each on a line of its own, so
    // an address split into several arguments would show.
    s << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << out.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  const char* previous = std::getenv("BROWSER");
  // Copied because setenv may invalidate the pointer that getenv returned; after that, previous
  // serves only to tell whether the variable was set.
  const std::string saved = previous ? previous : "";
  setenv("BROWSER", script.c_str(), 1);
  // '&', '$(', ';' and '|' would each be acted on by a shell; the script must receive them
  // unchanged.
  const std::string url = "http://127.0.0.1:1/auth?a=1&b=$(touch%20pwned);x|y";
  EXPECT_TRUE(OIDCTokenService::OpenBrowserUrl(url));
  std::string text;
  // The script runs on its own after OpenBrowserUrl returns, so its output is polled for up to 200
  // times 10 ms, or 2 s. Text that does not yet end in a newline is dropped and read again.
  for (int i = 0; i < 200 && text.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(out);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() != '\n') text.clear();
  }
  // Later tests in this process must find the variable as it was, unset included.
  if (previous)
    setenv("BROWSER", saved.c_str(), 1);
  else
    unsetenv("BROWSER");
  EXPECT_EQ(text, "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
  fs::remove_all(dir);
}

TEST(OIDCTokenServiceTest, ScopesQueriesAndAddresses) {
  OIDCChallenge challenge;
  struct Case {
    std::optional<std::string> scopes;
    bool allowRefresh;
    std::string expected;
  };
  // Absent or blank scopes give the default set. offline_access is appended only when refresh is
  // allowed and no spelling of it is there already, so "openid OFFLINE_ACCESS" stays as it is.
  for (const Case& c : {Case{std::nullopt, true, "openid profile email offline_access"},
                        Case{"openid profile", true, "openid profile offline_access"},
                        Case{"openid OFFLINE_ACCESS", true, "openid OFFLINE_ACCESS"},
                        Case{"openid profile", false, "openid profile"}, Case{" ", false, "openid profile email"}}) {
    challenge.Scopes = c.scopes;
    EXPECT_EQ(OIDCTokenService::BuildScopes(challenge, c.allowRefresh), c.expected);
  }

  challenge.ClientId = "my client";
  challenge.Nonce = "n";
  // The endpoint has a query of its own, so the parameters are joined with '&' and not a second
  // '?'. Values are percent-encoded: a space becomes %20 and '+' becomes %2B, which keeps it from
  // being read as a space.
  EXPECT_EQ(
      OIDCTokenService::BuildAuthorizeUrl("https://idp/authorize?tenant=x", challenge, "http://127.0.0.1:5/cb/",
                                          "openid profile", "st", "none", "a+b@c", std::string("cc")),
      "https://idp/authorize?tenant=x&response_type=code&client_id=my%20client&redirect_uri=http%3A%2F%2F127.0.0.1"
      "%3A5%2Fcb%2F&scope=openid%20profile&state=st&nonce=n&prompt=none&login_hint=a%2Bb%40c&code_challenge=cc"
      "&code_challenge_method=S256");
  challenge.RequirePkce = false;
  challenge.Nonce.reset();
  // Without a nonce, prompt, login hint and code challenge, their parameters are left out
  // altogether and not sent empty.
  EXPECT_EQ(OIDCTokenService::BuildAuthorizeUrl("https://idp/a", challenge, "r", "s", "t", "", "", std::nullopt),
            "https://idp/a?response_type=code&client_id=my%20client&redirect_uri=r&scope=s&state=t");

  // The leading '?' is skipped, %2F becomes '/', and '+' stays a plus. Names ignore case and the
  // later one wins, so state reads 2. "e=" gives an empty value, while "noeq", having no '=', is
  // not found.
  const auto q = OIDCTokenService::ParseQuery("?Code=a%2Fb+c&&=x&noeq&state=1&STATE=2&e=");
  EXPECT_EQ(OIDCTokenService::GetQueryValue(q, "code"), "a/b+c");
  EXPECT_EQ(OIDCTokenService::GetQueryValue(q, "state"), "2");
  EXPECT_EQ(OIDCTokenService::GetQueryValue(q, "e"), "");
  EXPECT_FALSE(OIDCTokenService::GetQueryValue(q, "noeq"));

  // Base64url of the SHA-256 of the verifier's text (as `openssl dgst -sha256 -binary | base64` gives it).
  EXPECT_EQ(OIDCTokenService::GenerateCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWt-FqdY"),
            "gz50FIb62SB6pwWE0DFaexZ3TEBLQ3khmlWh22yXNgY");
  EXPECT_EQ(OIDCTokenService::GenerateBase64UrlToken(32).size(), 43u);
  EXPECT_NE(OIDCTokenService::GenerateBase64UrlToken(16), OIDCTokenService::GenerateBase64UrlToken(16));
}

TEST(OIDCTokenServiceTest, IdTokenClaimsAndUserMatching) {
  const std::string jwt =
      testing::MakeUnsignedJwt(R"({"exp":1700000000,"preferred_username":"  Alice ","groups":["a","b"],"n":5})");
  const auto exp = OIDCTokenService::TryGetJwtExpiry(jwt);
  ASSERT_TRUE(exp);
  // The exp claim counts seconds since the Unix epoch; here it is turned into ticks on top of the
  // epoch's own tick count.
  EXPECT_EQ(exp->Ticks, DateTime::UnixEpochTicks + 1700000000LL * DateTime::TicksPerSecond);
  EXPECT_EQ(exp->OffsetMinutes, 0);
  // A claim that is not a string comes back as its JSON text.
  EXPECT_EQ(OIDCTokenService::TryGetJwtStringClaim(jwt, "groups"), R"(["a","b"])");
  EXPECT_EQ(OIDCTokenService::TryGetJwtStringClaim(jwt, "n"), "5");
  EXPECT_FALSE(OIDCTokenService::TryGetJwtStringClaim("nodots", "n"));
  // An exp that is text or has a fraction gives no expiry; it is neither converted nor rounded.
  EXPECT_FALSE(OIDCTokenService::TryGetJwtExpiry(testing::MakeUnsignedJwt(R"({"exp":"soon"})")));
  EXPECT_FALSE(OIDCTokenService::TryGetJwtExpiry(testing::MakeUnsignedJwt(R"({"exp":1.5})")));

  OIDCChallenge challenge;
  OIDCTokenResult token;
  token.Success = true;
  token.IdToken = jwt;
  std::string detail;
  // The claim's value is "  Alice ": surrounding blanks and case are ignored in the comparison,
  // but the detail text below quotes it unchanged.
  EXPECT_TRUE(OIDCTokenService::IsTokenForUser(&token, "alice", challenge, detail));
  EXPECT_FALSE(OIDCTokenService::IsTokenForUser(&token, "bob", challenge, detail));
  EXPECT_EQ(detail, "Claim 'preferred_username'='  Alice ', expected 'bob'.");
  // A claim named by the challenge replaces preferred_username entirely; the token still has that
  // one, yet it is not used as a fallback.
  challenge.UserNameClaim = "email";
  EXPECT_FALSE(OIDCTokenService::IsTokenForUser(&token, "alice", challenge, detail));
  EXPECT_EQ(detail, "Token is missing claim 'email'.");
  EXPECT_FALSE(OIDCTokenService::IsTokenForUser(nullptr, "alice", challenge, detail));
  EXPECT_EQ(detail, "Token is missing id_token.");

  OIDCTokenResult failure;
  EXPECT_FALSE(OIDCTokenService::IsInteractionRequiredError(&failure));
  // With no error code, the message text is searched, ignoring case.
  failure.Error = "Login_Required by policy";
  EXPECT_TRUE(OIDCTokenService::IsInteractionRequiredError(&failure));
  // Once a code is set it alone decides: the text still says login_required, but access_denied
  // does not ask for a new login.
  failure.ErrorCode = "access_denied";
  EXPECT_FALSE(OIDCTokenService::IsInteractionRequiredError(&failure));
  EXPECT_FALSE(OIDCTokenService::IsInteractionRequiredError(nullptr));
}

}  // namespace
}  // namespace tavrin
