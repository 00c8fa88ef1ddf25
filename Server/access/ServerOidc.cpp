// OpenID Connect on the server: the settings administration and the proof of an OpenID Connect
// challenge answer.
#include "Common/crypto/Crypto.h"
#include "Common/oidc/LoginMessages.h"
#include "Common/text/Text.h"
#include "Server/TavrinServer.h"
#include "Server/access/ServerOidcTokenValidator.h"
#include "TavrinSCM/admin/AdminRequests.h"
#include "TavrinSCM/admin/ServerQueries.h"

namespace tavrin {

std::shared_ptr<TavrinResult> TavrinServer::OnGetOpenIdConnectConfigurationRequest(RequestContext& context) {
  if (!ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal()))
    return std::make_shared<GetOpenIdConnectConfigurationResult>(ResultCode::AdminError, std::nullopt);
  return std::make_shared<GetOpenIdConnectConfigurationResult>(ResultCode::Ok, configuration_.OIDC);
}

std::shared_ptr<TavrinResult> TavrinServer::OnUpdateOpenIdConnectConfigurationRequest(RequestContext& context) {
  if (!ValidateRequestHasServerAdminPriviledge(context.User(), context.Internal()))
    return std::make_shared<TavrinResult>(ResultCode::AdminError);
  const auto* request = dynamic_cast<const UpdateOpenIdConnectConfigurationRequest*>(context.OriginalRequest().get());
  if (!request) return std::make_shared<TavrinResult>(ResultCode::InvalidParameters);
  configuration_.OIDC = request->Configuration ? *request->Configuration : OIDCConfiguration();
  const bool saved = SaveConfiguration();
  DiagLogExtensions::DiagInfo(logger_, DiagTextId::TavrinServer_Log_UserUpdatedOIDCConfiguration,
                              PrintableName(context.User()));
  // The new settings are in effect for the next log-in; a failed save is reported, never
  // answered as success.
  if (!saved) {
    return std::make_shared<TavrinResult>(ResultCode::Failed,
                                          std::string("The change could not be saved on the server."));
  }
  return std::make_shared<TavrinResult>(ResultCode::Ok);
}

bool TavrinServer::ProveOpenIdConnectAnswer(const User& user, const std::string& requestUser,
                                            const OIDCChallenge& challenge,
                                            const LogInChallengeResponseRequest& request, std::string& reason) {
  if (!configuration_.OIDC) {
    reason = "no OpenID Connect settings";
    return false;
  }
  const std::string token = OIDCTokenValidator::TokenOfResponse(request.Response.value_or(""));

  // A client that proves it holds the key of the user's session may present a token obtained
  // before this challenge (without its nonce).
  std::optional<std::string> expectedNonce = challenge.Nonce.value_or("");
  if (challenge.SessionRefreshChallenge && request.SessionRefreshResponse) {
    std::optional<TavrinKey> sessionKey;
    {
      std::lock_guard guard(sessionsLock_);
      if (auto it = sessions_.find(user.Id); it != sessions_.end()) sessionKey = it->second.SessionKey;
    }
    if (ValidateChallenge(user, *challenge.SessionRefreshChallenge, *request.SessionRefreshResponse, sessionKey)) {
      expectedNonce.reset();
    }
  }

  std::string error;
  if (!OIDCTokenValidator::ValidateIdToken(token, &*configuration_.OIDC, requestUser, expectedNonce, error)) {
    reason = "ID token refused: " + error;
    return false;
  }
  return true;
}

}  // namespace tavrin
