#pragma once
// The throw-away administrator account with which the server host opens the administration views
// on the server it hosts: made inside the running engine for one opening, held only in its memory
// (it is never saved, and a link cannot ask for one), and deleted when the views close.
//
// Thread contract: a value; any thread.
#include <memory>
#include <string>

#include "TavrinSCM/admin/AdminRequests.h"

namespace tavrin {

struct TemporaryAdministrator {
  // "temp-admin-" and a new GUID as 32 lower-case hexadecimal digits: the user and the login name.
  std::string Name;
  // The Base64 text of 16 fresh random bytes (24 characters).
  std::string Password;

  static TemporaryAdministrator Make();

  // A password user in the group "Admin", held apart from the saved users.
  std::shared_ptr<CreateUserRequest> CreateRequest() const;
  std::shared_ptr<DeleteUserRequest> DeleteRequest() const;
};

}  // namespace tavrin
