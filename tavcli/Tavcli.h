#pragma once
// TAVCLI: the command-line program. One object per process runs one command: it parses the
// arguments, resolves the application-data folder and the log, looks the command up in the
// command table and returns the handler's exit code (0 success, 1 failure, 2 usage error).
//
// Thread contract: commands run on the calling thread. The signal watcher (Console) calls
// OnSignal on a thread of its own; it reads and writes only the cancel state and the hosting
// stop events, each under its lock. Engine status callbacks run on the engines' threads and only
// write a line, set the exit code and signal a stop event.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Common/CancellationToken.h"
#include "Common/Json/JsonContract.h"
#include "Common/Json/JsonTypes.h"
#include "Common/base/LogManager.h"
#include "Common/base/TavrinResult.h"

namespace tavrin {

class HostedFileServer;
class HostedServer;
class TavrinClient;
class TavrinFileServer;
class TavrinServer;
class WorkspaceHelper;
struct RepositoryMap;
struct WorkspaceDesc;

// Ordinal comparison ignoring case (option keys, command names).
struct IgnoreCaseLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

// A manual-reset event: once set, every wait returns until it is reset.
class ManualResetEvent {
 public:
  void Set();
  void Reset();
  bool IsSet() const;
  void Wait() const;
  // True when the event was set within the time.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

class TAVCLI {
 public:
  // The parsed command line: command word, options (--key:value), help flags, positionals.
  struct ParsedArgs {
    std::optional<std::string> Command;
    std::map<std::string, std::string, IgnoreCaseLess> Options;
    std::set<std::string, IgnoreCaseLess> Flags;  // only "help" and "h"
    std::vector<std::string> Positionals;
    // The tokens that became positionals, with their place on the command line (an index into the
    // arguments) and whether they came after the "--" terminator: a "--name" written without a
    // colon, "-name:value" written with one dash, or a stray word. No command reads positionals,
    // so the front end refuses each with what the user meant to write.
    struct LooseToken {
      std::string Text;
      std::size_t Index = 0;
      bool AfterTerminator = false;
    };
    std::vector<LooseToken> Loose;

    static ParsedArgs Parse(const std::vector<std::string>& arguments);

    // The value of an option (name ignoring case), or nothing.
    std::optional<std::string> TryGetOption(std::string_view name) const;
    // The option's value when present and not blank.
    std::optional<std::string> NonBlankOption(std::string_view name) const;
    bool HasFlag(std::string_view name) const { return Flags.find(name) != Flags.end(); }
    // A boolean option: true/false (any case), the standard parse, or 1/0; blank or absent: the
    // default (or true when the flags hold the name). False for any other value.
    bool TryGetBool(std::string_view name, bool defaultValue, bool& value) const;

    // The single value (when not blank), then the items of the list value (JSON array, bracketed
    // or braced CSV, or CSV).
    static std::vector<std::string> ParseFilesArg(const std::optional<std::string>& listValue,
                                                  const std::optional<std::string>& singleValue);
    static std::string CleanFileListItem(std::string_view item);
    // Trims, then removes one pair of enclosing double or single quotes.
    static std::string Unquote(std::string_view value);
  };

  // The list parsers: success, the list, and on failure the complete error text.
  struct ListParse {
    bool Ok = true;
    std::vector<std::string> Items;
    std::string Error;
  };
  static ListParse ParseTagsOption(const std::optional<std::string>& value);
  static ListParse ParseGroupListOption(const std::optional<std::string>& value);
  static ListParse ParseOidcClearFieldsOption(const std::optional<std::string>& value);
  static bool ParseUserListOption(const std::optional<std::string>& value, std::vector<std::int32_t>& ids,
                                  std::string& error);
  static bool TryParseNumericArtifactId(const std::optional<std::string>& value, std::uint64_t& id);

  // One input line of host-workspace: a request name and the JSON text of its parameters
  // (carried as a JSON string, not as a nested object).
  struct HostCommand : json::Record {
    std::optional<std::string> Command;
    std::optional<std::string> Payload;
  };

  using ExecuteHandler = std::function<int(const ParsedArgs&)>;
  using HelpPrinter = std::function<void()>;
  // The options a command reads besides the ones its help text names: none, the authentication
  // options of the server log-in, or those and "workspace" for a command that binds a workspace.
  // Any: the command takes whatever it is given and reads none of it. Unchecked (the default of an
  // entry that declares nothing) takes every option unseen as well.
  enum class SharedOptions { Unchecked, None, Login, Workspace, Any };
  struct CommandEntry {
    ExecuteHandler Execute;
    HelpPrinter PrintHelp;
    SharedOptions Shared = SharedOptions::Unchecked;
    // Options the command reads that its help text does not name.
    std::vector<std::string> MoreOptions;
  };
  using CommandMap = std::map<std::string, CommandEntry, IgnoreCaseLess>;
  using OptionNames = std::set<std::string, IgnoreCaseLess>;

