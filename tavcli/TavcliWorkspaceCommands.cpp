// Workspace management, settings and status commands: the local workspace descriptions under
// "workspaces/" in the application-data folder (create, list, delete, show, edit) and the login
// and workspace status.
#include <algorithm>
#include <filesystem>

#include "Client/TavrinClient.h"
#include "Common/Json/JsonUtils.h"
#include "Common/base/TavrinRequest.h"
#include "Common/crypto/LogInToken.h"
#include "Common/files/UtilsPaths.h"
#include "Common/files/UtilsWorkspaces.h"
#include "Common/net/UtilsEndpoints.h"
#include "Common/text/LocalDateTime.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "TavrinSCM/admin/ServerQueries.h"
#include "TavrinSCM/admin/Users.h"
#include "TavrinSCM/fileserver/FileServerRecords.h"
#include "TavrinSCM/repository/WorkspaceRecords.h"
#include "Workspace/Workspace.h"
#include "WorkspaceHelper/WorkspaceHelper.h"
#include "tavcli/Tavcli.h"
#include "tavcli/TavcliConsole.h"

namespace tavrin {

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

void PrintLines(std::initializer_list<const char*> lines) {
  for (const char* line : lines) Console::Out(line);
}

// Shared by the help texts of create-workspace and edit-workspace-settings; the empty last entry
// separates the block from the notes printed after it.
void PrintAuthSection() {
  PrintLines({"Auth options:", "  --server:<host:port>", "  --user:<username>", "  --pass:<password>",
              "  --trustedservercert:true|false", "  --certthumbprint:<thumbprint>", "  --certpfx:<path>",
              "  --certpfxpwd:<password>", ""});
}

std::string Trimmed(std::string_view text) { return std::string(TrimBlank(text)); }

// A name becomes a file name below "workspaces/": no separators, no "..", no drive colon.
bool HasForbiddenNameCharacters(std::string_view name) {
  // ".." is refused anywhere in the name, not just as a whole path part: "v1..2" fails and "v1.2"
  // passes. ExecuteDeleteWorkspace joins the name to a folder and removes the result recursively,
  // so loosening this test widens what a name can reach there.
  return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
         name.find("..") != std::string_view::npos || name.find(':') != std::string_view::npos;
}

// The workspace-name rule of the commands that read an existing description; 0 when acceptable.
int CheckWorkspaceName(const std::string& trimmedName) {
  if (HasForbiddenNameCharacters(trimmedName)) {
    Console::Err("Invalid workspace name: " + trimmedName);
    return 2;
  }
  return 0;
}

// The stored description of the named workspace, or the exit code after its error was printed.
int ReadWorkspaceDescription(const std::string& trimmedName, std::unique_ptr<WorkspaceDesc>& desc) {
  // The name is checked before it is used to look up a file. Both failures print their own
  // message, so a caller returns the code and adds nothing. desc is null after a failed lookup.
  if (int code = CheckWorkspaceName(trimmedName)) return code;
  desc = Utils::GetWorkspaceDescription<WorkspaceDesc>(trimmedName);
  if (!desc) {
    Console::Err("Workspace not found: " + trimmedName);
    Console::Err(TAVCLI::KnownWorkspacesLine());
    return 2;
  }
  return 0;
}

// The description named by the required "workspace" option of a command that does not load it.
int ReadRequiredWorkspaceDescription(const TAVCLI::ParsedArgs& args, std::string& name,
                                     std::unique_ptr<WorkspaceDesc>& desc) {
  // No workspace is inferred from the current folder here: the delete and edit commands, which
  // change stored data, act on a workspace named outright.
  const auto option = args.NonBlankOption("workspace");
  if (!option) {
    Console::Err("Missing required option: workspace");
    return 2;
  }
  name = Trimmed(*option);
  return ReadWorkspaceDescription(name, desc);
}

// Replaces a missing value alone, so an empty string prints as empty. BlankOr also replaces empty
// and blank text, which makes a value that was saved but left blank visible.
std::string OrNone(const std::optional<std::string>& value) { return value ? *value : "<none>"; }
std::string BlankOr(const std::optional<std::string>& value, const char* placeholder) {
  return value && !IsBlank(*value) ? *value : placeholder;
}
const char* BoolText(bool value) { return value ? "True" : "False"; }

std::string CurrentDirectory() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  return ec ? std::string() : path.string();
}

// Null entries are dropped, so positions here can differ from those in info.Endpoints.
// ResolveFileServer uses this list for membership tests and takes its default from the original's
// first entry.
std::vector<std::string> EndpointList(const FileServerInfo& info) {
  std::vector<std::string> out;
  if (info.Endpoints)
    for (const auto& endpoint : *info.Endpoints)
      if (endpoint) out.push_back(*endpoint);
  return out;
}

