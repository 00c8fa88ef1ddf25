// Program entry, dispatch, exit codes, the global help and the shared output routines.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>

#include "Common/base/TavrinRequest.h"
#include "Common/base/Version.h"
#include "Common/crypto/X509CertificateNative.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "WorkspaceHelper/WorkspaceHelper.h"
#include "tavcli/Tavcli.h"
#include "tavcli/TavcliAttachments.h"
#include "tavcli/TavcliChangeLists.h"
#include "tavcli/TavcliConsole.h"
#include "tavcli/TavcliFailures.h"
#include "tavcli/TavcliHistory.h"
#include "tavcli/TavcliStashes.h"
#include "tavcli/integration/AgentSkills.h"
#include "tavcli/integration/McpServer.h"
#include "tavcli/integration/WorkspaceHost.h"

namespace tavrin {

namespace {

// Takes a command line from its arguments to an exit code, and holds the command table, the help
// and the output routines the commands share. Execute finds the command in the table, checks its
// arguments against the options named in that command's own help text, sets up application data
// and logging, and then runs the handler. Signals arrive in OnSignal, whose effect depends on the
// current signal mode: they cancel the running command, wake a host's stop event or end the
// process. The cancel flag, the cancellation source and the workspace helper are shared between
// both sides and guarded by one lock. A command that fails without writing an error gets a single
// explanatory line at the end.
bool IsOneOf(std::string_view word, std::initializer_list<std::string_view> names) {
  for (auto name : names)
    if (NameComparison::EqualsIgnoreCase(word, name)) return true;
  return false;
}

// Width counts bytes. "login" padded to 23 gets 18 spaces; text that is already longer comes back
// whole, never cut.
std::string PadRight(std::string_view text, std::size_t width) {
  std::string padded(text);
  if (padded.size() < width) padded.append(width - padded.size(), ' ');
  return padded;
}

// Ends the process the way the signal does when nobody handles it.
[[noreturn]] void DefaultSignalEffect(int signalNumber) {
  // Neither death by signal nor _Exit flushes the standard streams, so buffered output would be
  // lost without this.
  std::fflush(stdout);
  std::fflush(stderr);
  ::signal(signalNumber, SIG_DFL);
  // A signal blocked in this thread would stay pending after raise, so it is unblocked first.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signalNumber);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signalNumber);
  // Reached when the signal's default action does not end the process. The code follows the shell
  // convention: signal 2 gives 130.
  std::_Exit(128 + signalNumber);
}

// The views do not own their text; the tables below fill them with string literals, which live as
// long as the process.
struct HelpGroup {
  std::string_view Heading;
  std::vector<std::pair<std::string_view, std::string_view>> Lines;
};

const std::vector<HelpGroup>& CommandGroups() {
  // This table is for display alone. A command gets its behaviour from BuildCommandMap: one
  // missing here still runs but does not appear in the global help, and one listed here without an
  // entry there is left out.
  static const std::vector<HelpGroup> groups = {
      {"  Auth & Session:",
       {{"login", "Authenticate and save a binding"},
        {"logout", "Remove saved login"},
        {"show-oidc", "Show server OpenID Connect (OIDC) configuration"},
        {"edit-oidc", "Edit server OpenID Connect (OIDC) configuration"},
        {"status", "Show login/workspace status"},
        {"host-server", "Host a Tavrin server process"},
        {"host-file-server", "Host a standalone Tavrin file server process"},
        {"mcp", "Run tavcli as a stdio MCP server"}}},
      {"  Users & Groups:",
       {{"list-users", "List all user accounts"},
        {"show-user", "Show one user account"},
        {"create-user", "Create a user account"},
        {"edit-user", "Edit a user account"},
        {"edit-user-groups", "Edit a user's group memberships"},
        {"delete-user", "Delete a user account"},
        {"list-user-groups", "List all user groups"},
        {"create-user-group", "Create a user group"}}},
      {"  Repository:",
       {{"create-repo", "Create a repository"},
        {"delete-branch", "Delete a repository branch"},
        {"list-repos", "List repositories and branches"},
        {"create-repomap", "Create a repository map"},
        {"edit-repomap", "Edit a repository map"},
        {"list-repomaps", "List repository maps"}}},
      {"  Workspace:",
       {{"create-workspace", "Create a workspace"},
        {"delete-workspace", "Delete a workspace (local)"},
        {"list-workspaces", "List available workspaces"},
        {"edit-workspace-settings", "Edit workspace settings (local)"},
        {"show-workspace-settings", "Show workspace settings (local)"},
        {"refresh", "Refresh a workspace"},
        {"reconcile", "Reconcile and list modified/missing/extra/not-latest files"},
        {"sync", "Sync files to a revision"},
        {"clean-workspace", "Clean workspace to a revision"},
        {"host-workspace", "Turn tavcli into a long-lived process"}}},
      {"  History & Inspection:",
       {{"history", "List revision history"},
        {"show-revision", "Show a revision changelist"},
        {"undo-revision", "Create inverse workspace operations for a revision changelist"}}},
      {"  File Operations:",
       {{"add", "Mark files and directories for add"},
        {"edit", "Mark files and directories for edit"},
        {"delete", "Mark files and directories for delete"},
        {"move", "Move a file or directory"},
        {"revert", "Revert file and directory operations"},
        {"list-ops", "List active file operations"}}},
      {"  Changelists:",
       {{"create-workspace-cl", "Create a workspace changelist"},
        {"list-workspace-cls", "List workspace changelists"},
        {"show-workspace-cl", "Show changelist details"},
        {"edit-workspace-cl", "Edit a workspace changelist"},
        {"delete-workspace-cl", "Delete a workspace changelist"}}},
      {"  Stashes:",
       {{"list-stashes", "List stashed changelists"},
        {"stash-changelist", "Stash a workspace changelist"},
        {"show-stash", "Show stash details and operations"},
        {"edit-stash", "Edit a stash description and access lists"},
        {"delete-stash", "Delete a stash by numeric ID"},
        {"retrieve-stash", "Retrieve a stashed changelist"}}},
      {"  Attachments:",
       {{"list-attachments", "List attachments by target"},
        {"upload-attachment", "Upload an attachment by target"},
        {"download-attachment", "Download an attachment by target"},
        {"delete-attachment", "Delete an attachment by target"}}},
      {"  Submit:",
       {{"submit-changelist", "Submit a workspace changelist"}, {"submit-files", "Submit specified files"}}},
      {"  Agents & Skills:",
       {{"hello-agents", "Show AI agent onboarding guidance"},
        {"export-skills", "Export embedded skill files to a directory"}}},
  };
  return groups;
}

const std::vector<HelpGroup>& OptionGroups() {
  // Printed as it stands for the global help. Which options a command accepts comes from that
  // command's own help, so a change here permits or refuses nothing.
  static const std::vector<HelpGroup> groups = {
      {"  Global:",
       {{"--help / --h", "Show help (or: <command> --help for command help)"},
        {"--workspace:<name>", "Workspace name (if omitted, inferred from current directory when possible)"}}},
      {"  Common:",
       {{"--file:<path>", "Single file path"},
        {"--files:<list>", R"(File list: JSON (["a","b"]) or CSV (a,b) (braces allowed))"},
        {"--description:<text>", "Description"}}},
      {"  Auth (when no saved binding exists):",
       {{"--server:<host:port>", "Server address"},
        {"--user:<username>", "Username"},
        {"--pass:<password>", "Password"},
        {"--trustedservercert:true|false", "Require server to provide a trusted certificate"},
        {"--servercertthumbprint:<sha256>", "Server certificate SHA-256 thumbprint"},
        {"--certthumbprint:<thumbprint>", "Client certificate thumbprint"},
        {"--certpfx:<path>", "Client certificate PFX path"},
        {"--certpfxpwd:<password>", "Client certificate PFX password"}}},
  };
  return groups;
}

}  // namespace

// ---- ManualResetEvent -------------------------------------------------------------------------

void ManualResetEvent::Set() {
  {
    // The flag changes under the lock, so a waiter cannot miss it between its test and its sleep.
    // The notice follows after the lock is released, so woken threads need not queue behind this
    // one.
    std::lock_guard guard(lock_);
    set_ = true;
  }
  changed_.notify_all();
}

void ManualResetEvent::Reset() {
  // No notice is sent: waiters wait for the flag to become true, and this cannot satisfy them.
  std::lock_guard guard(lock_);
  set_ = false;
}

bool ManualResetEvent::IsSet() const {
  std::lock_guard guard(lock_);
  return set_;
}

void ManualResetEvent::Wait() const {
  std::unique_lock guard(lock_);
  // The condition covers spurious wake-ups, and also an event set before the wait began, which
  // returns at once. The flag stays set, so all waiters pass until Reset.
  changed_.wait(guard, [this] { return set_; });
}

bool ManualResetEvent::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  // Returns true when the event is set and false when the time ran out first; a timeout of zero
  // merely tests the flag.
  return changed_.wait_for(guard, timeout, [this] { return set_; });
}