  // The options a command accepts: every "--name" its help text shows, its shared set, its more
  // options, and the ones every command takes ("help", "h"; "appdata", which only mcp reads).
  static OptionNames AcceptedOptions(const CommandEntry& entry);
  // The same, each with the value its help text shows after the colon ("<workspace-name>",
  // "true|false"; empty where the help shows none).
  using OptionForms = std::map<std::string, std::string, IgnoreCaseLess>;
  static OptionForms AcceptedOptionForms(const CommandEntry& entry);
  // The option keys of the command line that the command does not accept, by name (ignoring
  // case); empty for an entry that declares nothing.
  static std::vector<std::string> UnknownOptions(const CommandEntry& entry, const ParsedArgs& args);
  // Why the command cannot take its command line as written, in one line: options it does not
  // take (given as --name:value or as a bare --name), then the first token written in another
  // form than --name:value (--name=value, --name value, -name:value) or a stray word. Nothing
  // when it can.
  static std::optional<std::string> RefuseArguments(const CommandEntry& entry, std::string_view command,
                                                    const ParsedArgs& args);

  // The program's logger; the workspace host and the tool server write through it too.
  static constexpr std::string_view kLoggerName = "[tavcli]";
  // The modes that run until they are stopped (a host, the tool server) rather than for one
  // command: the command word as the command line gives it.
  static bool IsLongRunningCommand(std::string_view command);

  TAVCLI();
  ~TAVCLI();
  TAVCLI(const TAVCLI&) = delete;
  TAVCLI& operator=(const TAVCLI&) = delete;

  // Runs one command; the exit code. A command that has more to start than its log-in has
  // OpenSSL's tables built on a thread of their own meanwhile, which the caller joins before it
  // returns (WaitForOpenSslWarmUp, main's OpenSslWarmUpJoin).
  int Execute(const std::vector<std::string>& arguments);
  // After Execute: a hosting mode that returned at once (standard input redirected) keeps the
  // process alive until its engine stops; answers the exit code to end the process with.
  int WaitForDetachedHost(int exitCode);

  // Called by the signal watcher for SIGINT (interrupt true), SIGTERM and SIGHUP.
  void OnSignal(bool interrupt, int signalNumber);

  CommandMap BuildCommandMap();
  // Adds a command whose handler is a free function taking the program, with the shared options it
  // reads and any other options its help does not show.
  void AddCommand(CommandMap& map, std::string_view name, int (*execute)(TAVCLI&, const ParsedArgs&), HelpPrinter help,
                  SharedOptions shared, std::vector<std::string> more = {});
  // The authentication options of a server log-in and of a workspace binding, in their order.
  static const std::vector<std::string>& LoginOptionNames();
  // The global help lists the commands of the table, in their groups.
  void PrintGlobalHelp();
  static void PrintGlobalCommand(std::string_view name, std::string_view description);
  static void PrintGlobalOption(std::string_view option, std::string_view description);

  static int ExitCodeFromResult(const TavrinResult* result);
  static int ExitCodeFromResult(const TavrinResult& result) { return ExitCodeFromResult(&result); }
  static void PrintResult(const TavrinResult* result);
  static void PrintResult(const TavrinResult& result) { PrintResult(&result); }
  static void PrintKeyValues(const std::vector<std::pair<std::string, std::string>>& rows, std::string_view prefix);
  // "Invalid value for: <option> (expected <what>)" on standard error: a refused name says the rule.
  static void PrintInvalidValue(std::string_view option, std::string_view expected);
  // A description the server would refuse (longer than its limit) is refused here first, with the
  // limit: false after writing the usage error.
  static bool CheckDescriptionLength(std::string_view option, const std::optional<std::string>& description);
  // The help's note on the limit, for the commands that take a description.
  static constexpr std::string_view kDescriptionLimitNote = "  - A description holds at most 4096 characters.";

  void RegisterCancelHandler();
  bool CancelRequested() const;
  void ClearCancelRequested();