// Resolves one file server of a new workspace; 0 with the endpoint record, else the exit code.
int ResolveFileServer(const FileServerDatabase& database, const std::string& serverAddress, const std::string& name,
                      const std::optional<std::string>& endpointOption, const char* role,
                      WorkspaceDesc::PreferredEndpoint& out) {
  // Without a typed endpoint, the first listed one serves, combined with the server address where
  // that works and otherwise as it stands. A typed one has to be among the known endpoints or pass
  // the second test against them. out is written at the end, so a refusal leaves it as it was.
  const FileServerInfo* info = database.GetFileServerInfo(name);
  if (!info) {
    Console::Err(std::string("Unknown ") + role + " file server: " + name);
    return 2;
  }
  const std::vector<std::string> endpoints = EndpointList(*info);
  std::string endpoint;
  const bool explicitEndpoint = endpointOption && !IsBlank(*endpointOption);
  if (explicitEndpoint) {
    endpoint = *endpointOption;
  } else if (info->Endpoints && !info->Endpoints->empty()) {
    const std::string first = info->Endpoints->front().value_or("");
    if (!Utils::TryBuildEndpointFromServerHost(serverAddress, first, endpoint)) endpoint = first;
  }
  if (IsBlank(endpoint)) {
    Console::Err(std::string("Invalid ") + role + " file server endpoint: " + endpoint);
    return 2;
  }
  // Only a typed endpoint goes through this check; the default was derived from the server's own
  // list. The comparison ignores letter case, as host names do.
  if (explicitEndpoint) {
    bool accepted = std::any_of(endpoints.begin(), endpoints.end(), [&](const std::string& known) {
      return NameComparison::EqualsIgnoreCase(known, endpoint);
    });
    if (!accepted) accepted = Utils::IsEndpointUsingServerHostAndKnownFsPort(serverAddress, endpoint, &endpoints);
    if (!accepted) {
      Console::Err(std::string("Invalid ") + role + " file server endpoint: " + endpoint);
      return 2;
    }
  }
  out.FSName = name;
  out.Endpoint = endpoint;
  return 0;
}

// The expiry of the saved binding in local time.
std::string ExpiryText(std::int64_t ticks) {
  // The text is in local time, but the comparison below uses the current UTC ticks, so the zone
  // does not affect it. A binding is marked expired once the current time is past its ticks, not
  // at the exact tick. Ticks that cannot be formatted give "<unknown>".
  const auto text = FormatLocalDateTime(ticks);
  if (!text) return "<unknown>";
  return DateTime::UtcNow().Ticks > ticks ? *text + " (expired)" : *text;
}

}  // namespace

// ---- Help texts -------------------------------------------------------------------------------

void TAVCLI::PrintHelpCreateWorkspace() {
  PrintLines(
      {"Usage:",
       "  TAVCLI create-workspace --name:<workspace-name> --path:<workspace-path> --repomap:<map-name> [options]", "",
       "Required options:", "  --name:<workspace-name>         Workspace name",
       "  --path:<workspace-path>         Workspace root folder path",
       "  --repomap:<map-name>            Repository map name (validated from server info)", "",
       "Options:", "  --primaryfsname:<name>          Primary file server name (default: FS-DEFAULT)",
       "  --primaryfsendpoint:<endpoint>  Primary file server endpoint (default: first endpoint)",
       "  --secondaryfsname:<name>        Secondary file server name (default: none)",
       "  --secondaryfsendpoint:<endpoint> Secondary file server endpoint (default: first endpoint)",
       "  --load:true|false               Load the workspace after creating it (default: false)",
       "  --refresh:true|false            Refresh after load (only if --load:true) (default: false)", ""});
  PrintAuthSection();
  Console::Out("Notes:");
  Console::Out("  - Creates the workspace root folder when it does not exist.");
  // The rule text comes from the same constant that ExecuteCreateWorkspace prints when it refuses
  // a name, so the help and the error stay in step.
  Console::Out("  - The name takes " + std::string(TavrinRequest::Validation::NameRule) + ".");
  Console::Out("  - The temporary administrator of a server host cannot own workspaces.");
  Console::Out("");
}

void TAVCLI::PrintHelpListWorkspaces() {
  PrintLines({"Usage:", "  TAVCLI list-workspaces", "", "Notes:", "  - Lists all available local workspaces.",
              "  - Attempts to infer the current workspace from the current folder.", ""});
}

void TAVCLI::PrintHelpDeleteWorkspace() {
  PrintLines({"Usage:", "  TAVCLI delete-workspace --workspace:<name>", "",
              "Required options:", "  --workspace:<name>              Workspace name", "", "Notes:",
              "  - Deletes local Tavrin workspace metadata under app data (does not delete workspace files on disk).",
              "  - Refuses to delete if another client has the workspace loaded.", ""});
}

