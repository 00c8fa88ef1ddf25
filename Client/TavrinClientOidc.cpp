// TavrinClient operations on the server's OpenID Connect settings (administrators only).
#include "Client/TavrinClient.h"
#include "Client/TavrinClientExecute.h"
#include "TavrinSCM/admin/ServerQueries.h"

namespace tavrin {

// Reads and replaces the OpenID Connect settings with one request each, neither of which has
// Execute check for a link. The update does its own check for a faulted connection first, while
// the read goes straight to Execute.
GetOpenIdConnectConfigurationResult TavrinClient::GetOpenIdConnectConfiguration() {
  const CommandText command{DiagTextId::TavrinClient_Log_Command_GetOpenIdConnectConfiguration, std::nullopt, {}};
  return Execute<GetOpenIdConnectConfigurationResult>(std::make_shared<GetOpenIdConnectConfigurationRequest>(),
                                                      {std::nullopt, ResultCode::Timeout, ResultCode::Failed},
                                                      &command);
}

TavrinResult TavrinClient::UpdateOpenIdConnectConfiguration(const std::optional<OIDCConfiguration>& configuration) {
  // Tested before the argument, so a faulted connection with an empty configuration gives
  // ConnectionLost, not InvalidParameters.
  if (IsConnectionFaulted()) return TavrinResult(ResultCode::ConnectionLost);
  // Nothing to send: refused here, unsent and unlogged.
  if (!configuration) return TavrinResult(ResultCode::InvalidParameters);
  // Carries no arguments, so the log text shows that an update was tried but none of its settings.
  const CommandText command{DiagTextId::TavrinClient_Log_Command_UpdateOpenIdConnectConfiguration, std::nullopt, {}};
  return Execute<TavrinResult>(std::make_shared<UpdateOpenIdConnectConfigurationRequest>(configuration),
                               {std::nullopt, ResultCode::Timeout, ResultCode::Failed}, &command);
}

}  // namespace tavrin
