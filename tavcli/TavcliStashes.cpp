// The stash commands: each checks its options, binds the workspace, sends its named request to the
// WorkspaceHelper and prints what the command prints.
#include "tavcli/TavcliStashes.h"

#include <time.h>

#include <algorithm>
#include <set>

#include "Client/TavrinClient.h"
#include "Common/Json/JsonUtils.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/WhiteSpace.h"
#include "TavrinSCM/NameComparison.h"
#include "TavrinSCM/admin/Users.h"
#include "WorkspaceHelper/WorkspaceHelper.h"
#include "tavcli/TavcliConsole.h"

namespace tavrin::stash_commands {

namespace {

using Args = TAVCLI::ParsedArgs;
using RevisionList = StashChangeList::RevisionList;

// A missing value and a blank one are treated alike, and a real value loses its outer blanks, so a
// printed column is not left empty by a name made of spaces.
std::string OrPlaceholder(const std::optional<std::string>& value, const char* placeholder) {
  return value && !IsBlank(*value) ? std::string(TrimBlank(*value)) : std::string(placeholder);
}

// Folds both sides and compares the results, giving a negative, zero or positive number as
// std::string::compare does. The sorts in this file and the tag set rely on it for their order, so
// equality here means "same apart from case".
int CompareIgnoringCase(std::string_view a, std::string_view b) {
  return NameComparison::FoldCase(a).compare(NameComparison::FoldCase(b));
}

// Id 0 stands for "no id" and gets a placeholder. Other ids go through StashChangeList::FormatId,
// whose form TryParseStashId must be able to read back, since users copy ids from the listings
// into --id.
std::string IdText(std::uint64_t id) { return id == 0 ? "<no-id>" : StashChangeList::FormatId(id); }

std::string GuidText(const StashChangeList& stash) { return OrPlaceholder(stash.GUID, "<no-guid>"); }

// Two cases end in the same placeholder: a stash without a repository map, and a map whose name is
// absent or blank. The pointer is tested first because the name is read through it.
std::string MapText(const StashChangeList& stash) {
  return stash.RepositoryMap ? OrPlaceholder(stash.RepositoryMap->Name, "<no-repomap>") : "<no-repomap>";
}

// An absent list counts as 0. The raw list size is used, so null entries would be counted here,
// although ExecuteShowStash leaves them out when it prints the operations.
std::size_t OperationCount(const StashChangeList& stash) {
  return stash.StashOperations ? stash.StashOperations->size() : 0;
}

// The added 1 is the stash itself, which is not part of PreviousRevisions: two earlier revisions
// give 3, and an absent list gives 1. This is the plain size, without the merging by GUID that
// RevisionsOf does.
std::size_t RevisionCount(const StashChangeList& stash) {
  return (stash.PreviousRevisions ? stash.PreviousRevisions->size() : 0) + 1;
}

// Line ends become spaces because list-stashes puts the description at the end of a one-line
// record; a description of several lines would otherwise break the listing apart.
std::string DescriptionText(const std::optional<std::string>& description) {
  if (!description || IsBlank(*description)) return "<no description>";
  return Utils::ReplaceEOLWithSpaces(*description);
}

// The description's tag names, lower case, each once, sorted; "<none>" when there is none.
std::string TagsText(const std::optional<std::string>& description) {
  // The comparison is part of the set's type and ignores case, so it both sorts the names and
  // drops repeats. The lambda captures nothing, which is what lets it convert to the plain
  // function pointer the type asks for.
  std::set<std::string, bool (*)(const std::string&, const std::string&)> names(
      [](const std::string& a, const std::string& b) { return CompareIgnoringCase(a, b) < 0; });
  // Only the tag names are used and the values are ignored. With tags named "Urgent", " review "
  // and "URGENT", the set ends up holding "review" and "urgent", and the text becomes
  // "review,urgent".
  if (const auto tags = Utils::EvaluateTags(description.value_or("")))
    for (const auto& [name, value] : *tags)
      if (!IsBlank(name)) names.insert(Utils::ToLowerInvariant(TrimBlank(name)));
  if (names.empty()) return "<none>";
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

// A stash's revisions: its earlier revisions, then itself, once per GUID (ignoring case; blank
// GUIDs never merge), oldest first.
RevisionList RevisionsOf(const std::shared_ptr<StashChangeList>& stash) {
  // The earlier revisions are collected before the stash itself, and both later steps depend on
  // that order: the first holder of a GUID is kept, and the stable sort leaves revisions with
  // equal timestamps in this sequence.
  RevisionList all;
  for (const auto& earlier : stash->PreviousRevisions.value_or(RevisionList()))
    if (earlier) all.push_back(earlier);
  all.push_back(stash);
  RevisionList unique;
  std::set<std::string> seen;
  for (const auto& revision : all) {
    const std::string guid(TrimBlank(revision->GUID.value_or("")));
    // The blank test comes first so that a blank GUID never enters the set; otherwise the second
    // revision without a GUID would be taken for a repeat of the first and vanish from the list.
    if (!guid.empty() && !seen.insert(NameComparison::FoldCase(guid)).second) continue;
    unique.push_back(revision);
  }
  // Oldest first makes a revision's number its position plus 1 and puts the latest at the end.
  // ChooseStash and the "(latest)" mark in show-stash build on this order, so changing it would
  // renumber what --revision selects.
  std::stable_sort(unique.begin(), unique.end(),
                   [](const auto& a, const auto& b) { return a->Timestamp < b->Timestamp; });
  return unique;
}

// The scope option: wide (all, local, remote; default all) or narrow (local, remote; default
// local). The trimmed text as written, or nothing after the usage error.
std::optional<std::string> ReadScope(const Args& args, bool wide) {
  const auto value = args.TryGetOption("scope");
  // A blank value counts as not given and takes the default. The commands that only read or
  // retrieve pass wide and search everywhere; stash, edit and delete pass narrow and stay local
  // unless told otherwise.
  if (!value || IsBlank(*value)) return std::string(wide ? "all" : "local");
  const std::string scope(TrimBlank(*value));
  // "all" is accepted only in the wide form, so edit-stash and delete-stash refuse it and have to
  // work on one named scope. Case is ignored: "Remote" passes and is returned with its capital,
  // not lowered.
  const bool known = NameComparison::EqualsIgnoreCase(scope, "local") ||
                     NameComparison::EqualsIgnoreCase(scope, "remote") ||
                     (wide && NameComparison::EqualsIgnoreCase(scope, "all"));
  if (!known) {
    Console::Err(wide ? "Invalid value for: scope (expected: all|local|remote)"
                      : "Invalid value for: scope (expected: local|remote)");
    return std::nullopt;
  }
  return scope;
}

// A stash id as a number or in the form the listings print it ("ST-1001").
bool TryParseStashId(const std::optional<std::string>& value, std::uint64_t& id) {
  // The prefix is cut off only when something follows it: "st-1001" is parsed as "1001", while a
  // bare "ST-" has just 3 characters and goes whole to the numeric parser below. An absent value
  // goes there too.
  if (value) {
    const std::string_view text = TrimBlank(*value);
    if (text.size() > 3 && NameComparison::EqualsIgnoreCase(text.substr(0, 3), "ST-"))
      return TAVCLI::TryParseNumericArtifactId(std::string(text.substr(3)), id);
  }
  return TAVCLI::TryParseNumericArtifactId(value, id);
}

// Reads the required --id for the commands that act on one stash. On failure it has already
// printed the reason, so callers just return 2. The second look at the option only decides between
// the "Invalid" and "Missing" messages.
bool ReadStashId(const Args& args, std::uint64_t& id) {
  if (TryParseStashId(args.TryGetOption("id"), id)) return true;
  if (args.NonBlankOption("id"))
    Console::Err("Invalid value for: id (expected a stash ID such as 1001 or ST-1001)");
  else
    Console::Err("Missing required option: id (expected a numeric stash ID)");
  return false;
}

// Leaves 0 for an absent or blank option, which ChooseStash takes as the latest revision. Only the
// lower bound and the number format can be checked here; the upper bound depends on how many
// revisions the stash turns out to have.
bool ReadRevisionNumber(const Args& args, std::int32_t& revision) {
  revision = 0;
  const auto value = args.TryGetOption("revision");
  if (!value || IsBlank(*value)) return true;
  std::string_view text = TrimBlank(*value);
  std::int64_t number = 0;
  // Eleven characters hold a sign and the ten digits of INT32_MAX (2147483647). The limit also
  // keeps the sum in the loop far inside 64 bits, as even 99999999999 fits, so no overflow check
  // is needed there.
  bool ok = !text.empty() && text.size() <= 11;
  std::size_t start = (ok && (text.front() == '+' || text.front() == '-')) ? 1 : 0;
  // Refuses a lone "+" or "-", which would otherwise skip the digit loop and pass as 0.
  ok = ok && start < text.size();
  // The loop stops at the first character that is not a digit. The value may hold a wrong sum by
  // then, but ok is false and the number is not used.
  for (std::size_t i = start; ok && i < text.size(); ++i) {
    ok = text[i] >= '0' && text[i] <= '9';
    number = number * 10 + (text[i] - '0');
  }
  if (ok && text.front() == '-') number = -number;
  // The sign is applied before this test, so "-5" is refused for being negative while "-0" still
  // passes as 0. "2147483648" is refused because it is one more than the int32 result can hold.
  if (!ok || number < 0 || number > INT32_MAX) {
    Console::Err("Invalid value for: revision (expected an integer >= 0)");
    return false;
  }
  revision = static_cast<std::int32_t>(number);
  return true;
}

// "owners" or "viewers": absent -> nothing; otherwise the ids (an empty list for a blank value).
bool ReadPrincipals(const Args& args, std::string_view name, bool blankIsList,
                    std::optional<std::vector<std::int32_t>>& ids) {
  const auto value = args.TryGetOption(name);
  // Returning true without touching ids is how "not given" reaches the caller. With blankIsList
  // set, a blank value goes on instead and stores an empty list, so edit-stash can tell "keep the
  // list" from "clear the list".
  if (!value || (!blankIsList && IsBlank(*value))) return true;
  // The names are parsed into a local list first, so ids stays as it was when the option is
  // malformed.
  std::vector<std::int32_t> parsed;
  std::string error;
  if (!IsBlank(*value) && !TAVCLI::ParseUserListOption(value, parsed, error)) {
    Console::Err(error);
    return false;
  }
  ids = std::move(parsed);
  return true;
}

// Serves each request of this file: the params struct becomes JSON and travels with the request's
// name. What comes back is the base result type, so callers use dynamic_cast when they need the
// fields of a particular result.
template <class Params>
std::shared_ptr<const TavrinResult> Send(WorkspaceHelper* helper, std::string_view request, const Params& params) {
  return TAVCLI::ProcessWorkspaceRequestWithStatus(helper, request, Utils::SerializeObjectToJsonString(params, true));
}

// Binds the workspace, sends the request with the live status and unloads: the result, or nothing
// (with the binding's exit code in `code`) when the workspace could not be bound.
template <class Params>
std::shared_ptr<const TavrinResult> RunRequest(TAVCLI& program, const Args& args, std::string_view request,
                                               const Params& params, std::string& workspaceName, int& code) {
  WorkspaceHelper* helper = nullptr;
  code = program.EnsureWorkspaceLoaded(args, false, false, helper, workspaceName);
  // The workspace is unloaded on this path too, so a failed binding is cleaned up in the same way
  // as a finished request.
  if (code != 0) {
    program.UnloadBoundWorkspace();
    return nullptr;
  }
  // The request has to run before the unload because it works through the bound helper. From here
  // on code is 0 even if the request itself failed, so callers must check code first and then
  // judge the result.
  auto result = Send(helper, request, params);
  program.UnloadBoundWorkspace();
  return result;
}

// A required choice between two words (ignoring case): the trimmed text as written, or nothing
// after the usage error.
std::optional<std::string> ReadChoice(const Args& args, const char* name, const char* first, const char* second) {
  // Built once, so the messages for a missing and for a wrong value name the same words; for
  // --boundcl it reads "(expected: replace|new)".
  const std::string expected = std::string("(expected: ") + first + "|" + second + ")";
  const auto value = args.TryGetOption(name);
  if (!value || IsBlank(*value)) {
    Console::Err(std::string("Missing required option: ") + name + " " + expected);
    return std::nullopt;
  }
  std::string choice(TrimBlank(*value));
  if (!NameComparison::EqualsIgnoreCase(choice, first) && !NameComparison::EqualsIgnoreCase(choice, second)) {
    Console::Err(std::string("Invalid value for: ") + name + " " + expected);
    return std::nullopt;
  }
  return choice;
}

// Forms the first line of the list-stashes output. The path in brackets is added only when one is
// known for the workspace; otherwise the line ends after the name.
std::string WorkspaceHeader(const std::string& name) {
  std::string header = "Workspace: " + name;
  if (const std::string path = TAVCLI::WorkspacePathOf(name); !path.empty()) header += "  (" + path + ")";
  return header;
}

// The stashes of a successful list, without absent entries; nothing (with the exit code) else.
std::optional<RevisionList> StashesOf(const std::shared_ptr<const TavrinResult>& result, int& code) {
  // dynamic_cast gives null both for an absent result and for one of another type, so these two
  // cases and a list with an error code share one failure path.
  const auto* list = dynamic_cast<const WorkspaceHelper::ListStashesResult*>(result.get());
  if (!list || list->Code != ResultCode::Ok) {
    code = TAVCLI::ExitCodeFromResult(result.get());
    // The callers return code as the exit status when no list comes back. If the result maps to 0,
    // as could happen with a result of an unexpected type, it is raised to 1 so that the failure
    // does not look like success.
    if (code == 0) code = 1;
    return std::nullopt;
  }
  RevisionList stashes;
  for (const auto& stash : list->Stashes.value_or(RevisionList()))
    if (stash) stashes.push_back(stash);
  return stashes;
}

// The one stash holding the id (its own or an earlier revision's) and its revision list with the
// chosen index; the exit code after the message when there is none.
struct Chosen {
  std::shared_ptr<StashChangeList> Stash;
  // Filled by RevisionsOf, so it is ordered oldest first. Selected counts from 1, which is why
  // users of this struct read Revisions[Selected - 1].
  RevisionList Revisions;
  std::size_t Selected = 0;  // 1..N
};
// Returns 0 with chosen filled in, or 2 after printing why. With three revisions, a revision of 0
// selects number 3, 1 selects the oldest, and 4 is refused with "expected 0..3".
int ChooseStash(const RevisionList& stashes, std::uint64_t id, std::int32_t revision, Chosen& chosen) {
  std::vector<std::shared_ptr<StashChangeList>> matches;
  for (const auto& stash : stashes) {
    // The id of an earlier revision also leads to its stash. The flag is collected over the whole
    // history and the stash added once afterwards, so a stash that carries the id several times
    // does not look like several matches.
    bool match = stash->Id == id;
    for (const auto& earlier : stash->PreviousRevisions.value_or(RevisionList()))
      match = match || (earlier && earlier->Id == id);
    if (match) matches.push_back(stash);
  }
  if (matches.empty()) {
    Console::Err("Stash not found.");
    return 2;
  }
  // A search over both scopes may find the id more than once. Nothing is picked on the user's
  // behalf; each candidate is printed with its scope and GUID so that the command can be repeated
  // with a narrower --scope.
  if (matches.size() > 1) {
    Console::Err("Multiple stashes matched. Use --scope to disambiguate.");
    for (const auto& stash : matches)
      Console::Err("  " + ScopeLabel(*stash) + "  id:" + IdText(stash->Id) + "  guid:" + GuidText(*stash));
    return 2;
  }
  chosen.Stash = matches.front();
  chosen.Revisions = RevisionsOf(chosen.Stash);
  if (chosen.Revisions.empty()) {
    Console::Err("Stash has no revisions.");
    return 2;
  }
  const std::size_t count = chosen.Revisions.size();
  if (revision < 0 || static_cast<std::size_t>(revision) > count) {
    Console::Err("Invalid value for: revision (expected 0.." + std::to_string(count) + ")");
    return 2;
  }
  chosen.Selected = revision == 0 ? count : static_cast<std::size_t>(revision);
  return 0;
}

// Owners or viewers by name: users, then groups ("group:" name), else "<unknown:id>".
std::string PrincipalsText(const std::optional<std::vector<std::int32_t>>& ids, const UserDatabase* users) {
  if (!ids || ids->empty()) return "<none>";
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const std::int32_t id : *ids) {
    std::string name;
    // Without a database both lookups are skipped and the id is printed as it is, for example
    // "<unknown:7>". A user or group whose name is blank is treated the same way as one that was
    // not found.
    const User* user = users ? users->FindUserById(id) : nullptr;
    if (user && user->Name && !IsBlank(*user->Name)) {
      name = std::string(TrimBlank(*user->Name));
    } else if (const UserGroup* group = users ? users->FindUserGroupById(id) : nullptr;
               group && group->Name && !IsBlank(*group->Name)) {
      name = "group:" + std::string(TrimBlank(*group->Name));
    } else {
      name = "<unknown:" + std::to_string(id) + ">";
    }
    // Repeats are dropped by the text that will be shown, not by id, so two ids that resolve to
    // names differing only in case appear once. The "group:" prefix keeps a group apart from a
    // user of the same name.
    if (seen.insert(NameComparison::FoldCase(name)).second) names.push_back(name);
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return CompareIgnoringCase(a, b) < 0; });
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
  return text.empty() ? "<none>" : text;
}

// The server's user database, or null when it cannot be read (names then stay unresolved).
std::unique_ptr<UserDatabase> LoadUserDatabase(TAVCLI& program, const Args& args) {
  // Uses a client and log-in of its own rather than the workspace helper. Each failure in this
  // function yields null instead of an exit code, so show-stash can still print the stash when the
  // names cannot be read.
  auto client = program.CreateTavrinClientAndLogIn(args, false);
  if (!client) return nullptr;
  const GetUserDatabaseResult read = client->GetUserDatabase();
  // The log-out comes before the result is examined, so the session is ended whether or not the
  // database could be read.
  client->LogOut("show-stash");
  if (read.Code != ResultCode::Ok || !read.jsonUserDatabase) return nullptr;
  auto users = Utils::DeserializeFromJsonString<UserDatabase>(*read.jsonUserDatabase);
  if (users) users->Initialize();
  return users;
}

}  // namespace