void TAVCLI::PrintHelpStatus() {
  PrintLines({"Usage:", "  TAVCLI status [options]", "",
              "Options:", "  --workspace:<name>              Workspace name (optional)", "", "Notes:",
              "  - If --workspace is provided (or can be inferred from the current directory), refreshes the workspace "
              "and prints workspace status.",
              "  - If no workspace is specified or inferred, prints login status only.",
              "  - Prints login details (user/server/cert) when available.", ""});
}

void TAVCLI::PrintHelpShowWorkspaceSettings() {
  PrintLines({"Usage:", "  TAVCLI show-workspace-settings [options]", "",
              "Options:", "  --workspace:<name>              Workspace name (optional if inferred)", "",
              "Notes:", "  - Displays local workspace metadata (does not query the server).", ""});
}

void TAVCLI::PrintHelpEditWorkspace() {
  // The defaults are existing values because ExecuteEditWorkspace passes on just the options that
  // were given. At least one of the four must be present, or the command stops before loading.
  PrintLines(
      {"Usage:", "  TAVCLI edit-workspace-settings --workspace:<name> [options]", "",
       "Required options:", "  --workspace:<name>              Workspace name", "",
       "Options:", "  --primaryfsname:<name>          Primary file server name (default: existing value)",
       "  --primaryfsendpoint:<endpoint>  Primary file server endpoint (default: existing value)",
       "  --secondaryfsname:<name|none>   Secondary file server name (default: existing value; use 'none' to clear)",
       "  --secondaryfsendpoint:<endpoint> Secondary file server endpoint (default: existing value)", ""});
  PrintAuthSection();
  PrintLines({"Notes:", "  - Updates local workspace metadata (does not modify the server).",
              "  - Refuses to edit while another client has the workspace loaded.", ""});
}

// ---- create-workspace -------------------------------------------------------------------------

