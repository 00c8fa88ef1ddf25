// Repository-map commands and the repository listing.
#include <algorithm>

#include "Client/TavrinClient.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/admin/ServerQueries.h"
#include "TavrinSCM/repository/RepositoryRecords.h"
#include "tavcli/Tavcli.h"
#include "tavcli/TavcliConsole.h"

namespace tavrin {

namespace {

// The copy owns its text, so it may outlive the string that the view points into.
std::string Trimmed(std::string_view text) { return std::string(TrimBlank(text)); }

void PrintLines(std::initializer_list<const char*> lines) {
  for (const char* line : lines) Console::Out(line);
}

void PrintAuthLines() {
  PrintLines({"Auth options (if no saved binding exists):", "  --server:<host:port>", "  --user:<username>",
              "  --pass:<password>", "  --trustedservercert:true|false", "  --certthumbprint:<thumbprint>",
              "  --certpfx:<path>", "  --certpfxpwd:<password>", ""});
}

// The server's information; the exit code (0 when `info` holds it).
int ReadServerInfo(TavrinClient& client, GetServerInfoResult& info) {
  // The result is stored before its code is checked, so after a failure `info` holds the failed
  // answer. Callers return on any nonzero code and do not read it.
  info = client.GetServerInfo();
  if (info.Code != ResultCode::Ok) {
    Console::Err("Failed to retrieve server info");
    return TAVCLI::ExitCodeFromResult(info);
  }
  return 0;
}

// Names without blanks, duplicates ignoring case removed, sorted ignoring case.
std::vector<std::string> CleanNames(const std::optional<std::vector<std::string>>& names) {
  // A missing list gives an empty one, so callers need only one test for "nothing to show". The
  // first spelling of a name wins: {"Main", "main", " ", "dev"} keeps "Main" and "dev", since the
  // set refuses "main" and the blank is skipped, and the sort then gives "dev", "Main".
  std::vector<std::string> out;
  if (!names) return out;
  std::set<std::string, IgnoreCaseLess> seen;
  for (const auto& name : *names)
    if (!IsBlank(name) && seen.insert(name).second) out.push_back(name);
  std::stable_sort(out.begin(), out.end(), IgnoreCaseLess());
  return out;
}

bool HasRootEntry(const RepositoryMap& map) { return map.GetEntryByWorkspacePath("/") != nullptr; }

// Checks the map's shape before it is sent; the exit code (0 when it may be sent).
int CheckMapShape(const RepositoryMap& map) {
  // The root is tested before the general check so that a missing '/' gets its own message. Both
  // failures return 2, and both callers run this after their last change to the map and before the
  // upload.
  if (!HasRootEntry(map)) {
    Console::Err("Invalid repository map: root mapping '/' is required");
    return 2;
  }
  if (!map.IsValid()) {
    Console::Err("Invalid repository map");
    return 2;
  }
  return 0;
}

}  // namespace

// Two passes: an exact key match anywhere beats a match that ignores case. With keys "Dev" and
// "dev" in that order, "dev" finds the second; a single loose pass would stop at "Dev". When
// nothing matches, or the name is blank, `key` and `map` are left as they were.
bool TAVCLI::TryResolveRepositoryMapByName(const std::optional<OrderedMap<std::string, RepositoryMap>>& maps,
                                           std::string_view name, std::string& key, RepositoryMap& map) {
  if (!maps || maps->empty() || IsBlank(name)) return false;
  for (const auto& [entryKey, entryMap] : *maps)
    if (entryKey == name) {
      key = entryKey;
      map = entryMap;
      return true;
    }
  for (const auto& [entryKey, entryMap] : *maps) {
    // A map without a usable Name goes by its key. Either form may match here, and the first hit
    // in the container's order wins: key "a1" with Name "Web" is found by "web" as well as by
    // "A1", and `key` comes back as "a1" in both cases.
    const std::string mapName = entryMap.Name && !IsBlank(*entryMap.Name) ? *entryMap.Name : entryKey;
    if (NameComparison::EqualsIgnoreCase(mapName, name) || NameComparison::EqualsIgnoreCase(entryKey, name)) {
      key = entryKey;
      map = entryMap;
      return true;
    }
  }
  return false;
}

// Blank input means the root. Otherwise blanks are trimmed, backslashes turned and a leading slash
// added if absent, so " src\lib " becomes "/src/lib". A trailing slash is kept: "src/" gives
// "/src/". The blank test has to come first, because front() needs at least one character.
std::string TAVCLI::NormalizeRepositoryMapPath(std::string_view value) {
  if (IsBlank(value)) return "/";
  std::string path = Trimmed(value);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

// The options are checked before the login, so a wrong command line ends with 2 without a
// connection. An existing map without overwrite ends with 1 instead.
int TAVCLI::ExecuteCreateRepoMap(const ParsedArgs& args) {
  std::vector<std::string> values;
  // The order of this list fixes the indexes used below: 0 name, 1 path, 2 repository, 3 branch.
  // Reordering it without changing those uses would mix up the values.
  for (const char* option : {"name", "path", "repository", "branch"}) {
    auto value = args.NonBlankOption(option);
    if (!value) {
      Console::Err(std::string("Missing required option: ") + option);
      return 2;
    }
    values.push_back(Trimmed(*value));
  }
  bool overwrite = false;
  if (!args.TryGetBool("overwrite", false, overwrite)) {
    Console::Err("Invalid boolean value for: overwrite (expected true/false or 1/0)");
    return 2;
  }
  auto client = CreateTavrinClientAndLogIn(args, false);
  if (!client) return 1;
  GetServerInfoResult info;
  if (int code = ReadServerInfo(*client, info)) return code;
  // The map is built from the options alone. Entries of an existing map are not copied in, even
  // with overwrite; adding to a map is the work of ExecuteEditRepoMap.
  RepositoryMap map(values[0]);
  map.Set(values[1], values[2], values[3]);
  std::string key;
  RepositoryMap existing;
  if (TryResolveRepositoryMapByName(info.RepositoryMaps, values[0], key, existing)) {
    if (!overwrite) {
      Console::Err("Repository map already exists: " + key);
      return 1;
    }
    // The stored key replaces the typed spelling, so with a key "Web" and --name:web the map is
    // sent as "Web".
    map.Name = key;
  }
  if (int code = CheckMapShape(map)) return code;
  return ExitCodeFromResult(client->UploadRepositoryMap(map, overwrite));
}

// The edit works on a copy of the server's map and sends the whole map back. Any return before the
// upload therefore leaves the server's map unchanged.
int TAVCLI::ExecuteEditRepoMap(const ParsedArgs& args) {
  auto name = args.NonBlankOption("name");
  if (!name) {
    Console::Err("Missing required option: name");
    return 2;
  }
  auto path = args.NonBlankOption("path");
  auto repository = args.NonBlankOption("repository");
  auto branch = args.NonBlankOption("branch");
  // The three options form one mapping, so only 0 or 3 of them make sense. Path and branch without
  // repository count 2 and are refused, while 0 is allowed here because delete-path alone is also
  // an edit.
  const int given = (path ? 1 : 0) + (repository ? 1 : 0) + (branch ? 1 : 0);
  if (given != 0 && given != 3) {
    Console::Err("Invalid options: path, repository, and branch must be provided together");
    return 2;
  }
  std::vector<std::string> deletePaths;
  if (auto value = args.NonBlankOption("delete-path")) {
    // Repeats are dropped ignoring case, and the first spelling is kept in the order given.
    std::set<std::string, IgnoreCaseLess> seen;
    for (const auto& item : ParsedArgs::ParseFilesArg(value, std::nullopt)) {
      if (IsBlank(item)) continue;
      std::string trimmed = Trimmed(item);
      if (seen.insert(trimmed).second) deletePaths.push_back(std::move(trimmed));
    }
  }
  if (given == 0 && deletePaths.empty()) {
    Console::Err("No edit options specified (expected path/repository/branch and/or delete-path)");
    return 2;
  }
  auto client = CreateTavrinClientAndLogIn(args, false);
  if (!client) return 1;
  GetServerInfoResult info;
  if (int code = ReadServerInfo(*client, info)) return code;
  const std::string trimmedName = Trimmed(*name);
  std::string key;
  RepositoryMap found;
  if (!TryResolveRepositoryMapByName(info.RepositoryMaps, trimmedName, key, found)) {
    Console::Err("Unknown repository map: " + trimmedName);
    return 1;
  }
  RepositoryMap map = found.CloneMe();
  // The name may have matched loosely or through the map's Name, so the key that was found is what
  // goes back.
  map.Name = key;
  // The mapping is set before the deletes run, so the deletes have the last word when both options
  // name the same path.
  if (given == 3) map.Set(Trimmed(*path), Trimmed(*repository), Trimmed(*branch));
  for (const auto& item : deletePaths) {
    const std::string normalized = NormalizeRepositoryMapPath(item);
    // The test needs the normalized form, since "\" also turns into "/". Returning here drops the
    // copy, including deletes already made in it.
    if (normalized == "/") {
      Console::Err("Invalid option value: delete-path '/' is not allowed");
      return 2;
    }
    map.DeleteEntryByPath(normalized);
  }
  if (int code = CheckMapShape(map)) return code;
  // Overwrite is fixed to true because the map was just found on the server.
  return ExitCodeFromResult(client->UploadRepositoryMap(map, true));
}

int TAVCLI::ExecuteListRepoMaps(const ParsedArgs& args) {
  bool mappings = false;
  if (!args.TryGetBool("mappings", false, mappings)) {
    Console::Err("Invalid boolean value for: mappings (expected true/false or 1/0)");
    return 2;
  }
  // A bare --mappings without a value is looked for among the positionals, so that it gets a hint
  // and is not silently ignored. When mappings is already true the scan is skipped.
  if (!mappings)
    for (const auto& positional : args.Positionals)
      if (NameComparison::EqualsIgnoreCase(positional, "--mappings")) {
        Console::Err("Invalid option format: --mappings (use --mappings:true)");
        return 2;
      }
  auto client = CreateTavrinClientAndLogIn(args, false);
  if (!client) return 1;
  GetServerInfoResult info;
  if (int code = ReadServerInfo(*client, info)) return code;
  // The pointers refer to maps inside `info`, so `info` must stay alive and unchanged until the
  // printing is done.
  std::vector<std::pair<std::string, const RepositoryMap*>> maps;
  if (info.RepositoryMaps)
    for (const auto& [key, map] : *info.RepositoryMaps) {
      std::string display = map.Name && !IsBlank(*map.Name) ? *map.Name : key;
      if (IsBlank(display)) display = "<unnamed>";
      maps.emplace_back(std::move(display), &map);
    }
  if (maps.empty()) {
    Console::Out("No repository maps found.");
    return 0;
  }
  // Two maps may share a display name; the stable sort keeps those in the order the server's
  // container gave them.
  std::stable_sort(maps.begin(), maps.end(),
                   [](const auto& a, const auto& b) { return IgnoreCaseLess()(a.first, b.first); });
  Console::Out("Repository maps:");
  auto orPlaceholder = [](const std::optional<std::string>& value, const char* placeholder) {
    return value && !IsBlank(*value) ? *value : std::string(placeholder);
  };
  for (const auto& [display, map] : maps) {
    // A map without an Entries list counts as 0, and the count test below then also keeps the loop
    // from dereferencing it. Null entries are included in the count but print no line.
    const std::size_t count = map->Entries ? map->Entries->size() : 0;
    Console::Out("  " + display + "  entries:" + std::to_string(count));
    if (!mappings) continue;
    if (count == 0) {
      Console::Out("    <no entries>");
      continue;
    }
    for (const auto& entry : *map->Entries) {
      if (!entry) continue;
      Console::Out("    " + orPlaceholder(entry->WorkspacePath, "<no-path>") + " -> " +
                   orPlaceholder(entry->Repository, "<no-repository>") + "@" +
                   orPlaceholder(entry->Branch, "<no-branch>"));
    }
  }
  return 0;
}

// One request fetches the names, then one more per repository fetches its branches. A repository
// that fails prints its message in place of branches, and the listing goes on with the next.
int TAVCLI::ExecuteListRepositories(const ParsedArgs& args) {
  auto client = CreateTavrinClientAndLogIn(args, false);
  if (!client) return 1;
  GetServerInfoResult info;
  if (int code = ReadServerInfo(*client, info)) return code;
  const std::vector<std::string> repositories = CleanNames(info.RepositoryNames);
  if (repositories.empty()) {
    Console::Out("No repositories found.");
    return 0;
  }
  Console::Out("Repositories:");
  int exitCode = 0;
  for (const auto& repository : repositories) {
    Console::Out("  " + repository);
    GetRepositoryInfoResult result = client->GetRepositoryInfo(repository);
    if (result.Code != ResultCode::Ok) {
      const std::string message =
          result.Msg && !IsBlank(*result.Msg) ? Trimmed(*result.Msg) : std::string("Unable to fetch branches.");
      Console::Out("    <" + message + ">");
      // Only the first failure sets the exit code. If the second and third of four repositories
      // fail, the code comes from the second, and the fourth is still listed.
      if (exitCode == 0) exitCode = ExitCodeFromResult(result);
      continue;
    }
    const std::vector<std::string> branches = CleanNames(result.BranchNames);
    if (branches.empty()) Console::Out("    <no branches>");
    for (const auto& branch : branches) Console::Out("    " + branch);
  }
  return exitCode;
}

void TAVCLI::PrintHelpCreateRepoMap() {
  // Adjacent literals without a comma are joined into one string, so the usage text prints as one
  // line. A comma between them would split it in two.
  PrintLines({"Usage:",
              "  TAVCLI create-repomap --name:<map-name> --path:<workspace-path> --repository:<repo-name> "
              "--branch:<branch-name> [options]",
              "", "Required options:", "  --name:<map-name>               Repository map name",
              "  --path:<workspace-path>         Workspace path to map (for example /)",
              "  --repository:<repo-name>        Repository name", "  --branch:<branch-name>          Branch name", "",
              "Options:",
              "  --overwrite:true|false          Overwrite existing map if it already exists (default: false)", ""});
  PrintAuthLines();
}

void TAVCLI::PrintHelpEditRepoMap() {
  // These texts repeat rules held in ExecuteEditRepoMap: the three mapping options go together, at
  // least one edit is needed and '/' cannot be deleted. A change to those checks needs a change
  // here too.
  PrintLines({"Usage:",
              "  TAVCLI edit-repomap --name:<map-name> [--path:<workspace-path> --repository:<repo-name> "
              "--branch:<branch-name>] [--delete-path:<workspace-path>] [options]",
              "", "Required options:", "  --name:<map-name>               Repository map name", "", "Edit options:",
              "  --path:<workspace-path>         Workspace path to set/update (requires --repository and --branch)",
              "  --repository:<repo-name>        Repository name for --path",
              "  --branch:<branch-name>          Branch name for --path",
              "  --delete-path:<workspace-path>  Delete an existing path mapping (repeatable)", "",
              "Notes:", "  - At least one edit option is required.", "  - Root path '/' cannot be deleted.", ""});
  PrintAuthLines();
}

void TAVCLI::PrintHelpListRepoMaps() {
  PrintLines({"Usage:", "  TAVCLI list-repomaps [options]", "", "Options:",
              "  --mappings:true|false          Print repo map entries (path, repository, branch) (default: false)",
              ""});
}

void TAVCLI::PrintHelpListRepositories() {
  PrintLines({"Usage:", "  TAVCLI list-repos", "", "Notes:", "  - Lists all repositories and their branches.", ""});
}

}  // namespace tavrin