// Turns stored ticks into a "year-month-day hour:minute:second" text. Zero, negative or too large
// values, and failures of the C time functions, give "<unknown-time>" rather than an error, so one
// odd stash does not stop a listing.
std::string FormatStashTime(std::int64_t ticks) {
  // The ticks are shown as they were stored (the local time at which the stash was kept).
  if (ticks <= 0 || ticks > DateTime::MaxTicks) return "<unknown-time>";
  // Both tick counts are reduced to whole seconds before the subtraction, which drops the fraction
  // of a second. Ticks equal to UnixEpochTicks give 0, the start of the Unix epoch.
  const std::int64_t seconds = ticks / DateTime::TicksPerSecond - DateTime::UnixEpochTicks / DateTime::TicksPerSecond;
  const time_t when = static_cast<time_t>(seconds);
  tm parts{};
  // gmtime_r splits the seconds without applying a time zone. The ticks already hold local time,
  // so localtime_r would shift them a second time.
  if (!gmtime_r(&when, &parts)) return "<unknown-time>";
  char text[40];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0) return "<unknown-time>";
  return text;
}

// Gives the same words that ReadScope accepts, so a scope copied from a listing or from the
// ambiguity message can be used as --scope.
std::string ScopeLabel(const StashChangeList& stash) { return stash.IsLocal ? "local" : "remote"; }