// ---- Entry and dispatch -----------------------------------------------------------------------

bool TAVCLI::IsLongRunningCommand(std::string_view command) {
  // Commands named here bypass the cancel handler and the closing failure line in Execute, and
  // never have OpenSSL trimmed for a single command.
  return IsOneOf(TrimBlank(command), {"host-workspace", "host-server", "host-file-server", "mcp"});
}

// Help and an empty command line give 0, an unknown command or a refused argument gives 2, and
// failing to set up application data gives 1; otherwise the handler's own code is returned.
int TAVCLI::Execute(const std::vector<std::string>& arguments) {
  // Standard streams carry UTF-8 as they are; nothing to switch on this platform.
  ParsedArgs parsed = ParsedArgs::Parse(arguments);
  const std::string command = parsed.Command.value_or("");

  // The override has to be in place before GetApplicationDataPath is asked further down, since the
  // log file and appDataPath_ are derived from that answer.
  if (NameComparison::EqualsIgnoreCase(TrimBlank(command), "mcp")) {
    if (auto appdata = parsed.TryGetOption("appdata")) {
      std::string error;
      if (IsBlank(*appdata)) {
        Console::Err("Invalid option value: appdata (path cannot be empty)");
        return 2;
      }
      if (!Utils::SetApplicationDataPathPathOverride(*appdata, error)) {
        Console::Err("Invalid option value: appdata (" + error + ")");
        return 2;
      }
    }
  }

  // The command is looked up and its arguments checked before the application data and the log
  // are set up, so that OpenSSL's tables begin to build as early as they can: the log-in of a
  // workspace command waits for them. What is said of an unknown command or a refused argument
  // is still said after the set-up, as before.
  const std::string word(TrimBlank(command));
  CommandMap commands;
  // A blank command leaves this at the end of an empty map; that case returns with the global help
  // before the iterator is used. In the other case it is set anew after the map is filled.
  auto entry = commands.end();
  bool helpAsked = false;
  std::optional<std::string> refused;
  if (!IsBlank(command)) {
    commands = BuildCommandMap();
    entry = commands.find(word);
    // Help wins over bad arguments: when it is asked for, the arguments are not checked, so a user
    // can add --help to a line that would be refused.
    helpAsked = parsed.HasFlag("help") || parsed.HasFlag("h");
    if (entry != commands.end() && !helpAsked) refused = RefuseArguments(entry->second, word, parsed);
    // OpenSSL's tables are built beside the command's start when it has more to start than its
    // log-in (a workspace's load, a host's set-up). A command that only logs in and asks the server
    // builds them on its own thread when its log-in first needs them: nothing would run beside a
    // thread of their own, whose start, heap and hand-over cost more than it saves.
    if (entry != commands.end() && !helpAsked && !refused) {
      // A process of one command starts OpenSSL trimmed, before anything of the command uses it
      // (a command that stops before this point, or never uses OpenSSL, pays nothing for it). With
      // a warm-up, its thread trims first, while this thread sets the command up, which uses no
      // OpenSSL until the saved log-in's reading waits for the warm-up's tables.
      const bool trim = processEndsWithCommand_ && !IsLongRunningCommand(word);
      // `list-users`, a Login command, trims on this thread and starts no other. `status`, a
      // Workspace command, gets the warm-up, and the request to trim must come before the start
      // because the warm-up thread is the one that carries it out.
      if (entry->second.Shared != SharedOptions::Login) {
        if (trim) TrimOpenSslForOneCommandLater();
        StartOpenSslWarmUp();
      } else if (trim) {
        TrimOpenSslForOneCommand();
      }
    }
  }

  try {
    // Either call may throw, for example when the folder cannot be used. The logger is not set at
    // that point, so the message goes straight to the console.
    appDataPath_ = Utils::GetApplicationDataPath();
    const bool echo = IsOneOf(TrimBlank(command), {"host-server", "host-file-server"});
    LogManager::Configure(appDataPath_ + "logs/TAVCLI.log", echo);
  } catch (const std::exception& e) {
    Console::Err(std::string("Unable to initialize Tavrin SCM application data: ") + e.what());
    return 1;
  }
  // Must be set before a handler runs: the log-in routine, for one, calls it without testing for
  // null.
  logger_ = &LogManager::GetLogger(kLoggerName);
  // A text missing from the catalogues is a note for the log, never a line of a command's output.
  const LogManager::AotLog* logger = logger_;
  // The sink holds a copy of the logger pointer and not this object, so it does not depend on how
  // long the object lives.
  Text::SetTraceSink([logger](std::string_view message) { logger->Warn(message); });

  if (IsBlank(command)) {
    PrintGlobalHelp();
    return 0;
  }

  // Unlike a blank command, which is a plain request for help, an unknown one prints the same help
  // but ends with exit code 2.
  if (entry == commands.end()) {
    Console::Err("Unknown command: " + word);
    PrintGlobalHelp();
    return 2;
  }
  if (helpAsked) {
    entry->second.PrintHelp();
    return 0;
  }
  if (refused) {
    Console::Err(*refused);
    return 2;
  }
  // The long-running modes report through their own channels (status lines, protocol replies).
  if (IsLongRunningCommand(word)) return entry->second.Execute(parsed);
  RegisterCancelHandler();
  {
    // Flag and source are renewed together. A cancelled source stays cancelled, so without a new
    // one an interrupt during an earlier command in the same process would stop this one at once.
    std::lock_guard guard(cancelLock_);
    cancelRequested_ = false;
    commandCancel_ = CancellationSource();
  }
  // Notes left by an earlier command would otherwise explain this one's failure.
  failure_notes::Clear();
  // Comparing the count before and after tells whether the command explained itself. If the log-in
  // wrote "Failed to log in", the count has moved and no second message follows.
  const std::uint64_t errorWrites = Console::ErrorWrites();
  const int code = entry->second.Execute(parsed);
  // A failure that said nothing gets one line: what the result was and, where known, what to do.
  if (code != 0 && Console::ErrorWrites() == errorWrites)
    Console::Err(CancelRequested() ? word + " cancelled."
                                   : failure_notes::Explain(word, appDataPath_ + "logs/TAVCLI.log"));
  return code;
}

