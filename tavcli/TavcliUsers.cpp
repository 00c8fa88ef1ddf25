// User and group administration commands.
#include <algorithm>
#include <map>

#include "Client/TavrinClient.h"
#include "Common/Json/JsonUtils.h"
#include "Common/base/TavrinRequest.h"
#include "Common/text/LocalDateTime.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/admin/Users.h"
#include "tavcli/Tavcli.h"
#include "tavcli/TavcliConsole.h"

namespace tavrin {

namespace {

using Validation = TavrinRequest::Validation;

// Returns an owned string, so the result stays usable after the text behind the view is gone.
std::string Trimmed(std::string_view text) { return std::string(TrimBlank(text)); }

// Shared by create-user and edit-user so that both refuse a bad thumbprint with the same words.
constexpr std::string_view kThumbprintError =
    "Invalid value for: usercertthumbprint (expected a SHA-256 thumbprint with 64 hexadecimal characters)";

// Writes one console line per entry; an empty entry gives a blank line, which the help texts use
// to part their sections.
void PrintLines(std::initializer_list<const char*> lines) {
  for (const char* line : lines) Console::Out(line);
}

// Closes each help text in this file with the same login options under the caller's heading. Every
// command here logs in, so a change to these options belongs here and not in the single help
// texts.
void PrintAuthLines(const char* heading) {
  PrintLines({heading, "  --server:<host:port>", "  --user:<username>", "  --pass:<password>",
              "  --trustedservercert:true|false", "  --certthumbprint:<thumbprint>", "  --certpfx:<path>",
              "  --certpfxpwd:<password>", ""});
}

constexpr const char* kAuthHeading = "Auth options (if no saved binding exists):";

// The one ordering used for sorted output here. It wraps the same comparer that keys the group set
// and the group index, so sorting and lookup agree on case.
bool LessIgnoreCase(const std::string& a, const std::string& b) { return IgnoreCaseLess()(a, b); }

// "password" or "sso" (any case, trimmed) as the method name; nothing for anything else.
std::optional<std::string> ParseAuthMethod(std::string_view value) {
  // The result is the UserDatabase constant, not the typed text, which lets callers compare it
  // with == afterwards. " SSO " therefore comes back as SsoAuthMethod, while "ldap" gives nothing.
  const std::string_view trimmed = TrimBlank(value);
  if (NameComparison::EqualsIgnoreCase(trimmed, "password")) return std::string(UserDatabase::PasswordAuthMethod);
  if (NameComparison::EqualsIgnoreCase(trimmed, "sso")) return std::string(UserDatabase::SsoAuthMethod);
  return std::nullopt;
}

// UTC ticks as local "yyyy-MM-dd HH:mm:ss"; "<none>" for no time.
std::string TimeText(std::int64_t ticks) {
  // Zero and negative ticks count as no time. Positive ticks that can't be formatted show as
  // "<invalid>", so a listing still prints its line.
  if (ticks <= 0) return "<none>";
  return FormatLocalDateTime(ticks).value_or("<invalid>");
}

// A user stored without a method, or with a blank one, is shown as "Password".
std::string AuthText(const User& user) {
  return user.AuthMethod && !IsBlank(*user.AuthMethod) ? *user.AuthMethod : std::string("Password");
}

// Combines two independent settings, the required trusted chain and the pinned thumbprint, into
// one of four words. With the chain required and pin AB12 the text is "trusted and pinned (AB12)";
// with neither it is "optional". The thumbprint is dereferenced only when pinned, which has
// already ruled out a missing value.
std::string CertText(const User& user) {
  const bool pinned = user.CertificateThumbprint && !IsBlank(*user.CertificateThumbprint);
  std::string text =
      user.MustProvideValidCertificate ? (pinned ? "trusted and pinned" : "trusted") : (pinned ? "pinned" : "optional");
  if (pinned) text += " (" + *user.CertificateThumbprint + ")";
  return text;
}

// Names sorted ignoring case, duplicates (ignoring case) removed, joined by ","; "<none>" when none.
std::string JoinNames(std::vector<std::string> names) {
  // The sort must come first, because std::unique drops only neighbours. From "dev", "Artists",
  // "DEV" it leaves Artists and one spelling of dev; which spelling survives is not fixed, since
  // std::sort does not keep the order of equal names.
  std::sort(names.begin(), names.end(), LessIgnoreCase);
  names.erase(
      std::unique(names.begin(), names.end(),
                  [](const std::string& a, const std::string& b) { return NameComparison::EqualsIgnoreCase(a, b); }),
      names.end());
  if (names.empty()) return "<none>";
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

// Unlike JoinNames, keeps the caller's order and every entry, for messages that echo what the user
// typed.
std::string JoinPlain(const std::vector<std::string>& names) {
  if (names.empty()) return "<none>";
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

// Reads and indexes the user database; the exit code (0 when the database is in `database`).
int ReadUserDatabase(TavrinClient& client, UserDatabase& database) {
  // On any non-zero return the reason has already been written, so callers just pass the code on.
  // A failed request takes its exit code from the result, while a reply that can't be decoded
  // gives 1.
  GetUserDatabaseResult result = client.GetUserDatabase();
  if (result.Code != ResultCode::Ok) {
    TAVCLI::PrintResult(result);
    return TAVCLI::ExitCodeFromResult(result);
  }
  auto decoded = Utils::DeserializeFromJsonString<UserDatabase>(result.jsonUserDatabase.value_or(""));
  if (!decoded) {
    Console::Err("Failed to deserialize user database.");
    return 1;
  }
  // The caller's database is replaced only after decoding succeeded, and Initialize runs on the
  // final object before any caller looks up groups in it.
  database = std::move(*decoded);
  database.Initialize();
  return 0;
}

// The pointer refers into the database, so it is valid only while the caller keeps that database
// alive and its user list unchanged. Null entries and users without a name are passed over, and
// the first match wins. Null means no such user.
const User* FindUserIgnoringCase(const UserDatabase& database, std::string_view name) {
  if (!database.Users) return nullptr;
  for (const auto& user : *database.Users)
    if (user && user->Name && !IsBlank(*user->Name) && NameComparison::EqualsIgnoreCase(*user->Name, name))
      return user.get();
  return nullptr;
}

// A required user-name option: the trimmed name, or the refusal written and nothing.
std::optional<std::string> RequiredUserName(const TAVCLI::ParsedArgs& args) {
  // An absent option and a blank one both count as missing. The rule is checked on the trimmed
  // name, the same text that is returned, so callers must use the result and not the raw option.
  // On nothing the message is already written and callers return 2.
  auto value = args.NonBlankOption("username");
  if (!value) {
    Console::Err("Missing required option: username");
    return std::nullopt;
  }
  std::string name = Trimmed(*value);
  if (!Validation::IsValidUsername(name)) {
    TAVCLI::PrintInvalidValue("username", Validation::UsernameRule);
    return std::nullopt;
  }
  return name;
}

// Group names of a list option: trimmed, blanks dropped, duplicates ignoring case removed.
std::vector<std::string> DistinctGroups(const std::vector<std::string>& names) {
  // The set only remembers what was seen, while the vector keeps the order of first appearance and
  // the first spelling. "Dev", " dev ", "", "art" becomes "Dev", "art".
  std::vector<std::string> out;
  std::set<std::string, IgnoreCaseLess> seen;
  for (const auto& name : names) {
    std::string item = Trimmed(name);
    if (item.empty() || !seen.insert(item).second) continue;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

// ---- create-user ------------------------------------------------------------------------------

int TAVCLI::ExecuteCreateUser(const ParsedArgs& args) {
  // The login precedes the option checks here, so a failed login returns 1 even if options are
  // wrong too. From then on each bad option writes one message and returns 2, and the request is
  // sent only once all of them have passed.
  auto client = CreateTavrinClientAndLogIn(args, false);
  if (!client) return 1;
  auto userName = RequiredUserName(args);
  if (!userName) return 2;
  // TryGetOption, unlike the NonBlankOption used for the user name, lets a blank value through, so
  // an absent login name is reported as missing and a blank one as invalid.
  auto loginOption = args.TryGetOption("loginname");
  if (!loginOption) {
    Console::Err("Missing required option: loginname");
    return 2;
  }
  const std::string loginName = Trimmed(*loginOption);
  if (IsBlank(*loginOption) || !Validation::IsValidLoginName(loginName)) {
    TAVCLI::PrintInvalidValue("loginname", Validation::LoginNameRule);
    return 2;
  }
  auto authOption = args.NonBlankOption("auth");
  if (!authOption) {
    Console::Err("Missing required option: auth (expected: password|sso)");
    return 2;
  }
  auto method = ParseAuthMethod(*authOption);
  if (!method) {
    Console::Err("Invalid value for: auth (expected: password|sso)");
    return 2;
  }
  // The password depends on the method parsed just above: required and checked for password users,
  // refused for sso users.
  std::string password = args.TryGetOption("password").value_or("");
  if (*method == UserDatabase::PasswordAuthMethod) {
    if (IsBlank(password)) {
      Console::Err("Missing required option: password (required when auth=password)");
      return 2;
    }
    if (!Validation::IsValidPassword(password)) {
      TAVCLI::PrintInvalidValue("password", Validation::NameRule);
      return 2;
    }
  } else {
    if (!IsBlank(password)) {
      Console::Err("Invalid option combination: password must not be provided when auth=sso");
      return 2;
    }
    // A password of blanks only gets past the check above; clearing it means an sso user is sent
    // with an empty password.
    password.clear();
  }
  auto groupOption = args.NonBlankOption("group");
  if (!groupOption) {
    Console::Err("Missing required option: group");
    return 2;
  }
  const std::string group = Trimmed(*groupOption);
  if (!Validation::IsValidGroupName(group)) {
    TAVCLI::PrintInvalidValue("group", Validation::NameRule);
    return 2;
  }
  std::vector<std::string> extraGroups;
  // The additional groups are optional, and a blank value counts as not given. The parser supplies
  // its own error text, which is printed as it stands.
  if (auto groups = args.NonBlankOption("groups")) {
    ListParse parsed = ParseGroupListOption(groups);
    if (!parsed.Ok) {
      Console::Err(parsed.Error);
      return 2;
    }
    extraGroups = std::move(parsed.Items);
  }
  // A false return means the value could not be read as a boolean, not that the setting is off;
  // the setting itself lands in requireCert.
  bool requireCert = false;
  if (!args.TryGetBool("requirecert", false, requireCert)) {
    Console::Err("Invalid boolean value for: requirecert (expected true/false or 1/0)");
    return 2;
  }
  std::optional<std::string> thumbprint;
  // A blank thumbprint is an error here, unlike in edit-user, where it clears the pin. On success
  // the variable holds the normalized form, and that is what gets sent.
  if (auto option = args.TryGetOption("usercertthumbprint")) {
    if (IsBlank(*option) || !Validation::TryNormalizeSha256Thumbprint(*option, thumbprint) || !thumbprint) {
      Console::Err(kThumbprintError);
      return 2;
    }
  }
  // The primary group goes in first, so it heads the list and its spelling wins over a repeat
  // among the additional ones. With group "dev" and groups "Dev,artists" the request carries
  // "dev", "artists".
  std::vector<std::string> all{group};
  all.insert(all.end(), extraGroups.begin(), extraGroups.end());
  NullableStringList groupList;
  for (const auto& name : DistinctGroups(all)) {
    // The primary group already passed this rule, so a refusal here comes from one of the
    // additional names. The name is printed to show which entry of the list is at fault.
    if (!Validation::IsValidGroupName(name)) {
      Console::Err("Invalid group name in groups list: " + name);
      return 2;
    }
    groupList.push_back(name);
  }
  TavrinResult result =
      client->CreateUser(*userName, loginName, *method, password, requireCert, thumbprint, group, groupList);
  if (result.Code != ResultCode::Ok) {
    PrintResult(result);
    return ExitCodeFromResult(result);
  }
  Console::Out("User created: " + *userName + "  login-name:" + loginName);
  return 0;
}

// ---- edit-user --------------------------------------------------------------------------------

int TAVCLI::ExecuteEditUser(const ParsedArgs& args) {
  // All options are checked before the login, so a usage error returns 2 without contacting the
  // server.
  auto userName = RequiredUserName(args);
  if (!userName) return 2;
  // Each setting travels as a flag plus a value. The flag tells "leave as it is" from "set to
  // this", which the value alone could not do: a requireCert of false may be a new setting or just
  // the starting value.
  bool updateLogin = false;
  std::optional<std::string> loginName;
  if (auto option = args.TryGetOption("loginname")) {
    loginName = Trimmed(*option);
    if (IsBlank(*option) || !Validation::IsValidLoginName(*loginName)) {
      TAVCLI::PrintInvalidValue("loginname", Validation::LoginNameRule);
      return 2;
    }
    updateLogin = true;
  }
  bool updateMethod = false;
  std::optional<std::string> method;
  if (auto option = args.TryGetOption("auth")) {
    // A blank method is refused as invalid rather than treated as not given, because the option
    // was present.
    method = IsBlank(*option) ? std::nullopt : ParseAuthMethod(*option);
    if (!method) {
      Console::Err("Invalid value for: auth (expected: password|sso)");
      return 2;
    }
    updateMethod = true;
  }
  bool updatePassword = false;
  std::optional<std::string> password;
  if (auto option = args.NonBlankOption("password")) {
    // The password is taken up unless this same call switches the user to sso; in that case it is
    // neither checked nor sent. The method must therefore be parsed before this step.
    if (!(method && *method == UserDatabase::SsoAuthMethod)) {
      if (!Validation::IsValidPassword(*option)) {
        TAVCLI::PrintInvalidValue("password", Validation::NameRule);
        return 2;
      }
      password = *option;
      updatePassword = true;
    }
  }
  // Switching to password sign-in needs the new password in the same call. "--auth:password"
  // alone, or with a blank password, ends here, while "--password" alone is accepted and leaves
  // the method untouched.
  if (method && *method == UserDatabase::PasswordAuthMethod && !updatePassword) {
    Console::Err("Missing required option: password (required when auth=password)");
    return 2;
  }
  bool updateRequireCert = false;
  bool requireCert = false;
  // Presence is tested separately, so that leaving the option out keeps updateRequireCert false
  // and "--requirecert:false" still counts as an edit.
  if (args.TryGetOption("requirecert")) {
    if (!args.TryGetBool("requirecert", false, requireCert)) {
      Console::Err("Invalid boolean value for: requirecert (expected true/false or 1/0)");
      return 2;
    }
    updateRequireCert = true;
  }
  bool updateThumbprint = false;
  std::optional<std::string> thumbprint;
  if (auto option = args.TryGetOption("usercertthumbprint")) {
    // Set for a blank value as well, since "--usercertthumbprint:" is an edit in its own right:
    // the blank text is sent on and, as the help says, clears the pin. Any other value must
    // normalize to a SHA-256 thumbprint.
    updateThumbprint = true;
    if (IsBlank(*option)) {
      thumbprint = *option;
    } else if (!Validation::TryNormalizeSha256Thumbprint(*option, thumbprint) || !thumbprint) {
      Console::Err(kThumbprintError);
      return 2;
    }
  }
  // Without this check a call naming only the user would log in and send a request that changes
  // nothing.
  if (!updateLogin && !updateMethod && !updatePassword && !updateRequireCert && !updateThumbprint) {
    Console::Err("At least one edit option is required: loginname, auth, password, requirecert, or usercertthumbprint");
    return 2;
  }
  auto client = CreateTavrinClientAndLogIn(args, false);
  if (!client) return 1;
  // The flags and values are positional and several share a type, so a swapped pair would still
  // compile. Keep the order in step with the declaration of EditUser.
  TavrinResult result = client->EditUser(*userName, updateLogin, loginName, updateMethod, method, updatePassword,
                                         updatePassword ? password : std::nullopt, updateRequireCert, updateThumbprint,
                                         requireCert, thumbprint);
  if (result.Code != ResultCode::Ok) {
    PrintResult(result);
    return ExitCodeFromResult(result);
  }
  Console::Out("User updated: " + *userName);
  return 0;
}

// ---- delete-user, create-user-group -----------------------------------------------------------

int TAVCLI::ExecuteDeleteUser(const ParsedArgs& args) {
  // Sends the trimmed name as typed, with no lookup in the user database first, so an unknown user
  // is reported through the server's result.
  auto client = CreateTavrinClientAndLogIn(args, false);
  if (!client) return 1;
  auto userName = RequiredUserName(args);
  if (!userName) return 2;
  TavrinResult result = client->DeleteUser(*userName);
  if (result.Code != ResultCode::Ok) {
    PrintResult(result);
    return ExitCodeFromResult(result);
  }
  Console::Out("User deleted: " + *userName);
  return 0;
}

// Logs in, then checks the name, then creates the group. The rule is applied to the trimmed name,
// which is also the one sent and printed.
int TAVCLI::ExecuteCreateUserGroup(const ParsedArgs& args) {
  auto client = CreateTavrinClientAndLogIn(args, false);
  if (!client) return 1;
  auto option = args.NonBlankOption("group");
  if (!option) {
    Console::Err("Missing required option: group");
    return 2;
  }
  const std::string group = Trimmed(*option);
  if (!Validation::IsValidGroupName(group)) {
    TAVCLI::PrintInvalidValue("group", Validation::NameRule);
    return 2;
  }
  TavrinResult result = client->CreateUserGroup(group);
  if (result.Code != ResultCode::Ok) {
    PrintResult(result);
    return ExitCodeFromResult(result);
  }
  Console::Out("User group created: " + group);
  return 0;
}

// ---- Listings ---------------------------------------------------------------------------------

int TAVCLI::ExecuteListUsers(const ParsedArgs& args) {
  // Fetches the whole user database and does the filtering, sorting and formatting locally. An
  // empty list is a normal outcome with exit code 0.
  auto client = CreateTavrinClientAndLogIn(args, false);
  if (!client) return 1;
  UserDatabase database;
  if (int code = ReadUserDatabase(*client, database)) return code;
  // These pointers borrow from the local database, which outlives them. Leaving out null and
  // nameless users here is what lets the sort and the print loop dereference Name without
  // checking.
  std::vector<const User*> users;
  if (database.Users)
    for (const auto& user : *database.Users)
      if (user && user->Name && !IsBlank(*user->Name)) users.push_back(user.get());
  if (users.empty()) {
    Console::Out("No users found.");
    return 0;
  }
  // A stable sort keeps users whose names differ only in case in their stored order, so repeated
  // listings look the same.
  std::stable_sort(users.begin(), users.end(),
                   [](const User* a, const User* b) { return LessIgnoreCase(*a->Name, *b->Name); });
  Console::Out("Users:");
  for (const User* user : users) {
    // Group ids that resolve to no named group are left out of this listing, whereas show-user
    // prints them as unknown. A user with ids 2 and 9, where only 2 is known as dev, is listed
    // here with "groups:dev".
    std::vector<std::string> groups;
    if (user->GroupIds)
      for (std::int32_t id : *user->GroupIds)
        if (const UserGroup* group = database.FindUserGroupById(id); group && group->Name && !IsBlank(*group->Name))
          groups.push_back(*group->Name);
    // A user without a login name is shown with the user name in its place.
    const std::string login = user->LoginName && !IsBlank(*user->LoginName) ? *user->LoginName : *user->Name;
    Console::Out("  " + *user->Name + "  login-name:" + login + "  auth:" + AuthText(*user) +
                 "  cert:" + CertText(*user) + "  groups:" + JoinNames(groups) +
                 "  last-access:" + TimeText(user->LastAccessTimeStamp));
  }
  return 0;
}

// Finds the user in the downloaded database, ignoring case, so "--username:ANNA" also finds "anna"
// and prints the stored spelling. An unknown user gives exit code 1, not the 2 of a usage error.
int TAVCLI::ExecuteShowUser(const ParsedArgs& args) {
  auto client = CreateTavrinClientAndLogIn(args, false);
  if (!client) return 1;
  auto userName = RequiredUserName(args);
  if (!userName) return 2;
  UserDatabase database;
  if (int code = ReadUserDatabase(*client, database)) return code;
  const User* user = FindUserIgnoringCase(database, *userName);
  if (!user) {
    Console::Err("User not found: " + *args.TryGetOption("username"));
    return 1;
  }
  const std::string name = user->Name ? *user->Name : *args.TryGetOption("username");
  std::vector<std::string> groups;
  if (user->GroupIds)
    for (std::int32_t id : *user->GroupIds) {
      // An id without a usable group stays visible: with dev as 2 and no group 9, ids 2 and 9 give
      // both "dev" and "<unknown:9>".
      const UserGroup* group = database.FindUserGroupById(id);
      if (group && group->Name && !IsBlank(*group->Name))
        groups.push_back(*group->Name);
      else
        groups.push_back("<unknown:" + std::to_string(id) + ">");
    }
  Console::Out("User:");
  PrintKeyValues({{"name", name},
                  {"login-name", user->LoginName && !IsBlank(*user->LoginName) ? *user->LoginName : name},
                  {"id", std::to_string(user->Id)},
                  {"auth", AuthText(*user)},
                  {"cert", CertText(*user)},
                  {"groups", JoinNames(groups)},
                  {"created", TimeText(user->CreationTimeStamp)},
                  {"last-access", TimeText(user->LastAccessTimeStamp)}},
                 "  ");
  return 0;
}

// Groups come from the database's group list and member counts from its users, joined by group id,
// so a group nobody belongs to is still listed.
int TAVCLI::ExecuteListUserGroups(const ParsedArgs& args) {
  auto client = CreateTavrinClientAndLogIn(args, false);
  if (!client) return 1;
  UserDatabase database;
  if (int code = ReadUserDatabase(*client, database)) return code;
  std::vector<const UserGroup*> groups;
  if (database.UserGroups)
    for (const auto& group : *database.UserGroups)
      if (group && group->Name && !IsBlank(*group->Name)) groups.push_back(group.get());
  if (groups.empty()) {
    Console::Out("No user groups found.");
    return 0;
  }
  // The comparer dereferences Name, which relies on the filter above having dropped nameless
  // groups.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const UserGroup* a, const UserGroup* b) { return LessIgnoreCase(*a->Name, *b->Name); });
  std::map<std::int32_t, int> members;
  if (database.Users)
    for (const auto& user : *database.Users) {
      if (!user || !user->GroupIds) continue;
      // The set makes a user whose id list repeats a group count once: ids 2, 2, 5 add one member
      // to group 2 and one to group 5. Users without a name are counted too, though list-users
      // leaves them out.
      std::set<std::int32_t> distinct(user->GroupIds->begin(), user->GroupIds->end());
      for (std::int32_t id : distinct) ++members[id];
    }
  Console::Out("User groups:");
  // Looking up members by operator[] yields 0 for a group without users, which is why the map
  // can't be const.
  for (const UserGroup* group : groups)
    Console::Out("  " + *group->Name + "  id:" + std::to_string(group->Id) +
                 "  members:" + std::to_string(members[group->Id]) + "  created:" + TimeText(group->CreationTimeStamp));
  return 0;
}

// ---- edit-user-groups -------------------------------------------------------------------------

int TAVCLI::ExecuteEditUserGroups(const ParsedArgs& args) {
  // Works in three stages: check the options alone, check the changes against the downloaded
  // database, then send one request per group. No change is sent until every name has passed the
  // first two stages.
  auto userName = RequiredUserName(args);
  if (!userName) return 2;
  auto addOption = args.NonBlankOption("add-groups");
  auto removeOption = args.NonBlankOption("remove-groups");
  if (!addOption && !removeOption) {
    Console::Err("Missing required option: add-groups and/or remove-groups");
    return 2;
  }
  std::vector<std::string> add;
  std::vector<std::string> remove;
  // Runs the same parsing for both options. The tuples hold pointers, so the loop reads the
  // options and fills add and remove themselves; the option name is carried along for the error
  // text.
  for (auto [option, name, list] :
       {std::tuple{&addOption, "add-groups", &add}, std::tuple{&removeOption, "remove-groups", &remove}}) {
    if (!*option) continue;
    ListParse parsed = ParseGroupListOption(*option);
    if (!parsed.Ok) {
      Console::Err(std::string("Invalid value for: ") + name + " (" + parsed.Error + ")");
      return 2;
    }
    *list = DistinctGroups(parsed.Items);
  }
  // A given option may still yield no names, once parsing and DistinctGroups are done with it.
  // Stopping here avoids a login for nothing.
  if (add.empty() && remove.empty()) {
    Console::Err("No group changes were provided.");
    return 2;
  }
  // Collects every clash before refusing, so one message names them all. Adding "dev,art" while
  // removing "DEV" reports "dev", in the spelling used for add-groups.
  std::vector<std::string> both;
  for (const auto& name : add)
    for (const auto& other : remove)
      if (NameComparison::EqualsIgnoreCase(name, other)) {
        both.push_back(name);
        break;
      }
  if (!both.empty()) {
    Console::Err("Invalid option combination: group(s) present in both add-groups and remove-groups: " +
                 JoinPlain(both));
    return 2;
  }
  // The name rule is applied to both lists before the login, so a malformed name is a usage error
  // and not an unknown group.
  for (const auto* list : {&add, &remove})
    for (const auto& name : *list)
      if (!Validation::IsValidGroupName(name)) {
        Console::Err("Invalid group name: " + name);
        return 2;
      }

  auto client = CreateTavrinClientAndLogIn(args, false);
  if (!client) return 1;
  UserDatabase database;
  if (int code = ReadUserDatabase(*client, database)) return code;
  const User* user = FindUserIgnoringCase(database, *userName);
  if (!user) {
    Console::Err("User not found: " + *userName);
    return 1;
  }
  // Maps names to ids ignoring case, so typed names match whatever their case. If two stored
  // groups differ only in case, emplace keeps the first one.
  std::map<std::string, std::int32_t, IgnoreCaseLess> index;
  if (database.UserGroups)
    for (const auto& group : *database.UserGroups)
      if (group && group->Name && !IsBlank(*group->Name)) index.emplace(*group->Name, group->Id);
  // Membership is compared by id, because users store group ids and not names. A user without a
  // group list simply belongs to none.
  std::set<std::int32_t> memberships;
  if (user->GroupIds) memberships.insert(user->GroupIds->begin(), user->GroupIds->end());
  // Suppose the user has ids 2 and 5, dev is 2 and art is 7. Adding "art" passes, since 7 is not
  // among the memberships; adding "DEV" finds 2 there and ends with "User already in group: DEV"
  // and exit code 2.
  for (const auto& name : add) {
    auto found = index.find(name);
    if (found == index.end()) {
      Console::Err("Unknown group: " + name);
      return 2;
    }
    if (memberships.count(found->second)) {
      Console::Err("User already in group: " + name);
      return 2;
    }
  }
  // The mirror image of the add check: the group must exist and the user must be in it. The
  // memberships are as downloaded, not as they would be after the adds, which is enough because no
  // group can be in both lists.
  for (const auto& name : remove) {
    auto found = index.find(name);
    if (found == index.end()) {
      Console::Err("Unknown group: " + name);
      return 2;
    }
    if (!memberships.count(found->second)) {
      Console::Err("User is not in group: " + name);
      return 2;
    }
  }
  // The requests use the user's stored spelling rather than the typed one, as the lookup ignored
  // case.
  const std::string storedName = user->Name.value_or(*userName);
  // Adds go before removals, one request each. The first failure ends the command with that
  // result's exit code, and nothing here takes back the changes already made.
  for (const auto& name : add) {
    TavrinResult result = client->AssignUserToGroup(storedName, name, false);
    if (result.Code != ResultCode::Ok) {
      PrintResult(result);
      return ExitCodeFromResult(result);
    }
  }
  for (const auto& name : remove) {
    // The last argument turns the assignment into a removal; it is the only difference from the
    // add loop.
    TavrinResult result = client->AssignUserToGroup(storedName, name, true);
    if (result.Code != ResultCode::Ok) {
      PrintResult(result);
      return ExitCodeFromResult(result);
    }
  }
  Console::Out("User groups updated: " + storedName + "  added:" + JoinPlain(add) + "  removed:" + JoinPlain(remove));
  return 0;
}

// ---- Help texts -------------------------------------------------------------------------------

void TAVCLI::PrintHelpCreateUser() {
  // The method names, required options and defaults listed here repeat what ExecuteCreateUser
  // enforces, so the two must be changed together.
  PrintLines(
      {"Usage:",
       "  TAVCLI create-user --username:<name> --loginname:<name> --auth:password|sso --group:<name> [options]", "",
       "Required options:", "  --username:<name>               User name",
       "  --loginname:<name>              Login name", "  --auth:password|sso             Authentication method",
       "  --group:<name>                  Primary group", "",
       "Options:", "  --password:<value>              Password (required when --auth:password)",
       "  --groups:<csv-or-json>          Additional groups (CSV or JSON list)",
       "  --requirecert:true|false        Require a trusted client certificate chain (default: false)",
       "  --usercertthumbprint:<sha256>   Require an exact SHA-256 client certificate match; independent of chain "
       "trust",
       ""});
  PrintAuthLines(kAuthHeading);
}

void TAVCLI::PrintHelpEditUser() {
  // The thumbprint option is listed twice because a value sets the pin and an empty value clears
  // it.
  PrintLines({"Usage:", "  TAVCLI edit-user --username:<name> [edit options] [options]", "",
              "Required options:", "  --username:<name>               User name", "",
              "Edit options (at least one required):", "  --loginname:<name>              New login name",
              "  --auth:password|sso             Authentication method",
              "  --password:<password>           New password",
              "  --requirecert:true|false        Set trusted-chain validation; omitted settings remain unchanged",
              "  --usercertthumbprint:<sha256>    Set a matching SHA-256 pin; independent of chain validation",
              "  --usercertthumbprint:            Clear the configured SHA-256 pin", ""});
  PrintAuthLines(kAuthHeading);
}

void TAVCLI::PrintHelpDeleteUser() {
  PrintLines({"Usage:", "  TAVCLI delete-user --username:<name> [options]", "",
              "Required options:", "  --username:<name>               User name", ""});
  PrintAuthLines(kAuthHeading);
}

void TAVCLI::PrintHelpShowUser() {
  PrintLines({"Usage:", "  TAVCLI show-user --username:<name> [options]", "",
              "Required options:", "  --username:<name>               User name", ""});
  PrintAuthLines(kAuthHeading);
}

void TAVCLI::PrintHelpListUsers() {
  PrintLines({"Usage:", "  TAVCLI list-users [options]", ""});
  PrintAuthLines(kAuthHeading);
}

void TAVCLI::PrintHelpCreateUserGroup() {
  PrintLines({"Usage:", "  TAVCLI create-user-group --group:<name> [options]", "",
              "Required options:", "  --group:<name>                  Group name", ""});
  PrintAuthLines(kAuthHeading);
}

void TAVCLI::PrintHelpEditUserGroups() {
  // The notes state the strict checks of ExecuteEditUserGroups: one unfit group name refuses the
  // whole command. The last note is a raw string so that the JSON sample can hold its quotes
  // unescaped.
  PrintLines(
      {"Usage:",
       "  TAVCLI edit-user-groups --username:<name> [--add-groups:<csv-or-json>] [--remove-groups:<csv-or-json>] "
       "[options]",
       "", "Required options:", "  --username:<name>               User name",
       "  --add-groups:<csv-or-json>      Groups to add (at least one of add/remove is required)",
       "  --remove-groups:<csv-or-json>   Groups to remove (at least one of add/remove is required)", "",
       "Notes:", "  - Strict behavior: command fails if any group is unknown, already assigned, or not assigned.",
       R"(  - Group list supports CSV (dev,artists) or JSON (["dev","artists"]).)", ""});
  PrintAuthLines(kAuthHeading);
}

void TAVCLI::PrintHelpListUserGroups() {
  PrintLines({"Usage:", "  TAVCLI list-user-groups [options]", ""});
  PrintAuthLines(kAuthHeading);
}

}  // namespace tavrin