  // Tool-server mode: while a tool call runs a command handler, the workspace commands keep the
  // workspace they bound loaded for the next call and reuse it when the binding is compatible.
  void SetInToolCall(bool value) { inToolCall_ = value; }
  bool InToolCall() const { return inToolCall_; }
  // Set by the program's entry when the process ends with the command it runs: a workspace command
  // then leaves its unloaded workspace's model to go with the process instead of freeing it node
  // by node (the workspace is shut down and its files saved all the same).
  void SetProcessEndsWithCommand(bool value) { processEndsWithCommand_ = value; }
  // A command whose first request reconciles the whole workspace folder sets this before its
  // load: a process that ends with the command lists the folder while the workspace loads.
  void ListFolderAheadOnNextLoad() { listFolderAheadOnNextLoad_ = true; }
  // A command whose first request after its load is a refresh sets this before the load (a load
  // that refreshes does so itself): a process that ends with the command sends the refresh's first
  // request while the workspace loads.
  void RefreshAheadOnNextLoad() { refreshAheadOnNextLoad_ = true; }
  // A command that moves no file contents sets this before its load: a process that ends with the
  // command does not fetch the file-server database after the log-in.
  void NoFileServersOnNextLoad() { noFileServersOnNextLoad_ = true; }
  // The WorkspaceHelper the most recent workspace command bound (null before any).
  WorkspaceHelper* BoundWorkspaceHelper() const;
  // Asks the bound helper's loaded workspace, if any, to cancel the request it runs.
  void CancelBoundWorkspaceRequest();
  // Cancels what the running command waits on: its log-in or workspace load (a TLS handshake
  // included) and the bound workspace's request. For a tool call's cancellation.
  void CancelCommand();
  // Cancelled by the first Ctrl-C: log-ins and workspace loads of the command watch it.
  CancellationToken CommandCancellation() const;

  // Logs in with the saved binding and the authentication options; null on failure (the reason
  // is written on standard error).
  std::unique_ptr<TavrinClient> CreateTavrinClientAndLogIn(const ParsedArgs& args, bool interactive);
  static bool ConfirmServerCertificateTrust(const std::string& endpoint, const std::string& thumbprint);

  const std::string& ApplicationDataPath() const { return appDataPath_; }

  // ---- Commands -----------------------------------------------------------------------------
  int ExecuteLogin(const ParsedArgs& args);
  int ExecuteLogout(const ParsedArgs& args);
  static void PrintHelpLogin();
  static void PrintHelpLogout();

  int ExecuteHostServer(const ParsedArgs& args);
  static void PrintHelpHostServer();
  int ExecuteHostFileServer(const ParsedArgs& args);
  static void PrintHelpHostFileServer();
  // Stops the hosted file server once, whichever caller comes first.
  void ShutDownHostedFileServer();

  int ExecuteCreateUser(const ParsedArgs& args);
  int ExecuteEditUser(const ParsedArgs& args);
  int ExecuteDeleteUser(const ParsedArgs& args);
  int ExecuteListUsers(const ParsedArgs& args);
  int ExecuteShowUser(const ParsedArgs& args);
  int ExecuteCreateUserGroup(const ParsedArgs& args);
  int ExecuteEditUserGroups(const ParsedArgs& args);
  int ExecuteListUserGroups(const ParsedArgs& args);
  static void PrintHelpCreateUser();
  static void PrintHelpEditUser();
  static void PrintHelpDeleteUser();
  static void PrintHelpListUsers();
  static void PrintHelpShowUser();
  static void PrintHelpCreateUserGroup();
  static void PrintHelpEditUserGroups();
  static void PrintHelpListUserGroups();

  int ExecuteShowOidc(const ParsedArgs& args);
  int ExecuteEditOidc(const ParsedArgs& args);
  static void PrintHelpShowOidc();
  static void PrintHelpEditOidc();

  int ExecuteNewRepository(const ParsedArgs& args);
  int ExecuteDeleteBranch(const ParsedArgs& args);
  static void PrintHelpNewRepository();
  static void PrintHelpDeleteBranch();

  int ExecuteCreateRepoMap(const ParsedArgs& args);
  int ExecuteEditRepoMap(const ParsedArgs& args);
  int ExecuteListRepoMaps(const ParsedArgs& args);
  int ExecuteListRepositories(const ParsedArgs& args);
  static void PrintHelpCreateRepoMap();
  static void PrintHelpEditRepoMap();
  static void PrintHelpListRepoMaps();
  static void PrintHelpListRepositories();
  // A map by name: the exact key first, else the first map whose name (or key) equals it
  // ignoring case. Outputs the key as the server holds it and the map.
  static bool TryResolveRepositoryMapByName(const std::optional<OrderedMap<std::string, RepositoryMap>>& maps,
                                            std::string_view name, std::string& key, RepositoryMap& map);
  // A delete-path value as a map path: "/" for blank, backslashes to "/", a leading "/".
  static std::string NormalizeRepositoryMapPath(std::string_view value);