// The printed help is the source of truth: its text is captured and scanned for option names, so a
// new option becomes acceptable by being documented. The result maps each name to the value form
// shown for it, or to empty text.
TAVCLI::OptionForms TAVCLI::AcceptedOptionForms(const CommandEntry& entry) {
  OptionForms forms{{"help", ""}, {"h", ""}, {"appdata", "<folder>"}};
  std::string help;
  {
    // The help printer writes to the console, so its output is captured here; the inner block ends
    // the capture as soon as the text has been copied.
    Console::OutputCapture capture;
    if (entry.PrintHelp) entry.PrintHelp();
    help = capture.Text();
  }
  // Every "--name" of the help text: usage lines, option lines, notes and examples; the first
  // value shown after a colon is its form.
  for (std::size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
    // For "--server:<host:port>  Server address" the name ends at the first colon, giving
    // "server", and the form runs to the next space, giving "<host:port>" with its inner colon
    // kept.
    std::size_t end = at + 2;
    while (end < help.size() && (std::isalnum(static_cast<unsigned char>(help[end])) || help[end] == '-')) ++end;
    // A bare "--" has no name after it, as in a note about the terminator, and is passed over.
    if (end == at + 2) continue;
    std::string form;
    if (end < help.size() && help[end] == ':') {
      std::size_t formEnd = end + 1;
      while (formEnd < help.size() && !std::isspace(static_cast<unsigned char>(help[formEnd]))) ++formEnd;
      form = help.substr(end + 1, formEnd - end - 1);
    }
    // The first non-empty form is kept. A mention without a value registers the name, and a later
    // line can still supply its form.
    std::string& known = forms[help.substr(at + 2, end - at - 2)];
    if (known.empty()) known = form;
  }
  static const std::vector<std::pair<std::string, std::string>> loginForms = {{"server", "<host:port>"},
                                                                              {"user", "<username>"},
                                                                              {"pass", "<password>"},
                                                                              {"trustedservercert", "true|false"},
                                                                              {"servercertthumbprint", "<sha256>"},
                                                                              {"certthumbprint", "<thumbprint>"},
                                                                              {"certpfx", "<path>"},
                                                                              {"certpfxpwd", "<password>"}};
  // Workspace commands take the login options too. Emplace does not overwrite, so for `login` the
  // help's own "<sha256|accept>" stays in place of the general "<sha256>".
  if (entry.Shared == SharedOptions::Login || entry.Shared == SharedOptions::Workspace)
    for (const auto& [name, form] : loginForms) forms.emplace(name, form);
  if (entry.Shared == SharedOptions::Workspace) forms.emplace("workspace", "<name>");
  // These names are accepted even when the help does not show them, as with "files" for `move`; a
  // form found in the help is kept.
  for (const auto& name : entry.MoreOptions) forms.emplace(name, "");
  return forms;
}