int TAVCLI::ExecuteCreateWorkspace(const ParsedArgs& args) {
  // The command runs from cheap checks to lasting effects: options first, then the folders of
  // local workspaces, then the login and server queries, and last the folder and the description
  // file. Keep that order, since a refusal in an earlier step then leaves no new folder or
  // description behind. Exit code 2 stands for input that was refused, and 1 or the result's own
  // code for a step that failed.
  const auto name = args.NonBlankOption("name");
  if (!name) {
    Console::Err("Missing required option: name");
    return 2;
  }
  if (HasForbiddenNameCharacters(*name)) {
    Console::Err("Invalid workspace name: " + *name);
    return 2;
  }
  const auto path = args.NonBlankOption("path");
  if (!path) {
    Console::Err("Missing required option: path");
    return 2;
  }
  const auto repomap = args.NonBlankOption("repomap");
  if (!repomap) {
    Console::Err("Missing required option: repomap");
    return 2;
  }
  bool load = false;
  bool refresh = false;
  if (!args.TryGetBool("load", false, load)) {
    Console::Err("Invalid boolean value for: load (expected true/false or 1/0)");
    return 2;
  }
  if (!args.TryGetBool("refresh", false, refresh)) {
    Console::Err("Invalid boolean value for: refresh (expected true/false or 1/0)");
    return 2;
  }
  if (refresh && !load) {
    Console::Err("Invalid options: refresh requires load:true");
    return 2;
  }
  // The server's rule for the workspace names its requests carry (a submit refuses any other),
  // checked before anything is contacted or saved.
  if (!TavrinRequest::Validation::IsValidWorkspaceName(*name)) {
    Console::Err("Invalid workspace name: " + *name + " (expected " + std::string(TavrinRequest::Validation::NameRule) +
                 ")");
    return 2;
  }

  std::string workspacePath = *path;
  {
    std::error_code ec;
    // Made absolute so that the stored root does not depend on the folder the command ran in.
    // lexically_normal works on the text alone, without the folder having to exist:
    // /work/./game/../art becomes /work/art. Symbolic links are not followed. If absolute fails,
    // the path stays as typed.
    auto full = std::filesystem::absolute(std::filesystem::path(*path), ec);
    if (!ec) workspacePath = full.lexically_normal().string();
  }
  // One separator and no trailing slash keep stored roots comparable: TryInferWorkspaceFromPath
  // picks the longest root by text length, where /work/art/ would count as longer than /work/art.
  // A lone "/" is kept by the size test.
  std::replace(workspacePath.begin(), workspacePath.end(), '\\', '/');
  while (workspacePath.size() > 1 && workspacePath.back() == '/') workspacePath.pop_back();
  // One folder belongs to one workspace: a root inside another's (or holding one) would have two
  // workspaces track the same files.
  for (const auto& other : Utils::GetAllWorkspacesDescriptions<WorkspaceDesc>()) {
    // A description of the same name is passed over here, because the name checks further down
    // deal with it. One without a path has no folder to compare.
    if (!other->Name || !other->WorkspacePath || IsBlank(*other->WorkspacePath) ||
        NameComparison::EqualsIgnoreCase(*other->Name, *name))
      continue;
    const std::string& root = *other->WorkspacePath;
    // Both directions are tested. With a workspace at /work/game, a new root /work/game/art "is
    // inside" it and a new root /work "holds" it; /work/art gives a null relation and passes.
    const char* relation = Utils::IsPathWithinRootForWorkspaceInference(workspacePath, root)   ? "is inside"
                           : Utils::IsPathWithinRootForWorkspaceInference(root, workspacePath) ? "holds"
                                                                                               : nullptr;
    if (!relation) continue;
    Console::Err("Invalid value for: path (" + workspacePath + " " + relation + " the folder of the workspace " +
                 *other->Name + ": " + root + ")");
    return 2;
  }

  auto client = CreateTavrinClientAndLogIn(args, false);
  if (!client) return 1;
  const GetServerInfoResult info = client->GetServerInfo();
  if (info.Code != ResultCode::Ok) {
    Console::Err("Failed to retrieve server info");
    return ExitCodeFromResult(info);
  }

  std::string serverAddress;
  std::string userText;
  {
    // The saved login fills both texts where there is one, and the options are laid over them. The
    // address is used to work out file server endpoints, the user text to find the account.
    std::optional<TavrinKey> key;
    bool mustTrust = false;
    std::optional<CertificateReference> certificate;
    std::optional<std::string> thumbprint;
    Utils::LoadFromLogInToken(serverAddress, userText, key, mustTrust, certificate, thumbprint);
  }
  if (auto server = args.NonBlankOption("server")) serverAddress = *server;
  if (auto user = args.NonBlankOption("user")) userText = *user;

  // The login text is the fallback when the user database cannot be fetched or parsed. Otherwise
  // the account's own name replaces it, and that is the name CloseWorkspaceFileOpsOnServer later
  // compares with the saved login.
  std::string username = userText;
  const GetUserDatabaseResult users = client->GetUserDatabase();
  if (users.Code == ResultCode::Ok && users.jsonUserDatabase) {
    if (auto database = Utils::DeserializeFromJsonString<UserDatabase>(*users.jsonUserDatabase)) {
      database->Initialize();
      // Login names are searched before display names, so an account whose login name matches wins
      // over another that merely bears the text as its name.
      const User* found = database->FindUserByLoginName(userText);
      if (!found) found = database->FindUserByName(userText);
      if (found && found->Name) username = *found->Name;
      // Logged in, yet not among the saved users: the host's temporary administrator, whom the
      // branches refuse, so the workspace would fail at its first file operation.
      if (!found) {
        Console::Err(
            "The temporary administrator cannot own workspaces: log in with an account "
            "(tavcli login --user:<name>) and create the workspace again.");
        return 1;
      }
    }
  }

  if (!info.RepositoryMaps || info.RepositoryMaps->empty()) {
    Console::Err("No repository maps available on this server");
    return 1;
  }
  const RepositoryMap* map = nullptr;
  std::string mapKey;
  // An exact match is looked for first, so where two maps differ in letter case alone the typed
  // spelling decides; the second loop then ignores case. map points into info, which has to stay
  // alive until the map is copied into desc.
  for (const auto& [key, value] : *info.RepositoryMaps)
    if (key == *repomap) {
      map = &value;
      mapKey = key;
      break;
    }
  if (!map)
    for (const auto& [key, value] : *info.RepositoryMaps)
      if (NameComparison::EqualsIgnoreCase(key, *repomap)) {
        map = &value;
        mapKey = key;
        break;
      }
  // A map that was found but is not valid is reported under the server's spelling, an unknown one
  // as it was typed.
  if (!map || !map->IsValid()) {
    Console::Err("Invalid or unknown repository map: " + (map ? mapKey : *repomap));
    return 2;
  }

  const GetFSDatabaseResult fsResult = client->GetFSDatabase();
  if (fsResult.Code != ResultCode::Ok) {
    Console::Err("Failed to retrieve file server database");
    return ExitCodeFromResult(fsResult);
  }
  std::unique_ptr<FileServerDatabase> fsDatabase;
  if (fsResult.jsonFSDatabase)
    fsDatabase = Utils::DeserializeFromJsonString<FileServerDatabase>(*fsResult.jsonFSDatabase);
  if (!fsDatabase) {
    Console::Err("Failed to parse file server database");
    return 1;
  }

  WorkspaceDesc desc;
  WorkspaceDesc::PreferredEndpoint primary;
  const std::string primaryName = args.NonBlankOption("primaryfsname").value_or("FS-DEFAULT");
  if (int code = ResolveFileServer(*fsDatabase, serverAddress, primaryName, args.TryGetOption("primaryfsendpoint"),
                                   "primary", primary))
    return code;
  desc.PrimaryFS = primary;
  const auto secondaryName = args.NonBlankOption("secondaryfsname");
  // "none" in any letter case, with or without blanks around it, means the same as leaving the
  // option out: desc.SecondaryFS stays unset.
  if (secondaryName && !NameComparison::EqualsIgnoreCase(TrimBlank(*secondaryName), "none")) {
    WorkspaceDesc::PreferredEndpoint secondary;
    if (int code = ResolveFileServer(*fsDatabase, serverAddress, *secondaryName,
                                     args.TryGetOption("secondaryfsendpoint"), "secondary", secondary))
      return code;
    desc.SecondaryFS = secondary;
  }

  if (!Utils::IsWorkspaceNameAvailable(*name)) {
    Console::Err("Workspace name is already in use.");
    return 2;
  }
  namespace fs = std::filesystem;
  std::error_code folderError;
  // exists gives false when the path cannot be examined, so the attempt to create the folder
  // further down reports the reason. An existing folder is accepted with whatever it holds.
  const bool folderExists = fs::exists(workspacePath, folderError);
  if (folderExists && !fs::is_directory(workspacePath, folderError)) {
    Console::Err("Workspace path is not a folder: " + workspacePath);
    return 2;
  }
  // These fields are what later commands read back from the description. Username, ServerGUID and
  // Name together identify the workspace to IsWorkspaceInUse, and WorkspacePath is the root used
  // for inference.
  desc.Name = *name;
  desc.Username = username;
  desc.ServerName = info.Name;
  desc.ServerGUID = info.GUID;
  desc.RepositoryMap = *map;
  desc.WorkspacePath = workspacePath;

  const auto descPath = Utils::GetWorkspaceDescriptionPath(*name);
  if (!descPath) {
    Console::Err("Invalid workspace name: " + *name);
    return 2;
  }
  std::error_code ec;
  if (std::filesystem::exists(*descPath, ec)) {
    Console::Err("Workspace already exists: " + *name);
    return 2;
  }
  // A missing root folder is made here, once everything else is known to be right.
  if (!folderExists) {
    // create_directories also returns false without an error when the folder came into being since
    // the test above, so the error code decides whether this failed.
    if (!fs::create_directories(workspacePath, folderError) && folderError) {
      Console::Err("Cannot create the workspace folder " + workspacePath + ": " + folderError.message());
      return 1;
    }
    Console::Out("Created the workspace folder " + workspacePath);
  }
  if (!Utils::SerializeAndSaveToFile(desc, *descPath, std::nullopt, true)) {
    Console::Err("Failed to save workspace description: " + *descPath);
    return 1;
  }
  if (load) {
    // EnsureWorkspaceLoaded reads the "workspace" option, while this command was given "name", so
    // a copy of the arguments carries it over. The workspace is already saved: a failed load
    // changes the exit code but does not undo the creation. UnloadBoundWorkspace runs after either
    // outcome.
    ParsedArgs loadArgs = args;
    loadArgs.Options["workspace"] = *name;
    WorkspaceHelper* helper = nullptr;
    std::string bound;
    const int code = EnsureWorkspaceLoaded(loadArgs, refresh, false, helper, bound);
    UnloadBoundWorkspace();
    return code;
  }
  return 0;
}