// The stash a command names: the scope to list, the stash's id and the revision number.
struct StashChoice {
  // ReadStashChoice sets only the scope here. The id is not part of the request: the whole scope
  // is listed and ChooseStash looks for the id afterwards.
  WorkspaceHelper::ListStashesParams Listing;
  std::uint64_t Id = 0;
  // 0 means the latest revision; other values count from 1, the oldest.
  std::int32_t Number = 0;
};

// False (the reason printed) when an option is missing or malformed.
bool ReadStashChoice(const Args& args, StashChoice& choice) {
  const auto scope = ReadScope(args, true);
  if (!scope) return false;
  choice.Listing.Scope = *scope;
  // The && stops at the first failure, so a command line with a bad id and a bad revision reports
  // only the id.
  return ReadStashId(args, choice.Id) && ReadRevisionNumber(args, choice.Number);
}

// Lets a caller with a bound workspace find a revision by the same options as show-stash. Binding,
// unloading and registering the contracts are left to that caller. It returns an exit code and
// writes revision only on success.
int ResolveStashRevisionFromArgs(const Args& args, WorkspaceHelper* helper, StashChangeList& revision) {
  StashChoice choice;
  if (!ReadStashChoice(args, choice)) return 2;
  const auto result = Send(helper, "ListStashes", choice.Listing);
  // This check covers an absent result or one of another type and prints a message. A proper list
  // result with an error code passes it and is turned into an exit code by StashesOf, which prints
  // nothing itself.
  if (!dynamic_cast<const WorkspaceHelper::ListStashesResult*>(result.get())) {
    Console::Err("Failed to list stashes.");
    const int code = TAVCLI::ExitCodeFromResult(result.get());
    return code == 0 ? 1 : code;
  }
  int code = 0;
  const auto stashes = StashesOf(result, code);
  if (!stashes) return code;
  Chosen chosen;
  if (const int refused = ChooseStash(*stashes, choice.Id, choice.Number, chosen); refused != 0) return refused;
  // The revision is copied out because chosen and the list behind it end with this function.
  // ChooseStash has made sure that Selected lies between 1 and the number of revisions.
  revision = *chosen.Revisions[chosen.Selected - 1];
  return 0;
}