TAVCLI::OptionNames TAVCLI::AcceptedOptions(const CommandEntry& entry) {
  OptionNames names;
  for (const auto& [name, form] : AcceptedOptionForms(entry)) names.insert(name);
  return names;
}

std::vector<std::string> TAVCLI::UnknownOptions(const CommandEntry& entry, const ParsedArgs& args) {
  std::vector<std::string> unknown;
  // Returning early spares the capture and scan of the help text when there is nothing to check.
  if (entry.Shared == SharedOptions::Unchecked || entry.Shared == SharedOptions::Any || args.Options.empty())
    return unknown;
  const OptionNames accepted = AcceptedOptions(entry);
  for (const auto& [key, value] : args.Options)
    if (!accepted.count(key)) unknown.push_back(key);
  return unknown;
}

namespace {

// A value to show in "use --name:<value>": "true" for a switch, the help's form, or "<value>".
std::string SuggestedValue(const std::string& form) {
  if (form == "true|false") return "true";
  return form.empty() ? std::string("<value>") : form;
}

// The name and value of a token written "name=value", "name:value" or "name" (after its dashes).
std::pair<std::string, std::optional<std::string>> SplitNameAndValue(std::string_view body) {
  // The first of either sign splits, so "file=a:b" gives "file" and "a:b". A trailing sign, as in
  // "file=", gives an empty value, which differs from no value at all.
  const std::size_t at = body.find_first_of(":=");
  if (at == std::string_view::npos) return {std::string(body), std::nullopt};
  return {std::string(body.substr(0, at)), std::string(body.substr(at + 1))};
}

// The cast matters because isalpha is undefined for negative values, which bytes of non-ASCII text
// can be where char is signed.
bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// What follows the dashes of a token that was meant as an option: "--name..." or "-name..." (a
// letter after one dash); empty for a word (a path, a number, anything after the terminator).
std::string_view OptionBody(const TAVCLI::ParsedArgs::LooseToken& token) {
  // The result is a view into the token's text and must not outlive the token.
  const std::string_view text = token.Text;
  if (token.AfterTerminator) return {};
  std::string_view body;
  // "--file" and "-file" both yield "file", while "-5" and a lone "-" stay words because no letter
  // follows the dash.
  if (text.rfind("--", 0) == 0)
    body = text.substr(2);
  else if (text.size() > 1 && text[0] == '-' && IsLetter(text[1]))
    body = text.substr(1);
  // "--:x" and "--=x" carry no name to look up, so they are treated as words.
  if (body.empty() || body[0] == ':' || body[0] == '=') return {};
  return body;
}

}  // namespace

