/*
 * Gives OIDCTokenResult its JSON form and its test for success.
 */
#include "Common/oidc/OIDCTokenResult.h"

#include "Common/text/WhiteSpace.h"

namespace tavrin {

// Built once and reused. The order of the calls is the order of the members in the text, and the
// tokens are marked Secret.
TAVRIN_JSON_CONTRACT(OIDCTokenResult) {
  static const json::TypeInfo& info = json::RecordContract<OIDCTokenResult>("OIDCTokenResult")
                                          .Member("Success", &OIDCTokenResult::Success)
                                          .Member("Error", &OIDCTokenResult::Error)
                                          .Member("ErrorCode", &OIDCTokenResult::ErrorCode)
                                          .Member("IdToken", &OIDCTokenResult::IdToken, json::Secret)
                                          .Member("AccessToken", &OIDCTokenResult::AccessToken, json::Secret)
                                          .Member("RefreshToken", &OIDCTokenResult::RefreshToken, json::Secret)
                                          .Member("ExpiresAt", &OIDCTokenResult::ExpiresAt)
                                          .Build();
  return info;
}

// The flag alone is not enough, because the later user check reads its claim from the ID token.
bool OIDCTokenResult::HasSucceeded() const { return Success && IdToken && !IsBlank(*IdToken); }

}  // namespace tavrin
