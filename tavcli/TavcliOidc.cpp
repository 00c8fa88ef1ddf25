// OpenID Connect settings commands: show-oidc and edit-oidc.
#include <array>

#include "Client/TavrinClient.h"
#include "Common/net/UtilsEndpoints.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/admin/ServerQueries.h"
#include "TavrinSCM/admin/ServerRecords.h"
#include "tavcli/Tavcli.h"
#include "tavcli/TavcliConsole.h"

namespace tavrin {

namespace {

// Shows and edits the server's OpenID Connect settings. Both commands log in without prompting and
// read the current configuration first; the edit then changes the named fields in that copy and
// sends the whole record back, so unnamed fields keep their values. One table pairs option names
// with record fields and drives the reading, the checking and the clearing of text values.
// Arguments are checked before the log-in, so a mistyped option costs no connection.
void PrintLines(std::initializer_list<const char*> lines) {
  for (const char* line : lines) Console::Out(line);
}

void PrintAuthLines(const char* heading) {
  // These names also reach AcceptedOptionForms through the printed help, so a misspelling here
  // would make the wrong option acceptable.
  PrintLines({heading, "  --server:<host:port>", "  --user:<username>", "  --pass:<password>",
              "  --trustedservercert:true|false", "  --certthumbprint:<thumbprint>", "  --certpfx:<path>",
              "  --certpfxpwd:<password>", ""});
}

using TextField = std::optional<std::string> OIDCConfiguration::*;

// The text options in the order of the help text, each with its field.
const std::array<std::pair<std::string_view, TextField>, 9>& TextFields() {
  // Pointers to members let one loop write any text field. A new entry needs the array size raised
  // in both places and a line in the edit help, without which RefuseArguments rejects the option
  // before the command runs.
  static const std::array<std::pair<std::string_view, TextField>, 9> fields = {{
      {"authority", &OIDCConfiguration::Authority},
      {"clientid", &OIDCConfiguration::ClientId},
      {"audience", &OIDCConfiguration::Audience},
      {"scopes", &OIDCConfiguration::Scopes},
      {"authorizeendpoint", &OIDCConfiguration::AuthorizeEndpoint},
      {"tokenendpoint", &OIDCConfiguration::TokenEndpoint},
      {"redirecturi", &OIDCConfiguration::RedirectUri},
      {"usernameclaim", &OIDCConfiguration::UserNameClaim},
      {"issuer", &OIDCConfiguration::Issuer},
  }};
  return fields;
}

bool IsKnownField(std::string_view name) {
  for (const auto& field : TextFields())
    if (NameComparison::EqualsIgnoreCase(field.first, name)) return true;
  // These two are not text, so they cannot be in the table and are named here; their clearing is
  // handled separately in ExecuteEditOidc too.
  return NameComparison::EqualsIgnoreCase(name, "requirepkce") ||
         NameComparison::EqualsIgnoreCase(name, "clockskewseconds");
}

// Reads the server's configuration (defaults when it holds none); the exit code.
int ReadConfiguration(TavrinClient& client, OIDCConfiguration& configuration) {
  // A failure is printed here, and its exit code is never 0, so callers can return at once on any
  // non-zero value.
  GetOpenIdConnectConfigurationResult result = client.GetOpenIdConnectConfiguration();
  if (result.Code != ResultCode::Ok) {
    TAVCLI::PrintResult(result);
    return TAVCLI::ExitCodeFromResult(result);
  }
  configuration = result.Configuration.value_or(OIDCConfiguration());
  return 0;
}

}  // namespace

int TAVCLI::ExecuteShowOidc(const ParsedArgs& args) {
  // False means no password or certificate prompt: the saved binding and the options have to be
  // enough.
  auto client = CreateTavrinClientAndLogIn(args, false);
  if (!client) return 1;
  OIDCConfiguration configuration;
  if (int code = ReadConfiguration(*client, configuration)) return code;
  Console::Out("OIDC Configuration:");
  // Unset fields print as empty values and keep their row. The longest labels have 18 characters,
  // so "Issuer" gets 12 spaces before its colon.
  PrintKeyValues({{"Authority", configuration.Authority.value_or("")},
                  {"Client ID", configuration.ClientId.value_or("")},
                  {"Audience", configuration.Audience.value_or("")},
                  {"Scopes", configuration.Scopes.value_or("")},
                  {"Authorize endpoint", configuration.AuthorizeEndpoint.value_or("")},
                  {"Token endpoint", configuration.TokenEndpoint.value_or("")},
                  {"Redirect URI", configuration.RedirectUri.value_or("")},
                  {"Require PKCE", configuration.RequirePkce ? "True" : "False"},
                  {"User name claim", configuration.UserNameClaim.value_or("")},
                  {"Issuer", configuration.Issuer.value_or("")},
                  {"Clock skew seconds", std::to_string(configuration.ClockSkewSeconds)}},
                 "  ");
  return 0;
}

int TAVCLI::ExecuteEditOidc(const ParsedArgs& args) {
  // Pairs the target field with its trimmed value for use after the log-in. An option given with a
  // blank value is still an edit and sets the field to empty text.
  std::vector<std::pair<TextField, std::string>> texts;
  for (const auto& [name, field] : TextFields())
    if (auto value = args.TryGetOption(name)) texts.emplace_back(field, std::string(TrimBlank(*value)));
  std::optional<bool> requirePkce;
  // Presence is tested first because TryGetBool gets a default: an absent option must leave the
  // server's value alone, while an unreadable one ends with exit code 2.
  if (args.TryGetOption("requirepkce")) {
    bool value = false;
    if (!args.TryGetBool("requirepkce", false, value)) {
      Console::Err("Invalid boolean value for: requirepkce (expected true/false or 1/0)");
      return 2;
    }
    requirePkce = value;
  }
  std::optional<std::int32_t> clockSkew;
  if (auto value = args.TryGetOption("clockskewseconds")) {
    int parsed = 0;
    // Zero is allowed; "-5" and "abc" both end with exit code 2.
    if (!Utils::TryParseInt32(TrimBlank(*value), parsed) || parsed < 0) {
      Console::Err("Invalid value for: clockskewseconds");
      return 2;
    }
    clockSkew = parsed;
  }
  std::vector<std::string> clear;
  if (auto value = args.TryGetOption("clear")) {
    ListParse parsed = ParseOidcClearFieldsOption(value);
    if (!parsed.Ok) {
      Console::Err(parsed.Error.empty() ? std::string("Invalid value for: clear") : parsed.Error);
      return 2;
    }
    // One unknown name refuses the whole list, so a clear is never applied in part.
    for (const auto& name : parsed.Items)
      if (!IsKnownField(name)) {
        Console::Err("Invalid value for: clear (unknown field: " + name + ")");
        return 2;
      }
    clear = std::move(parsed.Items);
  }
  // Without this test a bare `edit-oidc` would log in and send the configuration back unchanged.
  if (texts.empty() && !requirePkce && !clockSkew && clear.empty()) {
    Console::Err(
        "No edit options specified (expected one of: authority, clientid, audience, scopes, authorizeendpoint, "
        "tokenendpoint, redirecturi, requirepkce, usernameclaim, issuer, clockskewseconds, clear)");
    return 2;
  }

  auto client = CreateTavrinClientAndLogIn(args, false);
  if (!client) return 1;
  OIDCConfiguration configuration;
  if (int code = ReadConfiguration(*client, configuration)) return code;
  // The edits go into the copy just read, because the update sends a complete record: starting
  // from an empty one would wipe each field the user did not name.
  for (const auto& [field, value] : texts) configuration.*field = value;
  if (requirePkce) configuration.RequirePkce = *requirePkce;
  if (clockSkew) configuration.ClockSkewSeconds = *clockSkew;
  // Clearing comes last: a field both set and cleared ends cleared.
  for (const auto& name : clear) {
    // Clearing PKCE means requiring it again, not turning it off, and clearing the clock skew
    // means 0 seconds.
    if (name == "requirepkce") {
      configuration.RequirePkce = true;
    } else if (name == "clockskewseconds") {
      configuration.ClockSkewSeconds = 0;
    } else {
      // A cleared text field is sent as an empty string and not as an absent value.
      for (const auto& [fieldName, field] : TextFields())
        if (fieldName == name) configuration.*field = std::string();
    }
  }
  TavrinResult result = client->UpdateOpenIdConnectConfiguration(configuration);
  if (result.Code != ResultCode::Ok) {
    PrintResult(result);
    return ExitCodeFromResult(result);
  }
  Console::Out("OIDC configuration updated.");
  return 0;
}

void TAVCLI::PrintHelpShowOidc() {
  PrintLines({"Usage:", "  TAVCLI show-oidc [options]", ""});
  PrintAuthLines("Options:");
  PrintLines({"Notes:", "  - Requires server admin privileges.", "  - Prints the current OIDC configuration.", ""});
}

void TAVCLI::PrintHelpEditOidc() {
  // An option of this command is accepted because it is named here; the shared login options are
  // added by AcceptedOptionForms.
  PrintLines({"Usage:", "  TAVCLI edit-oidc [oidc-options] [--clear:<csv-or-json>] [options]", "",
              "OIDC options (patch mode):", "  --authority:<url>", "  --clientid:<id>", "  --audience:<value>",
              "  --scopes:<space-delimited-scopes>", "  --authorizeendpoint:<url>", "  --tokenendpoint:<url>",
              "  --redirecturi:<url>", "  --requirepkce:true|false", "  --usernameclaim:<claim-name>",
              "  --issuer:<issuer>", "  --clockskewseconds:<non-negative-int>",
              "  --clear:<csv-or-json>  Clear one or more fields (for example authority,clientid)", ""});
  PrintAuthLines("Auth options:");
  PrintLines({"Notes:", "  - Requires server admin privileges.",
              "  - Applies a patch to the existing OIDC configuration.",
              "  - At least one OIDC option or --clear field is required.",
              R"(  - --clear accepts CSV (a,b) or JSON list (["a","b"]).)", ""});
}

}  // namespace tavrin