// ---- list-workspaces --------------------------------------------------------------------------

int TAVCLI::ExecuteListWorkspaces(const ParsedArgs&) {
  auto all = Utils::GetAllWorkspacesDescriptions<WorkspaceDesc>();
  // The pointers refer to descriptions owned by all, which must outlive them. Descriptions without
  // a name are left out, so if there are no others the command reports that no workspaces were
  // found.
  std::vector<const WorkspaceDesc*> named;
  for (const auto& desc : all)
    if (desc->Name && !IsBlank(*desc->Name)) named.push_back(desc.get());
  std::stable_sort(named.begin(), named.end(),
                   [](const WorkspaceDesc* a, const WorkspaceDesc* b) { return IgnoreCaseLess()(*a->Name, *b->Name); });
  if (named.empty()) {
    Console::Out("No workspaces found.");
    return 0;
  }
  Console::Out("Available workspaces:");
  for (const WorkspaceDesc* desc : named)
    Console::Out(" " + *desc->Name + "  " + BlankOr(desc->WorkspacePath, "<no-path>") + "  (" +
                 BlankOr(desc->Username, "<no-user>") + ")");
  return 0;
}

// ---- delete-workspace -------------------------------------------------------------------------

int TAVCLI::ExecuteDeleteWorkspace(const ParsedArgs& args) {
  std::string name;
  std::unique_ptr<WorkspaceDesc> desc;
  if (int code = ReadRequiredWorkspaceDescription(args, name, desc)) return code;
  const auto descPath = Utils::GetWorkspaceDescriptionPath(name);
  if (!descPath) {
    Console::Err("Workspace not found: " + name);
    return 2;
  }
  // Asked before the server or the disk is touched, because the steps below would take the data
  // from under a client that has the workspace open.
  if (Workspace::IsWorkspaceInUse(desc->Username, desc->ServerGUID, desc->Name)) {
    Console::Err("Workspace appears to be in use. Close other clients and retry.");
    return 2;
  }
  // First, while the local records are still there to retry with: a pending operation is
  // otherwise kept by the server for a workspace that no longer exists, listed to every workspace
  // of the branch and, for a lock, barring every other user from the file.
  CloseWorkspaceFileOpsOnServer(*desc, args);
  namespace fs = std::filesystem;
  // Both removals are tried: if the data folder cannot be deleted, the description file is still
  // attempted, and the exit code is 1. Something that is already gone is no failure.
  bool failed = false;
  // The name comes from ReadRequiredWorkspaceDescription, trimmed and without separators or "..";
  // remove_all below depends on that to stay under the workspaces folder.
  const std::string dataFolder = Utils::GetWorkspacesFolder() + name;
  std::error_code ec;
  if (fs::exists(dataFolder, ec)) {
    fs::remove_all(dataFolder, ec);
    if (ec) {
      Console::Err("Failed to delete workspace data folder: " + dataFolder + ". " + ec.message());
      failed = true;
    }
  }
  ec.clear();
  if (fs::exists(*descPath, ec)) {
    fs::remove(*descPath, ec);
    if (ec) {
      Console::Err("Failed to delete workspace description file: " + *descPath + ". " + ec.message());
      failed = true;
    }
  }
  return failed ? 1 : 0;
}