// ---- list-stashes ----

int ExecuteListStashes(TAVCLI& program, const Args& args) {
  WorkspaceHelper::RegisterStashContracts();
  const auto scope = ReadScope(args, true);
  if (!scope) return 2;
  WorkspaceHelper::ListStashesParams params;
  params.Scope = *scope;
  params.CreatedBy = args.TryGetOption("createdby");
  params.RepoMap = args.TryGetOption("repomap");
  // The list is set even when it stays empty, so the request carries "no tags" as an empty list
  // rather than as an absent one.
  params.Tags = std::vector<std::optional<std::string>>();
  if (auto value = args.TryGetOption("tags"); value && !IsBlank(*value)) {
    auto parsed = TAVCLI::ParseTagsOption(value);
    if (!parsed.Ok) {
      Console::Err(parsed.Error);
      return 2;
    }
    for (auto& tag : parsed.Items) params.Tags->emplace_back(std::move(tag));
  }
  std::string name;
  int code = 0;
  const auto result = RunRequest(program, args, "ListStashes", params, name, code);
  // The exit code is looked at twice: here for a workspace that could not be bound, and after
  // StashesOf for a request that failed. StashesOf writes to the same variable, so the first check
  // has to come before it.
  if (code != 0) return code;
  auto stashes = StashesOf(result, code);
  if (!stashes) return code;
  // Newest first, the reverse of the order RevisionsOf uses. Stashes with the same timestamp are
  // ordered by id, highest first, so the listing does not depend on the order in which they
  // arrived.
  std::stable_sort(stashes->begin(), stashes->end(), [](const auto& a, const auto& b) {
    if (a->Timestamp != b->Timestamp) return a->Timestamp > b->Timestamp;
    return a->Id > b->Id;
  });
  Console::Out(WorkspaceHeader(name));
  if (stashes->empty()) {
    Console::Out("No stashes found.");
    return 0;
  }
  Console::Out("Stashes:");
  for (const auto& stash : *stashes)
    Console::Out(ScopeLabel(*stash) + "  " + FormatStashTime(stash->Timestamp) + "  id:" + IdText(stash->Id) +
                 "  user:" + OrPlaceholder(stash->User, "<unknown-user>") + "  map:" + MapText(*stash) +
                 "  ops:" + std::to_string(OperationCount(*stash)) + "  revs:" + std::to_string(RevisionCount(*stash)) +
                 "  tags:" + TagsText(stash->Description) + "  " + DescriptionText(stash->Description));
  return 0;
}

