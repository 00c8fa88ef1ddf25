/*
 * Maps the server's stored records to JSON, one named field per member. Each contract is built on
 * first use, kept in a function-local static and returned by reference on later calls. The quoted
 * names are the stored format, so renaming one would cut off the values already saved under it.
 */
#include "TavrinSCM/admin/ServerRecords.h"

namespace tavrin {

TAVRIN_JSON_CONTRACT(OIDCConfiguration) {
  using C = OIDCConfiguration;
  static const auto& info = json::RecordContract<C>("OIDCConfiguration")
                                .Member("Authority", &C::Authority)
                                .Member("ClientId", &C::ClientId)
                                .Member("Audience", &C::Audience)
                                .Member("Scopes", &C::Scopes)
                                .Member("AuthorizeEndpoint", &C::AuthorizeEndpoint)
                                .Member("TokenEndpoint", &C::TokenEndpoint)
                                .Member("RedirectUri", &C::RedirectUri)
                                .Member("RequirePkce", &C::RequirePkce, json::AlwaysWrite)
                                .Member("UserNameClaim", &C::UserNameClaim)
                                .Member("Issuer", &C::Issuer)
                                .Member("ClockSkewSeconds", &C::ClockSkewSeconds, json::AlwaysWrite)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(ServerConfiguration) {
  using C = ServerConfiguration;
  // OIDC is a record of its own and is nested here as one member, so its fields do not mix with
  // the server's Name and GUID.
  static const auto& info = json::RecordContract<C>("ServerConfiguration")
                                .Member("OIDC", &C::OIDC)
                                .Member("Name", &C::Name)
                                .Member("GUID", &C::GUID)
                                .Member("Version", &C::Version)
                                .Build();
  return info;
}

TAVRIN_JSON_CONTRACT(ServerIdContainer) {
  // The only stored state of the sequence; a new container starts at FirstId, 1000.
  static const auto& info = json::RecordContract<ServerIdContainer>("ServerIdContainer")
                                .Member("NextAvailableId", &ServerIdContainer::NextAvailableId)
                                .Build();
  return info;
}

}  // namespace tavrin