// Returns the message to show, or nothing when the arguments are acceptable. Unknown names are
// reported first and all together; after that the first wrongly written option or stray word
// decides. The later steps depend on this order, because they look up names that the first step
// has already proved known.
std::optional<std::string> TAVCLI::RefuseArguments(const CommandEntry& entry, std::string_view command,
                                                   const ParsedArgs& args) {
  if (entry.Shared == SharedOptions::Unchecked || entry.Shared == SharedOptions::Any) return std::nullopt;
  const OptionForms forms = AcceptedOptionForms(entry);
  const std::string word(command);
  OptionNames unknown;
  for (const auto& [key, value] : args.Options) {
    if (forms.count(key)) continue;
    // "--name=third:x" reads as the key "name=third".
    const auto [name, given] = SplitNameAndValue(key);
    if (given && forms.count(name)) continue;  // reported below as written another way
    unknown.insert(key);
  }
  // Loose tokens that look like options are checked by name as well, so "-bogus:1" is reported as
  // unknown and not as a stray word.
  for (const auto& token : args.Loose)
    if (const auto body = OptionBody(token); !body.empty())
      if (const auto name = SplitNameAndValue(body).first; !forms.count(name)) unknown.insert(name);
  if (!unknown.empty()) {
    std::string names;
    // The names come from a set, so one given twice is listed once.
    for (const auto& name : unknown) names += (names.empty() ? "" : ", ") + name;
    return (unknown.size() == 1 ? "Unknown option for " : "Unknown options for ") + word + ": " + names;
  }
  for (const auto& [key, value] : args.Options) {
    if (forms.count(key)) continue;
    // The value part is present here: a key without one would have counted as unknown and returned
    // above. For the key "file=a" and value "b" the suggestion reads --file:a:b.
    const auto [name, given] = SplitNameAndValue(key);
    return "Invalid option format: --" + key + ":" + value + " (use --" + name + ":" + *given + ":" + value + ")";
  }
  for (std::size_t i = 0; i < args.Loose.size(); ++i) {
    const auto& token = args.Loose[i];
    const std::string& text = token.Text;
    // A word right after an option name without a value was meant as that value.
    const ParsedArgs::LooseToken* next = i + 1 < args.Loose.size() ? &args.Loose[i + 1] : nullptr;
    // Adjacent indexes show that nothing stood between the two tokens. With "--file" at 1 and
    // "a.txt" at 2 the message can suggest --file:a.txt; with another argument in between it does
    // not guess.
    const bool valueFollows =
        next && next->Index == token.Index + 1 && !next->AfterTerminator && !next->Text.empty() && next->Text[0] != '-';
    const std::string_view body = OptionBody(token);
    // A word after the terminator was meant as a value: an option's value may begin with "-".
    if (token.AfterTerminator)
      return "Unexpected argument for " + word + ": " + text +
             " (give it as an option's value, such as --file:" + text + ")";
    // A plain word such as "readme.txt" ends here: a checked command takes no positional
    // arguments.
    if (body.empty()) return "Unexpected argument for " + word + ": " + text + " (options are written --name:<value>)";
    // An option the command takes (the unknown ones were refused above), written another way.
    const auto [name, value] = SplitNameAndValue(body);
    // Help is a switch, so a value written with it is left out of the suggestion.
    if (NameComparison::EqualsIgnoreCase(name, "help") || NameComparison::EqualsIgnoreCase(name, "h"))
      return "Invalid option format: " + text + " (use --" + name + ")";
    if (value) return "Invalid option format: " + text + " (use --" + name + ":" + *value + ")";
    if (valueFollows)
      return "Invalid option format: " + text + " " + next->Text + " (use --" + name + ":" + next->Text + ")";
    // The lookup cannot miss, since names outside the table were refused above. For an option
    // whose form is true|false the example shows "true".
    return "Invalid option format: " + text + " (use --" + name + ":" + SuggestedValue(forms.at(name)) + ")";
  }
  return std::nullopt;
}

void TAVCLI::RegisterCancelHandler() {
  std::lock_guard guard(cancelLock_);
  // Takes effect once. Later commands in the same process come through here too, and must not
  // reset a mode that has been chosen since.
  if (cancelHandlerRegistered_) return;
  cancelHandlerRegistered_ = true;
  signalMode_ = SignalMode::CancelCommand;
}

bool TAVCLI::CancelRequested() const {
  std::lock_guard guard(cancelLock_);
  return cancelRequested_;
}

CancellationToken TAVCLI::CommandCancellation() const {
  // The token belongs to the source of the current command. Execute and ClearCancelRequested
  // replace that source, so fetch a token for each command instead of keeping one.
  std::lock_guard guard(cancelLock_);
  return commandCancel_.Token();
}