// ---- stash-changelist ----

int ExecuteStashChangelist(TAVCLI& program, const Args& args) {
  WorkspaceHelper::RegisterStashContracts();
  WorkspaceHelper::StashChangelistParams params;
  params.CLID = args.TryGetOption("clid");
  // The options are checked before the workspace is bound, so a wrong command line ends with 2 and
  // sends nothing. The blank test looks at trimmed text, but the changelist id is passed on as it
  // was written.
  if (!params.CLID || IsBlank(*params.CLID)) {
    Console::Err("Missing required option: clid");
    return 2;
  }
  params.Description = args.TryGetOption("description");
  if (!params.Description || IsBlank(*params.Description)) {
    Console::Err("Missing required option: description");
    return 2;
  }
  if (!TAVCLI::CheckDescriptionLength("description", params.Description)) return 2;
  const auto scope = ReadScope(args, false);
  if (!scope) return 2;
  params.Scope = *scope;
  // Without --id, or with a blank one, params.Id keeps its default. Only a value that is present
  // but unreadable is an error, which is why ReadStashId, which demands the option, is not used
  // here.
  if (auto value = args.TryGetOption("id"); value && !IsBlank(*value)) {
    if (!TryParseStashId(value, params.Id)) {
      Console::Err("Invalid value for: id (expected a stash ID such as 1001 or ST-1001)");
      return 2;
    }
  }
  if (!args.TryGetBool("replace", false, params.ReplaceExistingStash)) {
    Console::Err("Invalid boolean value for: replace (expected true/false or 1/0)");
    return 2;
  }
  if (!args.TryGetBool("updatecldesc", false, params.UpdateCLDescription)) {
    Console::Err("Invalid boolean value for: updatecldesc (expected true/false or 1/0)");
    return 2;
  }
  std::optional<std::vector<std::int32_t>> owners, viewers;
  if (!ReadPrincipals(args, "owners", false, owners) || !ReadPrincipals(args, "viewers", false, viewers)) return 2;
  // An owners or viewers option that is absent or blank becomes an empty list. This differs from
  // edit-stash, where leaving the option out has a meaning of its own.
  params.Owners = owners.value_or(std::vector<std::int32_t>());
  params.Viewers = viewers.value_or(std::vector<std::int32_t>());

  std::string name;
  int code = 0;
  const auto result = RunRequest(program, args, "StashChangelist", params, name, code);
  if (code != 0) return code;
  const auto* stored = dynamic_cast<const StashChangeListResult*>(result.get());
  if (!stored || stored->Code != ResultCode::Ok) return TAVCLI::ExitCodeFromResult(result.get());
  // A successful result need not carry the new stash. The command then prints a short confirmation
  // and still returns 0.
  if (!stored->NewStashChangeList) {
    Console::Out("Stash created.");
    return 0;
  }
  const StashChangeList& stash = *stored->NewStashChangeList;
  Console::Out("Stash: " + ScopeLabel(stash) + "  id:" + IdText(stash.Id) + "  guid:" + GuidText(stash) +
               "  ops:" + std::to_string(OperationCount(stash)) + "  revs:" + std::to_string(RevisionCount(stash)));
  return 0;
}