// Best effort: problems are printed, nothing is returned, and ExecuteDeleteWorkspace goes on to
// delete the local data after a failed login or call. A description lacking one of the values that
// the server call or the login test needs ends it silently.
void TAVCLI::CloseWorkspaceFileOpsOnServer(const WorkspaceDesc& desc, const ParsedArgs& args) {
  if (!desc.Name || !desc.Username || !desc.ServerGUID || !desc.RepositoryMap || !desc.RepositoryMap->Entries) return;
  std::vector<std::pair<std::string, std::string>> branches;
  for (const auto& entry : *desc.RepositoryMap->Entries) {
    if (!entry || !entry->Repository || !entry->Branch) continue;
    std::pair<std::string, std::string> branch{*entry->Repository, *entry->Branch};
    // Several map entries can point into one branch, and the server is asked once per branch:
    // entries on art/main, art/main and art/dev give two calls.
    if (std::find(branches.begin(), branches.end(), branch) == branches.end()) branches.push_back(std::move(branch));
  }
  if (branches.empty()) return;
  // Only under the workspace's own log-in: another user's session could not close them, and a
  // session on another server must not be sent there.
  std::unique_ptr<LogInToken> saved;
  // A login binding that cannot be read is treated like none at all, so it does not stop the
  // deletion.
  try {
    std::string endpoint, loginName;
    std::optional<TavrinKey> key;
    bool mustTrust = false;
    std::optional<CertificateReference> certificate;
    std::optional<std::string> thumbprint;
    saved = Utils::LoadFromLogInToken(endpoint, loginName, key, mustTrust, certificate, thumbprint);
  } catch (const std::exception&) {
    saved.reset();
  }
  // The server is matched by its exact GUID and the user without regard to letter case. A mismatch
  // returns without a message.
  if (!saved || !saved->ServerGUID || *saved->ServerGUID != *desc.ServerGUID || !saved->User ||
      !NameComparison::EqualsIgnoreCase(*saved->User, *desc.Username))
    return;
  const std::string left = "The workspace's pending file operations were left on the server.";
  std::unique_ptr<TavrinClient> client = CreateTavrinClientAndLogIn(args, false);
  if (!client) {
    Console::Err(left);
    return;
  }
  bool kept = false;
  // A branch that fails does not stop the others. Each failure names its branch, and the summary
  // line follows once after the loop.
  for (const auto& [repository, branch] : branches) {
    std::size_t closed = 0;
    const FileOpResult answer = client->RevertWorkspaceFileOps(repository, branch, *desc.Username, *desc.Name, closed);
    if (answer.Code == ResultCode::Ok) continue;
    Console::Err("Failed to close the workspace's pending file operations on " + repository + "/" + branch + ": " +
                 ResultCodeName(answer.Code));
    kept = true;
  }
  if (kept) Console::Err(left);
}

// ---- status -----------------------------------------------------------------------------------