void TAVCLI::ClearCancelRequested() {
  // Clearing the flag alone would not be enough: tokens from a cancelled source remain cancelled,
  // so the source is replaced in the same locked step.
  std::lock_guard guard(cancelLock_);
  cancelRequested_ = false;
  commandCancel_ = CancellationSource();
}

WorkspaceHelper* TAVCLI::BoundWorkspaceHelper() const {
  std::lock_guard guard(cancelLock_);
  return workspaceHelper_;
}

void TAVCLI::CancelBoundWorkspaceRequest() {
  // Stops just the request the workspace is running. The command's token and the cancel flag stay
  // as they are, so the command itself may go on.
  std::lock_guard guard(cancelLock_);
  if (workspaceHelper_)
    if (const auto workspace = workspaceHelper_->LoadedWorkspace()) workspace->CancelCurrentRequest();
}

// Ends the whole command from code and not from a key press. The cancel flag stays unset, so a
// Ctrl-C that follows still counts as the first press.
void TAVCLI::CancelCommand() {
  std::lock_guard guard(cancelLock_);
  // The token is cancelled before the waits are woken: a waiter woken earlier could find it still
  // valid and go back to sleep.
  commandCancel_.Cancel();
  if (workspaceHelper_) {
    if (const auto workspace = workspaceHelper_->LoadedWorkspace()) workspace->CancelCurrentRequest();
    workspaceHelper_->WakeWaits();
  }
}

void TAVCLI::OnSignal(bool interrupt, int signalNumber) {
  switch (signalMode_.load()) {
    case SignalMode::CancelCommand: {
      // A signal other than the interrupt ends the process at once. The call does not return, so
      // the lines below deal with interrupts alone.
      if (!interrupt) DefaultSignalEffect(signalNumber);
      std::lock_guard guard(cancelLock_);
      // The first press cancels the running workspace request, if any, and keeps the process;
      // the second ends it.
      if (cancelRequested_) DefaultSignalEffect(signalNumber);
      if (workspaceHelper_)
        if (const auto workspace = workspaceHelper_->LoadedWorkspace()) workspace->CancelCurrentRequest();
      // A log-in or a workspace load under way stops as well.
      commandCancel_.Cancel();
      // Woken after the cancel, so that those waiting see the cancelled token.
      if (workspaceHelper_) workspaceHelper_->WakeWaits();
      cancelRequested_ = true;
      return;
    }
    // The host modes do not end the process here. Setting the event releases whoever waits on it,
    // so shutdown can proceed from there; the ProcessExit variants do the same without a message.
    case SignalMode::HostServerCancel:
      Console::Out("Stopping Tavrin server host...");
      serverStopEvent_.Set();
      return;
    case SignalMode::HostServerProcessExit:
      serverStopEvent_.Set();
      return;
    case SignalMode::HostFileServerCancel:
      Console::Out("Stopping Tavrin file server host...");
      fileServerStopEvent_.Set();
      return;
    case SignalMode::HostFileServerProcessExit:
      fileServerStopEvent_.Set();
      return;
    case SignalMode::Default:
      break;
  }
  // Reached in the Default mode, where no command has claimed the signal, so it acts as if it were
  // unhandled.
  DefaultSignalEffect(signalNumber);
}

// ---- Results and output -----------------------------------------------------------------------

int TAVCLI::ExitCodeFromResult(const TavrinResult* result) {
  // Success returns before anything is noted, so the notes hold failures alone. Invalid parameters
  // give 2, the same code as a usage error; every other failure, including a missing result, gives
  // 1.
  if (result && result->Code == ResultCode::Ok) return 0;
  // The front end explains a failure from it when the command says nothing itself.
  failure_notes::NoteResult(result);
  if (!result) return 1;
  if (result->Code == ResultCode::InvalidParameters) return 2;
  return 1;
}

void TAVCLI::PrintResult(const TavrinResult* result) {
  if (!result) return;
  Console::Err("Result: " + result->ToString());
}

void TAVCLI::PrintInvalidValue(std::string_view option, std::string_view expected) {
  Console::Err("Invalid value for: " + std::string(option) + " (expected " + std::string(expected) + ")");
}

bool TAVCLI::CheckDescriptionLength(std::string_view option, const std::optional<std::string>& description) {
  // An absent description passes, since there is nothing to measure.
  if (!description) return true;
  // Length is counted in UTF-16 units and not in bytes: an emoji outside the basic plane takes
  // four bytes in UTF-8 but counts as 2. The number in the message is counted the same way.
  const std::size_t length = TavrinRequest::Validation::Utf16Length(*description);
  if (length <= TavrinRequest::Validation::MaxDescriptionLength) return true;
  PrintInvalidValue(option, "at most " + std::to_string(TavrinRequest::Validation::MaxDescriptionLength) +
                                " characters; it has " + std::to_string(length));
  return false;
}