  // ---- Workspace commands (binding, request runner, management and file operations) ----------
  // Binds the workspace named by --workspace (or inferred from the current folder) through the
  // process-wide WorkspaceHelper and loads it; 0 when bound, else the exit code.
  int EnsureWorkspaceLoaded(const ParsedArgs& args, bool refreshAfterLoad, bool autoReconcile, WorkspaceHelper*& helper,
                            std::string& workspaceName);
  // Unloads the bound workspace (every workspace command calls it on every path after binding).
  void UnloadBoundWorkspace();
  // The workspace whose root holds the path (the deepest root); false with the complete error text.
  static bool TryInferWorkspaceFromPath(WorkspaceHelper* helper, const std::string& path, std::string& name,
                                        std::string& error);
  // "Known workspaces: a, b" (sorted ignoring case), or how to make one when there is none.
  static std::string KnownWorkspacesLine();
  // The folder of the named workspace as its stored description gives it; empty when unknown.
  static std::string WorkspacePathOf(const std::string& name);
  // Runs one named request on a worker thread while the live status shows on standard error,
  // then writes the "Result: " line; the request's result.
  static std::shared_ptr<const TavrinResult> ProcessWorkspaceRequestWithStatus(WorkspaceHelper* helper,
                                                                               std::string_view name,
                                                                               std::string_view parameters);
  // "1.500 KB": three decimals and the unit (B, KB, MB, GB, TB).
  static std::string FormatBytes(std::uint64_t count);

  int ExecuteCreateWorkspace(const ParsedArgs& args);
  int ExecuteListWorkspaces(const ParsedArgs& args);
  int ExecuteDeleteWorkspace(const ParsedArgs& args);
  // Closes on the server the operations the workspace opened and never submitted, when the saved
  // log-in is the workspace's own user on its own server; says so when they stay.
  void CloseWorkspaceFileOpsOnServer(const WorkspaceDesc& desc, const ParsedArgs& args);
  int ExecuteStatus(const ParsedArgs& args);
  int ExecuteShowWorkspaceSettings(const ParsedArgs& args);
  int ExecuteEditWorkspace(const ParsedArgs& args);
  static void PrintHelpCreateWorkspace();
  static void PrintHelpListWorkspaces();
  static void PrintHelpDeleteWorkspace();
  static void PrintHelpStatus();
  static void PrintHelpShowWorkspaceSettings();
  static void PrintHelpEditWorkspace();

  int ExecuteMarkForAdd(const ParsedArgs& args);
  int ExecuteMarkForEdit(const ParsedArgs& args);
  int ExecuteMarkForDelete(const ParsedArgs& args);
  int ExecuteMove(const ParsedArgs& args);
  int ExecuteRevert(const ParsedArgs& args);
  int ExecuteRefreshWorkspace(const ParsedArgs& args);
  int ExecuteCleanWorkspace(const ParsedArgs& args);
  int ExecuteSync(const ParsedArgs& args);
  int ExecuteReconcile(const ParsedArgs& args);
  int ExecuteListOps(const ParsedArgs& args);
  static void PrintHelpMarkForAdd();
  static void PrintHelpMarkForEdit();
  static void PrintHelpMarkForDelete();
  static void PrintHelpMove();
  static void PrintHelpRevert();
  static void PrintHelpRefreshWorkspace();
  static void PrintHelpCleanWorkspace();
  static void PrintHelpSync();
  static void PrintHelpReconcile();
  static void PrintHelpListOps();
  // ---- end of workspace commands --------------------------------------------------------------

 private:
  // The first-administrator creation of host-server (its own thread).
  void CreateServerAdminAccount();
  void OnHostServerStatus(int status, const std::optional<std::string>& message, const std::string& thumbprint);
  void StopHostedServer();

  std::string appDataPath_;
  const LogManager::AotLog* logger_ = nullptr;

  // Cancel state of ordinary commands.
  mutable std::mutex cancelLock_;
  bool cancelRequested_ = false;
  CancellationSource commandCancel_;
  bool cancelHandlerRegistered_ = false;

  // host-server.
  enum class SignalMode {
    Default,
    CancelCommand,
    HostServerCancel,
    HostServerProcessExit,
    HostFileServerCancel,
    HostFileServerProcessExit
  };
  std::atomic<SignalMode> signalMode_{SignalMode::Default};
  std::unique_ptr<HostedServer> hostedServer_;
  ManualResetEvent serverStopEvent_;
  std::atomic<int> hostExitCode_{0};
  bool hostDetached_ = false;  // returned at once with standard input redirected
  bool stdinRedirected_ = false;
  std::thread adminThread_;
  std::mutex adminThreadLock_;

  // host-file-server.
  std::unique_ptr<HostedFileServer> hostedFileServer_;
  ManualResetEvent fileServerStopEvent_;
  bool fileServerDetached_ = false;

  // Workspace commands: the WorkspaceHelper bound by EnsureWorkspaceLoaded (null before).
  WorkspaceHelper* workspaceHelper_ = nullptr;
  // Set by the tool server around each command handler it runs.
  std::atomic<bool> inToolCall_{false};
  bool processEndsWithCommand_ = false;
  bool listFolderAheadOnNextLoad_ = false;
  bool refreshAheadOnNextLoad_ = false;
  bool noFileServersOnNextLoad_ = false;
};

TAVRIN_JSON_CONTRACT(TAVCLI::HostCommand);

}  // namespace tavrin