int TAVCLI::ExecuteStatus(const ParsedArgs& args) {
  std::string endpoint;
  std::string loginName;
  std::optional<TavrinKey> key;
  bool mustTrust = false;
  std::optional<CertificateReference> certificate;
  std::optional<std::string> thumbprint;
  std::unique_ptr<LogInToken> token;
  try {
    token = Utils::LoadFromLogInToken(endpoint, loginName, key, mustTrust, certificate, thumbprint);
  } catch (const std::exception&) {
    token.reset();
  }
  std::string clientCert = "<none>";
  if (token && certificate) {
    switch (certificate->CertificateSource) {
      case CertificateReference::Source::None:
        break;
      case CertificateReference::Source::File:
        clientCert = "file:" + BlankOr(certificate->CertificateFileLocation, "<unknown>");
        break;
      case CertificateReference::Source::Store:
        clientCert = "store:" + BlankOr(certificate->CertificateStoreThumbprint, "<unknown>");
        break;
      default:
        clientCert = std::to_string(static_cast<int>(certificate->CertificateSource));
    }
  }
  std::string server = "<none>";
  if (token && !(IsBlank(token->ServerName.value_or("")) && IsBlank(token->ServerGUID.value_or(""))))
    server = BlankOr(token->ServerName, "<unknown>") + "  (" + BlankOr(token->ServerGUID, "<unknown>") + ")";
  Console::Out("Login Status:");
  PrintKeyValues({{"User", token ? BlankOr(token->User, "<none>") : "<none>"},
                  {"Server", server},
                  {"Server address", token ? BlankOr(token->Endpoint, "<none>") : "<none>"},
                  {"Trusted server cert", BoolText(token && token->ServerMustProvideTrustedCertificate)},
                  {"Client cert", clientCert},
                  {"Expires (local)", token && token->TimeStamp > 0 ? ExpiryText(token->TimeStamp) : "<none>"}},
                 "  ");

  std::string name;
  // Tells a workspace the user named from one that was inferred. A named one that does not exist
  // is an error with exit code 2; finding none by inference is an ordinary answer with exit code
  // 0.
  bool given = false;
  if (auto option = args.NonBlankOption("workspace")) {
    name = Trimmed(*option);
    given = true;
  } else {
    WorkspaceHelper& helper = WorkspaceHelper::GetInstance();
    helper.Init();
    std::string error;
    // The inference message is dropped here, because running outside a workspace is a normal case
    // for this command.
    if (!TryInferWorkspaceFromPath(&helper, CurrentDirectory(), name, error)) name.clear();
  }
  std::unique_ptr<WorkspaceDesc> desc;
  if (!name.empty() && !HasForbiddenNameCharacters(name)) desc = Utils::GetWorkspaceDescription<WorkspaceDesc>(name);
  if (!desc) {
    if (given) {
      PrintResult(TavrinResult(ResultCode::InvalidParameters, "Workspace not found: " + name));
      Console::Err(KnownWorkspacesLine());
      return 2;
    }
    Console::Out("Workspace Status:");
    PrintKeyValues({{"Workspace", "<none>"}, {"Note", "No workspace was specified or inferred."}}, "  ");
    return 0;
  }
  // Read before the load below, so that this command's own use of the workspace is not what gets
  // reported.
  const bool inUse = Workspace::IsWorkspaceInUse(desc->Username, desc->ServerGUID, desc->Name);
  // The name is written into a copy of the options so that an inferred workspace is loaded as if
  // it had been named, without a second inference.
  ParsedArgs loadArgs = args;
  loadArgs.Options["workspace"] = name;
  WorkspaceHelper* helper = nullptr;
  std::string bound;
  // Has to come before the load, which takes and clears the wish. It has effect in a one-shot
  // command; in a tool call the file servers are still fetched.
  NoFileServersOnNextLoad();
  const int code = EnsureWorkspaceLoaded(loadArgs, true, false, helper, bound);
  // Everything printed below comes from desc and inUse, read earlier, so the workspace can be
  // unloaded before the exit code is examined.
  UnloadBoundWorkspace();
  if (code != 0) return code;

  std::string mapName = "<none>";
  std::string mapEntries = "<none>";
  if (desc->RepositoryMap) {
    mapName = BlankOr(desc->RepositoryMap->Name, "<none>");
    mapEntries = std::to_string(desc->RepositoryMap->Entries ? desc->RepositoryMap->Entries->size() : 0);
  }
  Console::Out("Workspace Status:");
  PrintKeyValues({{"Name", OrNone(desc->Name)},
                  {"Path", OrNone(desc->WorkspacePath)},
                  {"User", OrNone(desc->Username)},
                  {"Server", desc->ServerName.value_or("") + "  (GUID: " + desc->ServerGUID.value_or("") + ")"},
                  {"Repository map", mapName},
                  {"Repo map entries", mapEntries},
                  {"In use (other process)", BoolText(inUse)}},
                 "  ");
  return 0;
}

// ---- show-workspace-settings ------------------------------------------------------------------