void TAVCLI::PrintKeyValues(const std::vector<std::pair<std::string, std::string>>& rows, std::string_view prefix) {
  if (rows.empty()) return;
  std::size_t width = 0;
  // The longest key sets the column: with "Name" and "Id" the width is 4, so the second row starts
  // "Id  : ". Line breaks in a value become spaces, which keeps one row on one line.
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& row : rows)
    Console::Out(std::string(prefix) + PadRight(row.first, width) + ": " + Utils::ReplaceEOLWithSpaces(row.second));
}

// ---- Global help ------------------------------------------------------------------------------

void TAVCLI::PrintGlobalCommand(std::string_view name, std::string_view description) {
  // The width of 23 fits the longest listed names, such as "edit-workspace-settings", so
  // descriptions start in one column. A longer name would push its own description to the right.
  Console::Out("    " + PadRight(name, 23) + "  " + std::string(description));
}

void TAVCLI::PrintGlobalOption(std::string_view option, std::string_view description) {
  // The width of 31 is exactly the length of "--servercertthumbprint:<sha256>", the longest option
  // listed.
  Console::Out("    " + PadRight(option, 31) + "  " + std::string(description));
}

void TAVCLI::PrintGlobalHelp() {
  // The table is built afresh so that the help shows just the commands that can be run.
  const CommandMap commands = BuildCommandMap();
  Console::Out("");
  Console::Out("TAVCLI - Tavrin SCM command line client");
  Console::Out("Version: " + Version::Current().ToString());
  Console::Out("");
  Console::Out("Usage:");
  Console::Out("  TAVCLI <command> [options]");
  Console::Out("");
  Console::Out("Commands:");
  for (const auto& group : CommandGroups()) {
    std::vector<std::pair<std::string_view, std::string_view>> present;
    for (const auto& line : group.Lines)
      if (commands.count(line.first)) present.push_back(line);
    // A group with none of its commands registered loses its heading too.
    if (present.empty()) continue;
    Console::Out(group.Heading);
    for (const auto& line : present) PrintGlobalCommand(line.first, line.second);
    Console::Out("");
  }
  Console::Out("Options:");
  for (const auto& group : OptionGroups()) {
    Console::Out(group.Heading);
    for (const auto& line : group.Lines) PrintGlobalOption(line.first, line.second);
    Console::Out("");
  }
  Console::Out("Options accept: --key:value (values may be quoted). Flags: --help / --h.");
  Console::Out(
      "If you need to pass a path that begins with '-', use the `--` terminator then provide it as a positional.");
  Console::Out("");
}

// ---- Command table ----------------------------------------------------------------------------

