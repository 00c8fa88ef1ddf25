/*
 * Makes the name and password of a temporary administrator, and the requests that create and
 * delete that user. Both requests take the same Name, so the deletion has to come from the object
 * that made the creation request, or from a copy of it.
 */
#include "tavhost/TemporaryAdministrator.h"

#include <algorithm>

#include "Common/Json/JsonTypes.h"
#include "Common/crypto/Crypto.h"
#include "TavrinSCM/admin/Users.h"

namespace tavrin {

TemporaryAdministrator TemporaryAdministrator::Make() {
  std::string guid = NewGuidString();
  std::erase(guid, '-');
  std::transform(guid.begin(), guid.end(), guid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Base64 turns the generated bytes into text that can serve as a password.
  return {"temp-admin-" + guid, Base64Encode(Crypto::GenerateIV())};
}

std::shared_ptr<CreateUserRequest> TemporaryAdministrator::CreateRequest() const {
  const std::string admin(UserDatabase::AdminGroupName);
  auto request = std::make_shared<CreateUserRequest>(Name, Name, std::string(UserDatabase::PasswordAuthMethod),
                                                     Password, false, std::nullopt, admin, NullableStringList{admin});
  request->TempUser = true;
  return request;
}

std::shared_ptr<DeleteUserRequest> TemporaryAdministrator::DeleteRequest() const {
  return std::make_shared<DeleteUserRequest>(Name);
}

}  // namespace tavrin
