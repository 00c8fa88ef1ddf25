// The server login binding: one log-in routine for every server command, login and logout.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "Client/TavrinClient.h"
#include "Common/crypto/CertificateReference.h"
#include "Common/crypto/Crypto.h"
#include "Common/crypto/LogInToken.h"
#include "Common/oidc/OIDCSessionStore.h"
#include "Common/oidc/OIDCTokenService.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/admin/ServerQueries.h"
#include "tavcli/Tavcli.h"
#include "tavcli/TavcliConsole.h"
#include "tavcli/TavcliFailures.h"
#include "tavcli/TavcliSettings.h"

namespace tavrin {

namespace {

// Turns a saved binding and the command's options into a logged-in client, and removes the saved
// files again on logout. The log-in routine runs in a fixed order: load what was saved, let
// options replace it, check the result, connect, then write the binding back. Its interactive flag
// separates `login` from the other commands: with it the routine may ask for a password or for
// trust in an unknown certificate, and it saves the binding even when nothing changed. The OpenID
// Connect handler built on the way shares a small state object with the routine, which tells it
// after the log-in whether the session store was used.
bool OidcDiagnosticsEnabled() {
  // An unset variable means off; "TRUE" and "Yes" switch it on because case is ignored, while "0"
  // or other text leaves it off.
  const char* value = std::getenv("TAVCLI_OIDC_DEBUG");
  if (!value) return false;
  const std::string_view text(value);
  for (auto word : {"1", "true", "yes", "on"})
    if (NameComparison::EqualsIgnoreCase(text, word)) return true;
  return false;
}

// The server's name and GUID for the saved binding; empty when the server cannot tell.
void FetchServerIdentity(TavrinClient& client, std::optional<std::string>& name, std::optional<std::string>& guid) {
  // A failed query leaves both values empty and the log-in still counts. A binding without a name
  // or GUID is not taken as fresh, so the next server command asks again.
  GetServerInfoResult info = client.GetServerInfo();
  if (info.Code != ResultCode::Ok) return;
  name = info.Name;
  guid = info.GUID;
}

}  // namespace

// The caller owns the returned client. Null means the log-in stopped and the reason has already
// been written to the error stream, so callers just return exit code 1.
std::unique_ptr<TavrinClient> TAVCLI::CreateTavrinClientAndLogIn(const ParsedArgs& args, bool interactive) {
  // 1-2. The saved binding.
  std::string endpoint;
  std::string user;
  std::optional<TavrinKey> userKey;
  bool mustTrust = false;
  std::optional<CertificateReference> certificateReference;
  std::optional<std::string> savedThumbprint;
  const std::unique_ptr<LogInToken> saved =
      Utils::LoadFromLogInToken(endpoint, user, userKey, mustTrust, certificateReference, savedThumbprint);
  // These copies are taken before the options change the originals; the freshness test at the end
  // compares what was stored with what was really used.
  const std::optional<TavrinKey> savedKey = userKey;
  const std::optional<CertificateReference> savedReference = certificateReference;
  X509Certificate clientCertificate;
  // Why the certificate the user named could not be loaded: the log-in then stops with it rather
  // than present another certificate, which a server that pins the user's would refuse unexplained.
  std::optional<std::string> certificateProblem;
  // The last load decides: it replaces the certificate and also clears the problem of an earlier
  // one. If the saved file is gone but --certthumbprint loads, the log-in goes on with the latter.
  const auto load = [&](CertificateReference& reference) {
    clientCertificate = reference.LoadX509Certificate();
    certificateProblem.reset();
    if (!clientCertificate) certificateProblem = reference.LoadError.value_or("The client certificate was not loaded.");
  };
  if (certificateReference && certificateReference->CertificateSource != CertificateReference::Source::None)
    load(*certificateReference);
  std::optional<std::string> expectedThumbprint = savedThumbprint;

  // 3-9. Options replace what was saved.
  if (auto server = args.NonBlankOption("server")) endpoint = *server;
  if (auto option = args.NonBlankOption("user")) {
    // The saved key belongs to the saved user, so naming another one drops it: with "alice" saved,
    // --user:bob goes on without a key until --pass, the prompt or the placeholder supplies one.
    if (!user.empty() && user != *option) {
      userKey.reset();
      clientCertificate = X509Certificate();
      certificateProblem.reset();
    }
    user = *option;
  }
  const auto password = args.NonBlankOption("pass");
  // This has to follow the user option, whose change of user would otherwise throw away the key
  // made from the password given here.
  if (password) userKey = Crypto::GenerateTavrinKey(*password);
  if (args.NonBlankOption("trustedservercert")) {
    bool value = mustTrust;
    if (args.TryGetBool("trustedservercert", mustTrust, value)) mustTrust = value;
  }
  bool thumbprintOptionPresent = false;
  bool acceptPresented = false;
  if (auto thumbprint = args.NonBlankOption("servercertthumbprint")) {
    thumbprintOptionPresent = true;
    const std::string trimmed(TrimBlank(*thumbprint));
    // Dropping the saved thumbprint is what makes "accept" work: with none expected, the approval
    // callback further down is installed and agrees to the certificate the server presents.
    if (interactive && NameComparison::EqualsIgnoreCase(trimmed, "accept")) {
      acceptPresented = true;
      expectedThumbprint.reset();
    } else {
      expectedThumbprint = trimmed;
    }
  }
  if (auto storeThumbprint = args.NonBlankOption("certthumbprint")) {
    CertificateReference reference;
    reference.CertificateSource = CertificateReference::Source::Store;
    reference.CertificateStoreThumbprint = *storeThumbprint;
    load(reference);
    certificateReference = reference;
  }
  auto pfx = args.NonBlankOption("certpfx");
  auto pfxPassword = args.NonBlankOption("certpfxpwd");
  // Path and password are needed together. Because this comes after the store option, the file's
  // certificate wins when both kinds are given.
  if (pfx && pfxPassword) {
    CertificateReference reference;
    reference.CertificateSource = CertificateReference::Source::File;
    reference.CertificateFileLocation = *pfx;
    reference.CertificateFilePassword = *pfxPassword;
    load(reference);
    certificateReference = reference;
  }

  // 10-11. What must be known before connecting.
  if (IsBlank(endpoint)) {
    Console::Err("Server not set");
    Console::Err(failure_notes::kNotLoggedIn);
    return nullptr;
  }
  if (IsBlank(user)) {
    Console::Err("User not set");
    Console::Err(failure_notes::kNotLoggedIn);
    return nullptr;
  }
  if (const auto problem = failure_notes::EndpointProblem(endpoint)) {
    Console::Err("Invalid value for: server (expected <host:port>; " + *problem + ")");
    return nullptr;
  }
  if (interactive) {
    // An explicit thumbprint contradicts chain validation and is refused, whereas a thumbprint
    // that was merely saved is dropped just below, so a user can move to chain validation without
    // logging out first.
    if (mustTrust && thumbprintOptionPresent) {
      Console::Err("Trusted server certificate validation cannot be combined with --servercertthumbprint.");
      return nullptr;
    }
    if (mustTrust) {
      // Without a known thumbprint the server's certificate needs a yes from the user. Redirected
      // input cannot be asked, so the log-in stops here before any connection is made.
      expectedThumbprint.reset();
    } else if (!expectedThumbprint && !acceptPresented && Console::IsInputRedirected()) {
      Console::Err(
          "The server certificate is not known. Provide --servercertthumbprint:<sha256> or use "
          "--servercertthumbprint:accept to trust it without a prompt.");
      return nullptr;
    }
  }

  // Tested after every option has had its chance to load a certificate, since a later load may
  // have cleared the problem.
  if (certificateProblem) {
    Console::Err("Failed to log in");
    Console::Err(*certificateProblem);
    return nullptr;
  }

  // 12. A typed password at a terminal (when none is given or saved), else the placeholder.
  if (!userKey && interactive && !password && !Console::IsInputRedirected()) {
    // An empty answer leaves the key unset, so the placeholder below is used.
    auto typed = Console::ReadUserInput("Password for " + user + ": ", true, nullptr, true);
    if (typed && !typed->empty()) userKey = Crypto::GenerateTavrinKey(*typed);
  }
  // From here on the key holds a value, which the log-in and the save below rely on when they
  // dereference it.
  if (!userKey) userKey = Crypto::GenerateTavrinKey(TavcliSettings::PlaceholderPassword());
  // Without a certificate of the user's, the link presents the process's self-signed one, read
  // only when the server asks for a certificate (a resumed link is not asked).

  // 13-17.
  auto client = std::make_unique<TavrinClient>();
  client->Initialize("TAVCLI", endpoint);
  client->SetTlsSessionFile(appDataPath_ + "tls-sessions");
  const std::string sessionStorePath = appDataPath_ + "oidc-session-store";
  // The OpenID Connect sessions are read when the server asks for a token, and saved only then: a
  // password log-in never reads or writes them.
  struct SessionStoreUse {
    // The handler and this routine both hold this state through a shared pointer, so it lives as
    // long as either needs it. The once flag and the atomic let the handler run on another thread.
    std::once_flag loading;
    std::atomic<bool> loaded{false};
  };
  const auto sessionStore = std::make_shared<SessionStoreUse>();
  const bool diagnostics = OidcDiagnosticsEnabled();
  TavrinClient::OIDCTokenAcquireHandler tokenHandler =
      [user, diagnostics, sessionStore, sessionStorePath](
          const OIDCChallenge& challenge, const OIDCTokenAcquireContext& context,
          const CancellationToken& cancel) -> std::optional<OIDCTokenResult> {
    // A server that asks for a token several times during one log-in causes a single read of the
    // file.
    std::call_once(sessionStore->loading, [&] {
      OIDCSessionStore::Shared().LoadFromFile(sessionStorePath);
      sessionStore->loaded = true;
    });
    OIDCTokenAcquireOptions options;
    options.SessionStore = &OIDCSessionStore::Shared();
    options.PromptMode = 1;
    options.LoginHint = user;
    options.AllowRefresh = context.CanRefreshSession;
    // The log hook is set just for diagnostics, and its lines go to the error stream so that a
    // command's normal output stays unmixed.
    if (diagnostics)
      options.Log = [](const std::string& line) {
        if (!IsBlank(line)) Console::Err("[OIDC] " + line);
      };
    return OIDCTokenService::AcquireToken(user, &challenge, cancel, &options);
  };
  // The approved thumbprint is kept apart from the expected one, so that a certificate the user
  // declined is never saved.
  std::optional<std::string> agreedThumbprint;
  TavrinClient::ServerApprovalCallback confirm;
  // The callback stays empty where trust is already settled by chain validation or a known
  // thumbprint, and for commands that must not prompt.
  if (interactive && !mustTrust && !expectedThumbprint) {
    confirm = [&agreedThumbprint, acceptPresented, endpoint](const std::string& thumbprint) {
      const bool trusted = acceptPresented || ConfirmServerCertificateTrust(endpoint, thumbprint);
      if (trusted) agreedThumbprint = thumbprint;
      return trusted;
    };
  }

  // 18-20. The first Ctrl-C ends a log-in that waits for the server.
  failure_notes::NoteServer(endpoint, user);
  const CancellationToken cancellation = CommandCancellation();
  TavrinResult result = client->Login(user, *userKey, mustTrust, clientCertificate, tokenHandler, cancellation, 300000,
                                      expectedThumbprint, confirm);
  if (result.Code != ResultCode::Ok) {
    // Cancellation is tested first, or it would be reported as a failed log-in. Both tests are
    // needed: CancelCommand cancels the token without setting the flag that CancelRequested reads.
    if (CancelRequested() || cancellation.IsCancellationRequested()) {
      Console::Err("Failed to log in: cancelled");
      return nullptr;
    }
    // A server that is not there is named as such, not as a bare result code.
    std::string reason;
    // The extra reachability test runs just after a connection failure; a server that can be
    // reached falls through to the result code and its message.
    if (failure_notes::IsConnectionFailure(result) && !failure_notes::CanReachServer(endpoint, reason)) {
      Console::Err("Failed to log in: " + failure_notes::CannotReach(endpoint, reason));
      return nullptr;
    }
    Console::Err("Failed to log in");
    Console::Err("Login result code: " + ResultCodeName(result.Code));
    if (result.Msg && !IsBlank(*result.Msg))
      Console::Err("Login result message: " + *result.Msg);
    else if (result.MsgKey && !IsBlank(*result.MsgKey))
      Console::Err("Login result message key: " + *result.MsgKey);
    return nullptr;
  }
  // At most one source applies: a thumbprint is agreed to when none was expected. With chain
  // validation in `login` both are empty and none is saved.
  std::optional<std::string> thumbprintToSave = expectedThumbprint;
  if (agreedThumbprint) thumbprintToSave = agreedThumbprint;
  // Null stands for "no client certificate". The pointer refers to the local reference above and
  // must not be kept past this call.
  const CertificateReference* reference =
      certificateReference && certificateReference->CertificateSource != CertificateReference::Source::None
          ? &*certificateReference
          : nullptr;
  // `login` always saves; the other commands leave a binding just saved with the same content and
  // the server's identity (which is asked for only when saving).
  const bool fresh = saved && saved->ServerName && saved->ServerGUID &&
                     Utils::LogInTokenIsFreshWith(*saved, savedKey, savedReference, endpoint, user, *userKey, mustTrust,
                                                  reference, thumbprintToSave);
  if (interactive || !fresh) {
    std::optional<std::string> serverName;
    std::optional<std::string> serverGuid;
    FetchServerIdentity(*client, serverName, serverGuid);
    // A failed save is a warning in the log and not an error: the log-in itself succeeded and the
    // command can use the client.
    if (!Utils::SaveLogInToken(endpoint, user, *userKey, mustTrust, reference, serverName, serverGuid,
                               thumbprintToSave))
      logger_->Warn("The login binding could not be saved.");
  }
  // After a password log-in the loaded flag is false, so the test ends there and the store file is
  // not touched.
  if (sessionStore->loaded && !OIDCSessionStore::Shared().SaveToFileWhenChanged(sessionStorePath))
    logger_->Warn("The OpenID Connect session store could not be saved.");
  return client;
}

// Runs inside Login through the approval callback. The question goes to the error stream; end of
// input, an empty line or anything but "y" or "yes" in either case means no.
bool TAVCLI::ConfirmServerCertificateTrust(const std::string& endpoint, const std::string& thumbprint) {
  Console::Err("The server " + endpoint + " presented an unknown certificate.");
  Console::Err("SHA-256: " + thumbprint);
  Console::ErrText("Trust this certificate from now on? [y/N] ");
  auto answer = Console::ReadLine();
  if (!answer) return false;
  return NameComparison::EqualsIgnoreCase(*answer, "y") || NameComparison::EqualsIgnoreCase(*answer, "yes");
}

// The client is dropped as soon as it has been tested; what `login` leaves behind is the saved
// binding.
int TAVCLI::ExecuteLogin(const ParsedArgs& args) { return CreateTavrinClientAndLogIn(args, true) ? 0 : 1; }

// Works on local files alone, without contacting the server. Having nothing to remove still ends
// with exit code 0.
int TAVCLI::ExecuteLogout(const ParsedArgs&) {
  namespace fs = std::filesystem;
  try {
    bool deleted = false;
    for (const char* file : {"token", "oidc-session-store"}) {
      const fs::path path = appDataPath_ + file;
      // The removal stands before "|| deleted" on purpose: the other way round, a first success
      // would short-circuit and leave the second file in place.
      if (fs::exists(path)) deleted = fs::remove(path) || deleted;
    }
    const fs::path sessions = appDataPath_ + "Sessions";
    if (fs::exists(sessions)) deleted = fs::remove_all(sessions) > 0 || deleted;
    Console::Out(deleted ? "Logged out." : "Not logged in.");
    return 0;
  } catch (const std::exception& e) {
    // The file functions used here throw on failure, so an error on one path leaves the later ones
    // untouched.
    Console::Err(std::string("Failed to log out: ") + e.what());
    return 1;
  }
}

void TAVCLI::PrintHelpLogin() {
  // AcceptedOptionForms reads this text as well: each "--name" in it becomes an option the command
  // accepts, and the value after the colon is what error messages suggest.
  for (const char* line : {
           "Usage:",
           "  TAVCLI login [options]",
           "",
           "Options:",
           "  --server:<host:port>            Server address",
           "  --user:<username>               Username",
           "  --pass:<password>               Password",
           "  --trustedservercert:true|false  Require server to provide a trusted certificate chain",
           "  --servercertthumbprint:<sha256|accept> Server certificate SHA-256 thumbprint",
           "                                      Prompts if no thumbprint is saved",
           "                                      Use 'accept' to trust without prompting",
           "  Trusted-chain validation and thumbprint checks cannot be combined.",
           "  --certthumbprint:<thumbprint>   Client certificate thumbprint",
           "  --certpfx:<path>                Client certificate PFX path",
           "  --certpfxpwd:<password>         Client certificate PFX password",
           "",
       })
    Console::Out(line);
}

void TAVCLI::PrintHelpLogout() {
  // With no "--name" in this text, `logout` accepts nothing beyond help, h and appdata; an option
  // such as --server is refused.
  for (const char* line : {"Usage:", "  TAVCLI logout", "", "Notes:", "  - Removes the saved login (if present).", ""})
    Console::Out(line);
}

}  // namespace tavrin