TAVCLI::CommandMap TAVCLI::BuildCommandMap() {
  CommandMap map;
  // Emplace keeps the first entry for a name, so a second registration under the same name has no
  // effect. The shared value decides which common options are accepted and, in Execute, whether
  // the OpenSSL warm-up starts.
  auto add = [&map](std::string_view name, ExecuteHandler execute, HelpPrinter help, SharedOptions shared,
                    std::vector<std::string> more = {}) {
    map.emplace(std::string(name), CommandEntry{std::move(execute), std::move(help), shared, std::move(more)});
  };
  using enum SharedOptions;
  // Wraps a member function as a handler. The wrapper holds a pointer to this object, so the map
  // must not be used after the object is gone.
  auto bind = [this](int (TAVCLI::*handler)(const ParsedArgs&)) {
    return [this, handler](const ParsedArgs& args) { return (this->*handler)(args); };
  };
  add("login", bind(&TAVCLI::ExecuteLogin), &TAVCLI::PrintHelpLogin, Login);
  // None adds no login options, so the command accepts what its own help names plus help, h and
  // appdata.
  add("logout", bind(&TAVCLI::ExecuteLogout), &TAVCLI::PrintHelpLogout, None);
  add("show-oidc", bind(&TAVCLI::ExecuteShowOidc), &TAVCLI::PrintHelpShowOidc, Login);
  add("edit-oidc", bind(&TAVCLI::ExecuteEditOidc), &TAVCLI::PrintHelpEditOidc, Login);
  add("create-user", bind(&TAVCLI::ExecuteCreateUser), &TAVCLI::PrintHelpCreateUser, Login);
  add("edit-user", bind(&TAVCLI::ExecuteEditUser), &TAVCLI::PrintHelpEditUser, Login);
  add("create-user-group", bind(&TAVCLI::ExecuteCreateUserGroup), &TAVCLI::PrintHelpCreateUserGroup, Login);
  add("edit-user-groups", bind(&TAVCLI::ExecuteEditUserGroups), &TAVCLI::PrintHelpEditUserGroups, Login);
  add("delete-user", bind(&TAVCLI::ExecuteDeleteUser), &TAVCLI::PrintHelpDeleteUser, Login);
  add("list-users", bind(&TAVCLI::ExecuteListUsers), &TAVCLI::PrintHelpListUsers, Login);
  add("list-user-groups", bind(&TAVCLI::ExecuteListUserGroups), &TAVCLI::PrintHelpListUserGroups, Login);
  add("show-user", bind(&TAVCLI::ExecuteShowUser), &TAVCLI::PrintHelpShowUser, Login);
  add("create-repo", bind(&TAVCLI::ExecuteNewRepository), &TAVCLI::PrintHelpNewRepository, Login);
  add("delete-branch", bind(&TAVCLI::ExecuteDeleteBranch), &TAVCLI::PrintHelpDeleteBranch, Login);
  add("create-repomap", bind(&TAVCLI::ExecuteCreateRepoMap), &TAVCLI::PrintHelpCreateRepoMap, Login);
  add("edit-repomap", bind(&TAVCLI::ExecuteEditRepoMap), &TAVCLI::PrintHelpEditRepoMap, Login);
  add("list-repos", bind(&TAVCLI::ExecuteListRepositories), &TAVCLI::PrintHelpListRepositories, Login);
  add("list-repomaps", bind(&TAVCLI::ExecuteListRepoMaps), &TAVCLI::PrintHelpListRepoMaps, Login);
  add("host-server", bind(&TAVCLI::ExecuteHostServer), &TAVCLI::PrintHelpHostServer, None);
  add("host-file-server", bind(&TAVCLI::ExecuteHostFileServer), &TAVCLI::PrintHelpHostFileServer, None);
  // Workspace commands.
  add("create-workspace", bind(&TAVCLI::ExecuteCreateWorkspace), &TAVCLI::PrintHelpCreateWorkspace, Login);
  add("list-workspaces", bind(&TAVCLI::ExecuteListWorkspaces), &TAVCLI::PrintHelpListWorkspaces, None);
  add("delete-workspace", bind(&TAVCLI::ExecuteDeleteWorkspace), &TAVCLI::PrintHelpDeleteWorkspace, None);
  add("status", bind(&TAVCLI::ExecuteStatus), &TAVCLI::PrintHelpStatus, Workspace);
  add("show-workspace-settings", bind(&TAVCLI::ExecuteShowWorkspaceSettings), &TAVCLI::PrintHelpShowWorkspaceSettings,
      None);
  add("edit-workspace-settings", bind(&TAVCLI::ExecuteEditWorkspace), &TAVCLI::PrintHelpEditWorkspace, Workspace);
  add("add", bind(&TAVCLI::ExecuteMarkForAdd), &TAVCLI::PrintHelpMarkForAdd, Workspace);
  add("edit", bind(&TAVCLI::ExecuteMarkForEdit), &TAVCLI::PrintHelpMarkForEdit, Workspace);
  add("delete", bind(&TAVCLI::ExecuteMarkForDelete), &TAVCLI::PrintHelpMarkForDelete, Workspace);
  // The extra name lets --files through the argument check even if the help of `move` does not
  // mention it.
  add("move", bind(&TAVCLI::ExecuteMove), &TAVCLI::PrintHelpMove, Workspace, {"files"});
  add("revert", bind(&TAVCLI::ExecuteRevert), &TAVCLI::PrintHelpRevert, Workspace);
  add("refresh", bind(&TAVCLI::ExecuteRefreshWorkspace), &TAVCLI::PrintHelpRefreshWorkspace, Workspace);
  add("clean-workspace", bind(&TAVCLI::ExecuteCleanWorkspace), &TAVCLI::PrintHelpCleanWorkspace, Workspace);
  add("sync", bind(&TAVCLI::ExecuteSync), &TAVCLI::PrintHelpSync, Workspace);
  add("reconcile", bind(&TAVCLI::ExecuteReconcile), &TAVCLI::PrintHelpReconcile, Workspace);
  add("list-ops", bind(&TAVCLI::ExecuteListOps), &TAVCLI::PrintHelpListOps, Workspace);
  // Workspace change lists and submit (TavcliChangeLists.cpp).
  changelist_commands::AddCommands(*this, map);
  // History and revisions (TavcliHistory.cpp).
  history_commands::AddCommands(*this, map);
  // The workspace host and the agent commands (integration/).
  workspace_host::AddCommands(*this, map);
  mcp::AddCommands(*this, map);
  agent_skills::AddCommands(*this, map);
  // Stashes (TavcliStashes.cpp).
  stash_commands::AddCommands(*this, map);
  // Attachments (TavcliAttachments.cpp).
  attachment_commands::AddCommands(*this, map);
  return map;
}

void TAVCLI::AddCommand(CommandMap& map, std::string_view name, int (*execute)(TAVCLI&, const ParsedArgs&),
                        HelpPrinter help, SharedOptions shared, std::vector<std::string> more) {
  // Serves commands written as free functions: the wrapper passes this object as their first
  // argument. As in BuildCommandMap, the entry depends on this object staying alive, and a name
  // already present is kept.
  map.emplace(std::string(name), CommandEntry{[this, execute](const ParsedArgs& args) { return execute(*this, args); },
                                              std::move(help), shared, std::move(more)});
}

const std::vector<std::string>& TAVCLI::LoginOptionNames() {
  // The same eight names stand with their value forms in AcceptedOptionForms; a login option added
  // to one list belongs in the other as well.
  static const std::vector<std::string> names = {
      "server", "user", "pass", "trustedservercert", "servercertthumbprint", "certthumbprint", "certpfx", "certpfxpwd"};
  return names;
}

}  // namespace tavrin