// ---- show-stash ----

int ExecuteShowStash(TAVCLI& program, const Args& args) {
  WorkspaceHelper::RegisterStashContracts();
  StashChoice choice;
  if (!ReadStashChoice(args, choice)) return 2;
  std::string name;
  int code = 0;
  const auto result = RunRequest(program, args, "ListStashes", choice.Listing, name, code);
  if (code != 0) return code;
  const auto stashes = StashesOf(result, code);
  if (!stashes) return code;
  // RunRequest has already unloaded the workspace, and this opens a separate log-in. A null result
  // does not end the command; owners and viewers are then printed as unknown ids.
  const auto users = LoadUserDatabase(program, args);
  Chosen chosen;
  if (const int refused = ChooseStash(*stashes, choice.Id, choice.Number, chosen); refused != 0) return refused;
  const StashChangeList& stash = *chosen.Stash;
  // Both references point to objects held by chosen, which must therefore live until the printing
  // is done. The "Stash:" block describes the stash itself, while the operations at the end come
  // from the selected revision.
  const StashChangeList& selected = *chosen.Revisions[chosen.Selected - 1];
  const std::size_t count = chosen.Revisions.size();

  const std::string path = TAVCLI::WorkspacePathOf(name);
  Console::Out("Workspace:");
  TAVCLI::PrintKeyValues({{"Name", name}, {"Path", path.empty() ? "<none>" : path}}, "  ");
  Console::Out("Stash:");
  TAVCLI::PrintKeyValues({{"ID", IdText(stash.Id)},
                          {"GUID", GuidText(stash)},
                          {"Scope", ScopeLabel(stash)},
                          {"User", OrPlaceholder(stash.User, "<unknown-user>")},
                          {"Repository map", MapText(stash)},
                          {"Timestamp", FormatStashTime(stash.Timestamp)},
                          {"Owners", PrincipalsText(stash.Owners, users.get())},
                          {"Viewers", PrincipalsText(stash.Reviewers, users.get())},
                          {"Operations", std::to_string(OperationCount(stash))},
                          {"Revisions", std::to_string(count)},
                          {"Selected revision", std::to_string(chosen.Selected)},
                          {"Tags", TagsText(stash.Description)},
                          {"Description", DescriptionText(stash.Description)}},
                         "  ");
  // Compares addresses, not contents. RevisionsOf puts the stash's own object into the list, so
  // when that entry is selected both names refer to one object and this block would only repeat
  // the one above.
  if (&selected != &stash) {
    Console::Out("Revision:");
    TAVCLI::PrintKeyValues({{"Revision", std::to_string(chosen.Selected)},
                            {"GUID", GuidText(selected)},
                            {"Timestamp", FormatStashTime(selected.Timestamp)},
                            {"Operations", std::to_string(OperationCount(selected))},
                            {"Description", DescriptionText(selected.Description)}},
                           "  ");
  }
  if (count > 1) {
    Console::Out("");
    Console::Out("Revisions:");
    // Counts down so that the latest revision is printed first, with the numbers --revision
    // accepts: three revisions appear as 3, 2, 1. Counting from 1 lets the unsigned index stop at
    // 0 without wrapping round.
    for (std::size_t index = count; index >= 1; --index) {
      const StashChangeList& revision = *chosen.Revisions[index - 1];
      Console::Out(std::string(index == chosen.Selected ? "* " : "  ") + FormatStashTime(revision.Timestamp) +
                   "  rev:" + std::to_string(index) + (index == count ? "  (latest)" : "") +
                   "  id:" + IdText(revision.Id) + "  guid:" + GuidText(revision) +
                   "  ops:" + std::to_string(OperationCount(revision)));
    }
  }
  Console::Out("");
  Console::Out("Operations:");
  // Null entries are removed first because the sort and the print loop below read through each
  // pointer without testing it.
  StashChangeList::OperationList operations;
  for (const auto& operation : selected.StashOperations.value_or(StashChangeList::OperationList()))
    if (operation) operations.push_back(operation);
  if (operations.empty()) {
    Console::Out("  <none>");
    return 0;
  }
  // Sorts by workspace file, then by operation, then by repository file, ignoring case. Each if
  // acts only on a difference, so an equal pair falls through to the next key; absent values
  // compare as empty text and come first.
  std::stable_sort(operations.begin(), operations.end(), [](const auto& a, const auto& b) {
    if (int c = CompareIgnoringCase(a->WorkspaceFile.value_or(""), b->WorkspaceFile.value_or(""))) return c < 0;
    if (int c = CompareIgnoringCase(a->Op.value_or(""), b->Op.value_or(""))) return c < 0;
    return CompareIgnoringCase(a->File.value_or(""), b->File.value_or("")) < 0;
  });
  for (const auto& operation : operations) {
    // Prefers the path in the workspace and falls back to the repository file, then to a
    // placeholder. The test for blank text matches the one in OrPlaceholder, but the workspace
    // path is printed untrimmed.
    const std::string file = operation->WorkspaceFile && !IsBlank(*operation->WorkspaceFile)
                                 ? *operation->WorkspaceFile
                                 : OrPlaceholder(operation->File, "<file>");
    Console::Out("  " + OrPlaceholder(operation->Op, "<op>") + "  " + file + "  (" +
                 OrPlaceholder(operation->Repository, "<repo>") + "/" + OrPlaceholder(operation->Branch, "<branch>") +
                 ")");
  }
  return 0;
}