int TAVCLI::ExecuteShowWorkspaceSettings(const ParsedArgs& args) {
  // Nothing is loaded by this command: the helper is needed for the inference alone.
  WorkspaceHelper& helper = WorkspaceHelper::GetInstance();
  helper.Init();
  std::string name;
  if (auto option = args.NonBlankOption("workspace")) {
    name = Trimmed(*option);
  } else {
    std::string error;
    if (!TryInferWorkspaceFromPath(&helper, CurrentDirectory(), name, error)) {
      Console::Err(error);
      return 2;
    }
  }
  std::unique_ptr<WorkspaceDesc> desc;
  if (int code = ReadWorkspaceDescription(name, desc)) return code;
  Console::Out("Workspace Settings:");
  PrintKeyValues({{"Name", OrNone(desc->Name)},
                  {"Path", OrNone(desc->WorkspacePath)},
                  {"User", OrNone(desc->Username)},
                  {"Server", OrNone(desc->ServerName)},
                  {"Server GUID", OrNone(desc->ServerGUID)}},
                 "  ");
  Console::Out("Repository Map:");
  if (desc->RepositoryMap) {
    const auto& map = *desc->RepositoryMap;
    const std::size_t entries = map.Entries ? map.Entries->size() : 0;
    PrintKeyValues({{"Name", OrNone(map.Name)}, {"Entries", std::to_string(entries)}}, "  ");
    if (entries > 0) {
      Console::Out("  Links:");
      // Prints a line such as "art -> assets@main": workspace folder, repository and branch.
      for (const auto& entry : *map.Entries)
        if (entry)
          Console::Out("    " + BlankOr(entry->WorkspacePath, "<no-path>") + " -> " +
                       BlankOr(entry->Repository, "<no-repository>") + "@" + BlankOr(entry->Branch, "<no-branch>"));
    }
  } else {
    PrintKeyValues({{"Name", "<none>"}}, "  ");
  }
  auto fsValue = [](const std::optional<WorkspaceDesc::PreferredEndpoint>& fs, bool endpoint) {
    if (!fs) return std::string("<none>");
    return BlankOr(endpoint ? fs->Endpoint : fs->FSName, "<none>");
  };
  Console::Out("File Servers:");
  PrintKeyValues({{"Primary name", fsValue(desc->PrimaryFS, false)},
                  {"Primary endpoint", fsValue(desc->PrimaryFS, true)},
                  {"Secondary name", fsValue(desc->SecondaryFS, false)},
                  {"Secondary endpoint", fsValue(desc->SecondaryFS, true)}},
                 "  ");
  Console::Out("Display Options:");
  PrintKeyValues({{"Show ignored files", BoolText(desc->ShowIgnoredFiles)},
                  {"Show only ignored files", BoolText(desc->ShowOnlyIgnoredFiles)},
                  {"Show deleted files", BoolText(desc->ShowDeletedFiles)},
                  {"Show access rights", BoolText(desc->ShowAccessRightsOnFiles)},
                  {"Show repository names", BoolText(desc->ShowRepositoryOnFiles)},
                  {"Hard reset requested", BoolText(desc->HardResetRequested)}},
                 "  ");
  return 0;
}

// ---- edit-workspace-settings ------------------------------------------------------------------

int TAVCLI::ExecuteEditWorkspace(const ParsedArgs& args) {
  std::string name;
  std::unique_ptr<WorkspaceDesc> desc;
  if (int code = ReadRequiredWorkspaceDescription(args, name, desc)) return code;
  // Has to precede the load below, as the edit would otherwise work on settings another client
  // holds open.
  if (Workspace::IsWorkspaceInUse(desc->Username, desc->ServerGUID, desc->Name)) {
    Console::Err("Workspace appears to be in use. Close other clients and retry.");
    return 2;
  }
  WorkspaceHelper::EditWorkspaceParams params;
  // An option that was not given leaves its field unset, which by the help text above means that
  // the stored value is kept.
  params.PrimaryFSName = args.TryGetOption("primaryfsname");
  params.PrimaryFSEndpoint = args.TryGetOption("primaryfsendpoint");
  params.SecondaryFSName = args.TryGetOption("secondaryfsname");
  params.SecondaryFSEndpoint = args.TryGetOption("secondaryfsendpoint");
  // Checked before the load, so a command with nothing to change stops without opening the
  // workspace.
  if (!params.PrimaryFSName && !params.PrimaryFSEndpoint && !params.SecondaryFSName && !params.SecondaryFSEndpoint) {
    Console::Err(
        "No edit options specified (expected one of: primaryfsname, primaryfsendpoint, secondaryfsname, "
        "secondaryfsendpoint)");
    return 2;
  }
  ParsedArgs loadArgs = args;
  loadArgs.Options["workspace"] = name;
  WorkspaceHelper* helper = nullptr;
  std::string bound;
  // Loading can fail after the helper was bound, so this path unloads as well. No refresh is asked
  // for.
  if (int code = EnsureWorkspaceLoaded(loadArgs, false, false, helper, bound)) {
    UnloadBoundWorkspace();
    return code;
  }
  auto result =
      ProcessWorkspaceRequestWithStatus(helper, "EditWorkspace", Utils::SerializeObjectToJsonString(params, true));
  if (result && result->Code != ResultCode::Ok && result->Msg && !IsBlank(*result->Msg)) Console::Err(*result->Msg);
  // result is shared and stays valid after the unload, so the exit code can be taken from it
  // afterwards.
  UnloadBoundWorkspace();
  return ExitCodeFromResult(result.get());
}

}  // namespace tavrin