// ---- edit-stash, delete-stash, retrieve-stash ----

int ExecuteEditStash(TAVCLI& program, const Args& args) {
  WorkspaceHelper::RegisterStashContracts();
  WorkspaceHelper::EditStashParams params;
  if (!ReadStashId(args, params.Id)) return 2;
  params.Description = args.TryGetOption("description");
  params.ReplaceTag = args.TryGetOption("replace-tag");
  params.TagValue = args.TryGetOption("tag-value");
  // Exactly one of the two ways of editing must be chosen, and a blank value counts as not given.
  // So an empty --description next to a real --replace-tag is accepted, while two real values are
  // refused.
  const bool withDescription = params.Description && !IsBlank(*params.Description);
  const bool withTag = params.ReplaceTag && !IsBlank(*params.ReplaceTag);
  if (!withDescription && !withTag) {
    Console::Err("Missing required option: description or replace-tag");
    return 2;
  }
  if (withDescription && withTag) {
    Console::Err("Invalid options: use either description or replace-tag (not both)");
    return 2;
  }
  if (!TAVCLI::CheckDescriptionLength("description", params.Description)) return 2;
  const auto scope = ReadScope(args, false);
  if (!scope) return 2;
  params.Scope = *scope;
  // Passing true keeps three cases apart: no option leaves the field unset, a blank value sends an
  // empty list, and names send their ids. This is what the help text's promise to preserve an
  // omitted list rests on.
  if (!ReadPrincipals(args, "owners", true, params.Owners) || !ReadPrincipals(args, "viewers", true, params.Viewers))
    return 2;
  std::string name;
  int code = 0;
  const auto result = RunRequest(program, args, "EditStash", params, name, code);
  if (code != 0) return code;
  // Nothing is printed here on success; the outcome is told by the exit code alone.
  return TAVCLI::ExitCodeFromResult(result.get());
}

// The scope is the narrow one, so without --scope only a local stash is addressed, and deleting a
// remote one takes an explicit --scope:remote.
int ExecuteDeleteStash(TAVCLI& program, const Args& args) {
  WorkspaceHelper::RegisterStashContracts();
  WorkspaceHelper::DeleteStashParams params;
  if (!ReadStashId(args, params.Id)) return 2;
  const auto scope = ReadScope(args, false);
  if (!scope) return 2;
  params.Scope = *scope;
  std::string name;
  int code = 0;
  const auto result = RunRequest(program, args, "DeleteStash", params, name, code);
  if (code != 0) return code;
  // The code in the base result is enough, so no cast to a special type is made. The null test
  // comes first because the code is read through the pointer.
  if (!result || result->Code != ResultCode::Ok) return TAVCLI::ExitCodeFromResult(result.get());
  Console::Out("Stash deleted.");
  return 0;
}

int ExecuteRetrieveStash(TAVCLI& program, const Args& args) {
  WorkspaceHelper::RegisterStashContracts();
  WorkspaceHelper::RetrieveStashParams params;
  if (!ReadStashId(args, params.Id)) return 2;
  const auto scope = ReadScope(args, true);
  if (!scope) return 2;
  params.Scope = *scope;
  // Neither this choice nor the one for conflicts has a default: both decide what happens to local
  // work, so the user has to state them. ReadChoice has printed the reason when it returns
  // nothing.
  params.BoundChangeListAction = ReadChoice(args, "boundcl", "replace", "new");
  if (!params.BoundChangeListAction) return 2;
  params.ConflictAction = ReadChoice(args, "conflicts", "backup", "overwrite");
  if (!params.ConflictAction) return 2;
  // Here --revision is the GUID of a revision, unlike the number that show-stash takes, so
  // ReadRevisionNumber is not used and no format is checked. Without the option RevisionGuid stays
  // unset.
  if (auto revision = args.NonBlankOption("revision")) params.RevisionGuid = std::string(TrimBlank(*revision));
  std::string name;
  int code = 0;
  const auto result = RunRequest(program, args, "RetrieveStash", params, name, code);
  if (code != 0) return code;
  // Prints the message of a failed result, if it has one, before the exit code is worked out. An
  // absent result gives no message, only its exit code.
  if (result && result->Code != ResultCode::Ok && result->Msg && !IsBlank(*result->Msg)) Console::Err(*result->Msg);
  return TAVCLI::ExitCodeFromResult(result.get());
}

// ---- Help ----

void PrintHelpListStashes() {
  // The defaults and choices in the help texts are plain strings, not taken from the parsing code.
  // A change in ReadScope, ReadChoice or a command's checks has to be made here by hand as well.
  Console::OutLines(
      {"Usage:", "  TAVCLI list-stashes [options]", "",
       "Options:", "  --workspace:<name>              Workspace name (optional if inferred)",
       "  --scope:all|local|remote        Filter by stash scope (default: all)",
       "  --createdby:<text>              Filter by stash author (substring match)",
       "  --repomap:<name>                Filter by repository map name",
       "  --tags:<csv-or-json>            Filter by tags extracted from description (match any tag)",
       "                                 Examples: --tags:review,urgent  OR  --tags:[\"review\",\"urgent\"]", "",
       "Notes:", "  - Always refreshes remote stashes from the server before listing.",
       "  - Output does not include stash GUIDs or branches.", ""});
}

void PrintHelpStashChangelist() {
  Console::OutLines({"Usage:",
                     "  TAVCLI stash-changelist --clid:<id> --description:<text> [options]",
                     "",
                     "Required options:",
                     "  --clid:<id>                     Workspace changelist id (or name like 'default')",
                     "  --description:<text>            Stash description",
                     "",
                     "Options:",
                     "  --workspace:<name>              Workspace name (optional if inferred)",
                     "  --scope:local|remote            Stash scope (default: local)",
                     "  --id:<number>                   Update an existing stash by numeric ID",
                     "  --replace:true|false            Replace an existing stash when using --id (default: false)",
                     "  --owners:<csv>                  Owners (usernames, CSV or JSON list)",
                     "  --viewers:<csv>                 Viewers (usernames, CSV or JSON list)",
                     "  --updatecldesc:true|false       Update changelist description (default: false)",
                     "",
                     "Notes:",
                     "  - Stash IDs are server-assigned; --id selects an existing stash to replace or revise.",
                     "  - Always refreshes remote stashes from the server before stashing remotely.",
                     TAVCLI::kDescriptionLimitNote.data(),
                     ""});
}

void PrintHelpShowStash() {
  Console::OutLines({"Usage:", "  TAVCLI show-stash --id:<number> [options]", "",
                     "Required options:", "  --id:<number>                 Numeric stash ID", "",
                     "Options:", "  --workspace:<name>            Workspace name (optional if inferred)",
                     "  --scope:all|local|remote      Restrict search to a stash scope (default: all)",
                     "  --revision:<n>                Show a specific stash revision (0 = latest, otherwise 1..N)", "",
                     "Notes:", "  - Always refreshes remote stashes from the server before showing.",
                     "  - Prints all operations for the selected stash (or revision).", ""});
}

// The two usage lines mirror the check in ExecuteEditStash that demands either a description or a
// tag to replace, but not both.
void PrintHelpEditStash() {
  Console::OutLines(
      {"Usage:",
       "  TAVCLI edit-stash --id:<number> --description:<text> [options]",
       "  TAVCLI edit-stash --id:<number> --replace-tag:<tag> [--tag-value:<value>] [options]",
       "",
       "Required options:",
       "  --id:<number>                 Numeric stash ID",
       "  --description:<text>          New description",
       "  --replace-tag:<tag>           Replace a tag in the existing description (use without --description)",
       "",
       "Options:",
       "  --workspace:<name>            Workspace name (optional if inferred)",
       "  --scope:local|remote          Restrict search to a stash scope (default: local)",
       "  --owners:<csv>                Owners (usernames, CSV or JSON list)",
       "  --viewers:<csv>               Viewers (usernames, CSV or JSON list)",
       "  --tag-value:<value>           Tag value (omit or empty to remove the tag)",
       "",
       "Notes:",
       "  - Omitting --owners or --viewers preserves the existing list.",
       "  - Use --owners:[] or --viewers:[] to clear a list.",
       "  - Always refreshes remote stashes from the server before editing remotely.",
       TAVCLI::kDescriptionLimitNote.data(),
       ""});
}

void PrintHelpDeleteStash() {
  Console::OutLines({"Usage:", "  TAVCLI delete-stash --id:<number> [options]", "",
                     "Required options:", "  --id:<number>                 Numeric stash ID", "",
                     "Options:", "  --workspace:<name>            Workspace name (optional if inferred)",
                     "  --scope:local|remote          Restrict search to a stash scope (default: local)", "",
                     "Notes:", "  - Always refreshes remote stashes from the server before deleting remotely.", ""});
}

// This is the one help text here that describes --revision as a GUID; show-stash describes it as a
// number from 0 to N.
void PrintHelpRetrieveStash() {
  Console::OutLines(
      {"Usage:", "  TAVCLI retrieve-stash --id:<number> --boundcl:replace|new --conflicts:backup|overwrite [options]",
       "", "Required options:", "  --id:<number>                 Numeric stash ID",
       "  --boundcl:replace|new          How to handle a stash bound to a local changelist",
       "  --conflicts:backup|overwrite   How to handle local conflicts", "",
       "Options:", "  --workspace:<name>             Workspace name (optional if inferred)",
       "  --scope:all|local|remote       Restrict search to a stash scope (default: all)",
       "  --revision:<guid>              Retrieve a specific stash revision by GUID", "",
       "Notes:", "  - Always refreshes remote stashes from the server before retrieving.",
       "  - If the stash is bound to a local changelist, --boundcl:replace uses it; --boundcl:new creates a "
       "new changelist.",
       "  - If conflicts exist, --conflicts:backup creates a local backup stash; --conflicts:overwrite "
       "discards local changes.",
       ""});
}

void AddCommands(TAVCLI& program, TAVCLI::CommandMap& map) {
  // Fixes the signature that each command and help function must have and passes the same shared
  // workspace option for all of them, so a new stash command needs only one more call below.
  auto add = [&](const char* name, int (*execute)(TAVCLI&, const Args&), void (*help)(),
                 std::vector<std::string> more = {}) {
    program.AddCommand(map, name, execute, help, TAVCLI::SharedOptions::Workspace, std::move(more));
  };
  // The names registered here also appear as literals in the usage lines of the help functions, so
  // renaming a command means changing both places.
  add("list-stashes", &ExecuteListStashes, &PrintHelpListStashes);
  add("stash-changelist", &ExecuteStashChangelist, &PrintHelpStashChangelist);
  add("show-stash", &ExecuteShowStash, &PrintHelpShowStash);
  add("edit-stash", &ExecuteEditStash, &PrintHelpEditStash);
  add("delete-stash", &ExecuteDeleteStash, &PrintHelpDeleteStash);
  add("retrieve-stash", &ExecuteRetrieveStash, &PrintHelpRetrieveStash);
}

}  // namespace tavrin::stash_commands
